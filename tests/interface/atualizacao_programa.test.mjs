// The real program on the home screen after an update whose new program did not start: the
// record the install's watcher left in the update folder is read at start and logged, the notice
// says which version did not start and that the one in use was kept, and the record is marked
// told; the notice's check asks the service (here: nothing newer).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { abrirNavegador, capturar } from './comum.mjs';
import { comRegistros, encerrarProgramas, iniciarPrograma, iniciarServico } from './programas.mjs';

const ESPERA = 30000;
const PERFIL = 'interface-atualizacao';
let navegador;
let servico;
let programa;

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
});

after(async () => {
  await encerrarProgramas([programa], [navegador]);
  if (programa) assert.deepEqual(programa.erros, [], 'erros de script na página');
});

test('a atualização que não iniciou aparece na tela inicial uma vez, com a versão mantida', comRegistros(() => [programa], async () => {
  const pasta = mkdtempSync(join(tmpdir(), `ondix-interface-${PERFIL}-`));
  const atualizacoes = join(pasta, 'cache', 'ondix-viewer', `atualizacao-${PERFIL}`);
  mkdirSync(atualizacoes, { recursive: true, mode: 0o700 });
  writeFileSync(join(atualizacoes, 'falha.json'), '{"versao":"0.3.0","avisar":true}\n');
  programa = await iniciarPrograma({
    perfil: PERFIL, porta: servico.porta, navegador, anterior: { pasta }, espera: ESPERA,
    viewport: { width: 1100, height: 720 },
  });
  const aviso = programa.pagina.locator('.aviso-atualizacao-falhou');
  await aviso.waitFor();
  assert.match(await aviso.innerText(),
    /Não foi possível iniciar a atualização para a versão 0\.3\.0; a versão em uso foi mantida\./);
  assert.match(await aviso.innerText(), /Você continua na versão 0\.2\.11\./);
  assert.match(programa.log(),
    /a versão nova não iniciou; a versão anterior foi restaurada e continua em uso versao=0\.3\.0/);
  assert.deepEqual(JSON.parse(readFileSync(join(atualizacoes, 'falha.json'), 'utf8')), { versao: '0.3.0', avisar: false });
  await capturar(programa.pagina, 'programa-atualizacao-nao-iniciou');

  await aviso.locator('button').click();
  await programa.pagina.waitForFunction(
    () => document.querySelector('.aviso-atualizacao-falhou .alerta-texto')?.textContent === 'Nenhuma atualização encontrada agora.');
  assert.equal(await programa.pagina.locator('.aviso-atualizacao').count(), 0);
  await capturar(programa.pagina, 'programa-atualizacao-procurada');
}));
