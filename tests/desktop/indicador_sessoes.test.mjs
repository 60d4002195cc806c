// The session indicator from one session to the next: A (the controlled side) runs with its own
// Chromium on its own X display and B controls it again and again. However the last session's
// indicator went — its window closed by itself two minutes after the end, closed by the person
// with its OK button, or its page lost with the renderer that showed it — the next session that A
// accepts opens an indicator window again, and its page shows the new session.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, ate } from '../interface/comum.mjs';
import {
  chamarEAceitar, comRegistros, encerrarProgramas, iniciarPrograma, iniciarServico,
} from '../interface/programas.mjs';

const ESPERA = 90000;

let navegador;
let servico;
let a;
let b;

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
  const iniciar = (perfil, extra) => iniciarPrograma({
    perfil, porta: servico.porta, navegador, prefixo: 'ondix-indicador-sessoes', espera: ESPERA, ...extra,
  });
  [a, b] = await Promise.all([iniciar('sessoes-a', { chromiumProprio: [] }), iniciar('sessoes-b')]);
});

after(async () => {
  await encerrarProgramas([a, b], [navegador, a?.navegador]);
});

// A's indicator page, other than `anterior` (the last session's, closed or not).
const paginaDoIndicador = (anterior) => a.contexto.pages()
  .find((pg) => pg !== anterior && !pg.isClosed() && pg.url().includes('/indicador.html'));

// B calls, A accepts; resolves with A's indicator page once it shows the partner.
async function sessao(anterior) {
  await chamarEAceitar(a, b);
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: ESPERA });
  const ind = await ate(() => paginaDoIndicador(anterior), ESPERA, 'a página do indicador de A');
  ind.setDefaultTimeout(ESPERA);
  await ind.locator('.indicador-nome', { hasText: 'está conectado' }).waitFor();
  return ind;
}

// B ends the session; A's indicator shows the end.
async function encerrar(ind) {
  await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
  await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
  await ind.locator('.indicador-selo', { hasText: 'Sessão encerrada' }).waitFor();
}

// How the ended session's indicator goes away.
const fins = [
  {
    nome: 'a janela fecha sozinha dois minutos depois do fim',
    // The pages' clock, from before the end on, so that the two minutes pass at once; then the
    // pages' time of day is the real one again (the main page compares it with the program's).
    // That is set once the window is gone: a page that closes while the context's clock is set
    // fails the call ("Target page, context or browser has been closed"), though the browser and
    // its other pages are there.
    antes: (ind) => ind.context().clock.install(),
    fim: async (ind) => {
      await ind.context().clock.fastForward('02:00');
      await ate(() => ind.isClosed(), ESPERA, 'a janela fechada por si');
      await ind.context().clock.setSystemTime(new Date());
    },
  },
  {
    nome: 'a pessoa fecha a janela com OK',
    fim: (ind) => ind.getByRole('button', { name: 'OK' }).click(),
  },
  {
    nome: 'a página se perde com o processo que a mostrava',
    fim: async (ind) => {
      const cdp = await ind.context().newCDPSession(ind);
      const caiu = ind.waitForEvent('crash', { timeout: ESPERA });
      // The renderer goes before it can answer: the crash event is what is awaited.
      cdp.send('Page.crash').catch(() => {});
      await caiu;
    },
  },
];

test('cada sessão aceita abre o indicador, como quer que o da anterior tenha ido',
  comRegistros(() => [a, b], async () => {
    let ind = await sessao();
    // Nothing of the browser's own over either window: run as root, without its sandbox, it would
    // put a bar in English over each page, which then no longer fills its window.
    for (const pagina of [a.pagina, ind]) {
      assert.equal(await pagina.evaluate(() => window.outerHeight - window.innerHeight), 0, pagina.url());
    }
    for (const f of fins) {
      await f.antes?.(ind);
      await encerrar(ind);
      const fechada = ind;
      await f.fim(ind);
      if (f.nome.includes('fecha')) await ate(() => fechada.isClosed(), ESPERA, `${f.nome}: a janela fechada`);
      ind = await sessao(fechada).catch((e) => {
        e.message = `${f.nome}: ${e.message}\n-- A sobre as janelas:\n${a.log().split('\n')
          .filter((l) => /rotulo=|indicador|navegador/.test(l) && !l.includes('comando recebido')).join('\n')}`;
        throw e;
      });
      assert.notEqual(ind, fechada, f.nome);
    }
    await encerrar(ind);
  }));
