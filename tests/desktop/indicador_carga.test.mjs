// The session indicator on a busy machine without a window manager: A (the controlled side) runs
// with its own Chromium on its own X display, the program and its browser pinned to two
// processors that spinning processes of the test keep busy. A window of the test's own (the
// person typing elsewhere) has the keyboard focus when A accepts B's call; the indicator then maps
// late, and still the focus is with the person's window once the indicator has been on screen
// for a while, and the indicator's watch never calls an on-screen window off screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { abrirNavegador, ate } from '../interface/comum.mjs';
import {
  adotar, comRegistros, encerrarProgramas, idDe, iniciarPrograma, iniciarServico,
} from '../interface/programas.mjs';

const ESPERA = 90000;
// Processes spinning beside the program on its two processors: with the program's own threads and
// its browser's, each processor has about three times the work it can do.
const GIROS = 4;
const FORA_DA_TELA = 'indicador fora da tela; reabrindo';

let navegador;
let servico;
let a;
let b;
let pasta;
const giros = [];

// The last two processors the test may use (the first of them are where most else runs), from
// the set the test runs on: under `taskset -c 2,3` those are 2 and 3, not the machine's first two.
function processadores() {
  const lista = /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '0';
  const todos = lista.split(',').flatMap((parte) => {
    const [de, fim = de] = parte.split('-').map(Number);
    return Array.from({ length: fim - de + 1 }, (_, i) => de + i);
  });
  return todos.slice(-2).join(',');
}

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
  pasta = mkdtempSync(join(tmpdir(), 'ondix-indicador-carga-'));
  // A through `taskset`: the program and every process it starts (its browser) stay on the busy
  // processors.
  const preso = join(pasta, 'ondix-viewer-preso');
  writeFileSync(preso, `#!/bin/sh\nexec taskset -c ${processadores()} '${process.env.ONDIX_VIEWER_BIN}' "$@"\n`);
  chmodSync(preso, 0o755);
  const iniciar = (perfil, extra) => iniciarPrograma({
    perfil, porta: servico.porta, navegador, prefixo: 'ondix-indicador-carga', espera: ESPERA, ...extra,
  });
  [a, b] = await Promise.all([
    iniciar('carga-a', { chromiumProprio: [], binario: preso }),
    iniciar('carga-b'),
  ]);
});

after(async () => {
  for (const g of giros.splice(0)) g.kill('SIGKILL');
  await encerrarProgramas([a, b], [navegador, a?.navegador]);
  if (pasta) rmSync(pasta, { recursive: true, force: true });
});

// The test's window on A's display (tests/desktop/sonda_foco.cpp): its lines, and its answers.
function abrirSonda(display) {
  const p = adotar(spawn(process.env.ONDIX_SONDA_FOCO, [], {
    env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'],
  }));
  const linhas = [];
  const quando = [];  // each line with the time it came, for a failure's message
  let resto = '';
  p.stdout.on('data', (d) => {
    resto += d;
    for (let nl = resto.indexOf('\n'); nl >= 0; nl = resto.indexOf('\n')) {
      linhas.push(resto.slice(0, nl));
      quando.push(`${new Date().toISOString()} ${resto.slice(0, nl)}`);
      resto = resto.slice(nl + 1);
    }
  });
  let lidas = 0;
  // The next line (after those already taken) that starts with `inicio`.
  const proxima = (inicio, oque) => ate(() => {
    const i = linhas.findIndex((l, k) => k >= lidas && (l === inicio || l.startsWith(`${inicio} `)));
    if (i < 0) return undefined;
    lidas = i + 1;
    return linhas[i];
  }, ESPERA, oque);
  return {
    quando,
    proxima,
    async pedir(pedido, resposta) {
      p.stdin.write(`${pedido}\n`);
      return proxima(resposta, `a resposta da sonda a ${pedido}`);
    },
    fechar() {
      p.stdin.end();
      p.kill('SIGKILL');
    },
  };
}

function girar() {
  for (let i = 0; i < GIROS; ++i) {
    giros.push(adotar(spawn('taskset', ['-c', processadores(), 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' })));
  }
}

test('com a máquina ocupada e sem gerenciador de janelas, o indicador deixa o foco na janela da pessoa e não se diz fora da tela',
  comRegistros(() => [a, b], async () => {
    const sonda = abrirSonda(a.display);
    try {
      const propria = (await sonda.proxima('pronta', 'a janela da sonda')).split(' ')[1];
      await b.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
      await a.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
      girar();
      await b.pagina.locator('#parceiro-id').fill(await idDe(a));
      await b.pagina.keyboard.press('Enter');
      await a.pagina.getByRole('alertdialog').waitFor();
      // The person's window has the focus when A accepts. The page's own button is pressed by a
      // script's click: a click through the DevTools connection would be a user's gesture, on
      // which the browser gives its main window the focus as it would to a person clicking it.
      await sonda.pedir('focar', 'focada');
      await a.pagina.getByRole('button', { name: 'Aceitar' }).dispatchEvent('click');

      const mapeada = await sonda.proxima('mapeada', 'o indicador de A na tela');
      const indicador = mapeada.split(' ')[1];
      // The indicator's page shows the session and its clock has run three seconds after that: the
      // window has been on screen a good while, whatever the load made of its start.
      const pagina = await ate(() => a.contexto.pages().find((pg) => pg.url().includes('/indicador.html')), ESPERA,
        'a página do indicador de A');
      const relogio = pagina.locator('.indicador-tempo');
      const segundos = async () => {
        const t = (await relogio.textContent()) ?? '';
        return /^\d+:\d\d$/.test(t) ? t.split(':').reduce((s, p) => s * 60 + Number(p), 0) : -1;
      };
      await ate(async () => (await segundos()) >= 0, ESPERA, 'o relógio do indicador');
      const desde = await segundos();
      await ate(async () => (await segundos()) >= desde + 3, ESPERA, 'três segundos no relógio do indicador');
      const foco = await sonda.pedir('foco', 'foco');
      assert.equal(foco.split(' ')[1], propria,
        `o foco devia estar na janela da pessoa (${propria}), não em ${foco}; o indicador é ${indicador}; `
        + `a sonda viu: ${sonda.quando.join(' | ')}; A disse: `
        + a.log().split('\n').filter((l) => /indicador|sessão aceita|aceit|janela aberta/.test(l)).join(' | '));
      assert.equal(a.log().includes(FORA_DA_TELA), false, `"${FORA_DA_TELA}" com o indicador na tela`);
    } finally {
      sonda.fechar();
      for (const g of giros.splice(0)) g.kill('SIGKILL');
    }
  }));
