// Every named demonstration scenario opened in Chromium from the built pages (`mock=1`, `rapido`,
// `tela=<name>`), with what it must show checked in the DOM and a screenshot kept
// (interface-capturas/cenario-<name>.png). ONDIX_CENARIOS picks a family: "base", "arq" or
// "conta".
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { CASOS_JUNTOS, capturar, suiteDeTelas } = await import(
  pathToFileURL(join(process.env.ONDIX_UI_DIR, '..', 'tests', 'interface', 'comum.mjs')).href
);
const { t: texto } = await import(pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src', 'textos.js')).href);
const { CENARIOS } = await import('./cenarios_tabela.mjs');

const suite = suiteDeTelas();

async function abrir(t, consulta, tamanho = { width: 1280, height: 800 }, reutilizavel = false) {
  const p = await suite.pagina(t, { tamanho, reutilizavel });
  await p.goto(suite.url(`index.html?${consulta}`));
  return p;
}

// The page's finite animations (a dialog fading in) have ended, so a screenshot shows the result.
const semAnimacoes = (p) => p.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));

const familia = process.env.ONDIX_CENARIOS ?? '';
const daFamilia = ([nome]) => {
  if (familia === 'conta') return nome.startsWith('conta-');
  if (familia === 'arq') return nome.startsWith('arq-');
  if (familia === 'base') return !nome.startsWith('conta-') && !nome.startsWith('arq-');
  return true;
};

describe('cenários de demonstração', { concurrency: CASOS_JUNTOS }, () => {
  for (const [nome, verificar, extra = '', rotulo = nome] of CENARIOS.filter(daFamilia)) {
    test(rotulo, async (t) => {
      // A scenario drives the page by its own script: the page can serve the next one.
      const p = await abrir(t, `mock=1&rapido=1&tela=${encodeURIComponent(nome)}${extra}`, undefined, true);
      await verificar(p, texto);
      await semAnimacoes(p);
      await capturar(p, `cenario-${rotulo}`);
    });
  }
});

if (familia === '' || familia === 'base') describe('parâmetros dos cenários', () => {
  test('o nome fixa a fase do servidor, a atualização e os padrões da conta; os valores presentes ficam', async () => {
    const { parametrosDoCenario } = await import(pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src', 'demo', 'cenarios.js')).href);
    const casos = [
      ['conta-limite', 'servidor=offline', { servidor: 'online' }],
      ['offline', 'servidor=online', { servidor: 'offline' }],
      ['reconectando', '', { servidor: 'reconectando' }],
      ['atualizacao-erro', 'atualizacao=1', { atualizacao: '1', servidor: 'online' }],
      ['atualizacao-erro', '', { servidor: 'online', atualizacao: 'erro' }],
      ['atualizacao-sessao', '', { servidor: 'online', atualizacao: 'sessao' }],
      ['atualizacao-instalar', '', { servidor: 'online', atualizacao: 'baixada' }],
      ['atualizacao-baixando', '', { servidor: 'online', atualizacao: '1' }],
      ['nada-disso', 'rapido=1', { rapido: '1', servidor: 'online' }],
      ['conta-entrar', 'conta=logado', { conta: 'logado', servidor: 'online' }],
      ['conta-dispositivos-vazio', 'dispositivos=todos', { dispositivos: 'todos', servidor: 'online', conta: 'logado' }],
      ['conta-minha-2fa', '', { servidor: 'online', conta: 'logado2fa' }],
      ['config-acesso-ligado', '', { servidor: 'online', naoAssistido: 'ligado' }],
      ['config-registro-vazio', 'registro=cheio', { registro: 'cheio', servidor: 'online' }],
    ];
    for (const [nome, consulta, esperado] of casos) {
      assert.deepEqual(Object.fromEntries(parametrosDoCenario(nome, new URLSearchParams(consulta))), esperado, `${nome} ${consulta}`);
    }
  });

  test('os parâmetros do cenário ficam no endereço da página, e recarregar repete o cenário', async (t) => {
    const p = await abrir(t, 'mock=1&rapido=1&tela=conta-limite&servidor=offline');
    await p.locator('.badge-servidor[data-fase="online"]').waitFor();
    assert.equal(new URL(p.url()).searchParams.get('servidor'), 'online');
    await p.reload();
    await p.locator('.badge-servidor[data-fase="online"]').waitFor();
  });
});
