// The real program on the home screen after an update whose new program did not start: the
// record the install's watcher left in the update folder is read at start and logged, the notice
// says which version did not start and whether the one in use before was put back, and the record
// is marked told; the notice's check asks the service (here: nothing newer). Something at the
// record's name that cannot be read as one (a FIFO, a link to an endless device) neither holds
// the start nor feeds it: it is logged and set aside.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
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
  assert.deepEqual(JSON.parse(readFileSync(join(atualizacoes, 'falha.json'), 'utf8')), { versao: '0.3.0', avisar: false, restaurada: true });
  await capturar(programa.pagina, 'programa-atualizacao-nao-iniciou');

  await aviso.locator('button').click();
  await programa.pagina.waitForFunction(
    () => document.querySelector('.aviso-atualizacao-falhou .alerta-texto')?.textContent === 'Nenhuma atualização encontrada agora.');
  assert.equal(await programa.pagina.locator('.aviso-atualizacao').count(), 0);
  await capturar(programa.pagina, 'programa-atualizacao-procurada');
}));

// A program folder whose update folder holds `preparar`'s work at the record's name.
function pastaCom(perfil, preparar) {
  const pasta = mkdtempSync(join(tmpdir(), `ondix-interface-${perfil}-`));
  const atualizacoes = join(pasta, 'cache', 'ondix-viewer', `atualizacao-${perfil}`);
  mkdirSync(atualizacoes, { recursive: true, mode: 0o700 });
  preparar(join(atualizacoes, 'falha.json'));
  return { pasta, registro: join(atualizacoes, 'falha.json') };
}

// Ends the previous test's program, with no script error on its page; the service, the browser
// and the X servers stay for the next one.
async function encerrarAnterior() {
  if (!programa) return;
  assert.deepEqual(programa.erros, [], 'erros de script na página');
  await encerrar(programa);
  await programa.contexto.close();
  rmSync(programa.pasta, { recursive: true, force: true });
  programa = undefined;
}

// Ends the program with SIGTERM and waits, bounded, for its end.
async function encerrar(instancia) {
  const p = instancia.processo;
  const fim = new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.once('exit', r)));
  p.kill('SIGTERM');
  let limite;
  await Promise.race([fim, new Promise((_, falhar) => {
    limite = setTimeout(() => falhar(new Error(`${instancia.perfil} não terminou com SIGTERM`)), ESPERA);
  })]);
  clearTimeout(limite);
}

test('a versão anterior que não voltou: o aviso diz que a atualização não iniciou e que a anterior não foi restaurada', comRegistros(() => [programa], async () => {
  const perfil = 'interface-atualizacao-perdida';
  await encerrarAnterior();
  const { pasta, registro } = pastaCom(perfil,
    (caminho) => writeFileSync(caminho, '{"versao":"0.3.0","avisar":true,"restaurada":false}\n'));
  programa = await iniciarPrograma({ perfil, porta: servico.porta, navegador, anterior: { pasta }, espera: ESPERA });
  const aviso = programa.pagina.locator('.aviso-atualizacao-falhou');
  await aviso.waitFor();
  const texto = await aviso.innerText();
  assert.match(texto, /A atualização para a versão 0\.3\.0 não iniciou e não foi possível restaurar a versão anterior\./);
  assert.match(texto, /A versão em uso agora é a 0\.2\.11\./);
  assert.doesNotMatch(texto, /foi mantida/);
  assert.match(programa.log(), /a versão nova não iniciou e não foi possível restaurar a versão anterior versao=0\.3\.0/);
  assert.deepEqual(JSON.parse(readFileSync(registro, 'utf8')), { versao: '0.3.0', avisar: false, restaurada: false });
  await capturar(programa.pagina, 'programa-atualizacao-nao-iniciou-sem-restaurar');
  await encerrar(programa);
}));

for (const [nome, preparar] of [
  ['uma FIFO', (caminho) => execFileSync('mkfifo', ['-m', '600', caminho])],
  ['um link para /dev/zero', (caminho) => symlinkSync('/dev/zero', caminho)],
]) {
  test(`${nome} no lugar do registro: o programa inicia, registra, descarta e termina com SIGTERM`, comRegistros(() => [programa], async () => {
    const perfil = 'interface-atualizacao-ilegivel';
    await encerrarAnterior();
    const { pasta, registro } = pastaCom(perfil, preparar);
    programa = await iniciarPrograma({ perfil, porta: servico.porta, navegador, anterior: { pasta }, espera: ESPERA });
    await programa.pagina.locator('.id-proprio').waitFor();
    assert.match(programa.log(), /registro da atualização ilegível; descartado erro=.*falha\.json/);
    assert.ok(!existsSync(registro) && !isLink(registro), 'o registro ficou');
    assert.equal(await programa.pagina.locator('.aviso-atualizacao-falhou').count(), 0);
    await encerrar(programa);
  }));
}

function isLink(caminho) {
  try {
    return lstatSync(caminho).isSymbolicLink();
  } catch {
    return false;
  }
}
