// Shared pieces of the interface tests: Chromium through playwright-core, a static server of the
// built pages, waits with a bound, and screenshots kept as test artifacts.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { availableParallelism, loadavg } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

// The ui/ folder whose playwright-core is used: ONDIX_UI_DIR, or this checkout's (benchmarks run
// from the source tree without the test environment).
const pastaUi = process.env.ONDIX_UI_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
const require = createRequire(join(pastaUi, 'package.json'));
export const { chromium } = require('playwright-core');

const comoRoot = process.getuid?.() === 0;

// How many times longer than on an idle machine a wait on the browser or a program may take now:
// the runnable processes per processor over the last minute, at least 1. Bounds that wait for
// something to happen scale by it, so a loaded machine stretches them instead of failing the
// test; on a quiet machine they are the bounds as written. (The load average counts the whole
// machine; it is shared out over the processors this run may use, which a run pinned to a few of
// them, or limited by its control group, has fewer of than the machine. Run elsewhere, the rest of
// the machine's load then stretches the bounds more than it slows the run.) At most 5: a wait
// stretched further outlasts the test's own time limit, and the test is then ended without saying
// which wait ran out or what its programs logged meanwhile.
export function fatorDeCarga() {
  return Math.min(5, Math.max(1, loadavg()[0] / availableParallelism()));
}

// A headless browser (new headless, Chromium 156) gives every window the WebUI of its address
// bar's popup, which nobody sees here, and that page works on every navigation of the window:
// about three quarters of the processor time a test page's load costs, measured (8 against 2
// processor seconds per page). App windows, such as the program's own, have no address bar.
export const SEM_OMNIBOX = 'WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup';

// `extra`: more command-line flags; `opcoes`: launch options over the defaults (e.g. a headed
// browser on some display).
export function abrirNavegador(extra = [], opcoes = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    ...opcoes,
    args: [
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      // Two peer connections inside one page find each other by their loopback addresses. The
      // rest: see SEM_OMNIBOX.
      `--disable-features=WebRtcHideLocalIpsWithMdns,${SEM_OMNIBOX}`,
      ...(comoRoot ? ['--no-sandbox'] : []),
      ...extra,
    ],
  });
}

// The instant every screen test's page starts at: midday in São Paulo, so texts that depend on the
// day ("hoje", "ontem") read the same at any hour the tests run. The page's clock still runs.
export const AGORA_FIXO = new Date('2026-03-10T15:00:00Z');

// A browser context in Portuguese and São Paulo's time zone whose pages start at AGORA_FIXO.
export async function contextoFixo(navegador, opcoes = {}) {
  const contexto = await navegador.newContext({ locale: 'pt-BR', timezoneId: 'America/Sao_Paulo', ...opcoes });
  await contexto.clock.install({ time: AGORA_FIXO });
  return contexto;
}

// How many cases of one suite of screen tests run at once in its browser, each in a context of its
// own. A case spends most of its time waiting on the browser (a page to load, a frame to paint, a
// scripted delay of the demonstration backend), not computing: a few side by side keep two cores
// busy where one at a time leaves them idle. The browser has one clipboard for all its contexts:
// cases that copy and read it back belong to suites where no other case copies.
export const CASOS_JUNTOS = 3;

// One browser and one static server of the built pages for a suite of screen tests, started before
// its first test and closed after its last. `pagina(t, opcoes)` opens a page in a fresh context
// that closes with the test, in Portuguese and São Paulo's time, with the clock starting at
// AGORA_FIXO, and fails the test on any script error of the page; `url(caminho)` is the address
// of a built page.
//
// With `reutilizavel`, the page of a case that passed is kept for the next such case instead
// (its own context, not shared with any other case at the same time): loading the next address
// into a page whose renderer is already up costs about half the processor time of a new context
// and page. For cases that only navigate the page and act on it: the page's storage, cookies and
// size are reset and its clock starts at AGORA_FIXO again, but listeners, routes or clock
// changes a case made would stay.
export function suiteDeTelas() {
  const suite = { livres: [] };
  before(async () => {
    suite.servidor = await servirPasta(process.env.ONDIX_UI_DIST);
    suite.navegador = await abrirNavegador();
  });
  after(async () => {
    await suite.navegador?.close();
    suite.servidor?.fechar();
  });
  suite.url = (caminho) => `${suite.servidor.url}/${caminho}`;
  suite.pagina = async (t, {
    tamanho = { width: 1280, height: 800 }, permissoes = [], espera = 20000, reutilizavel = false,
  } = {}) => {
    let usada = reutilizavel && !permissoes.length ? suite.livres.pop() : undefined;
    if (usada) {
      await usada.pagina.setViewportSize(tamanho);
      await usada.pagina.clock.setSystemTime(AGORA_FIXO);
    } else {
      const contexto = await contextoFixo(suite.navegador, { viewport: tamanho });
      if (permissoes.length) await contexto.grantPermissions(permissoes);
      usada = { contexto, pagina: await contexto.newPage() };
    }
    const { contexto, pagina } = usada;
    pagina.setDefaultTimeout(espera * fatorDeCarga());
    const erros = [];
    const aoErro = (e) => erros.push(e.message);
    pagina.on('pageerror', aoErro);
    t.after(async () => {
      pagina.off('pageerror', aoErro);
      if (reutilizavel && t.passed && !permissoes.length && erros.length === 0) {
        // What the page kept in the origin's storage goes with the case.
        await pagina.evaluate(() => {
          localStorage.clear();
          sessionStorage.clear();
        }).catch(() => {});
        await contexto.clearCookies();
        suite.livres.push(usada);
      } else {
        await contexto.close();
      }
    });
    t.after(() => assert.deepEqual(erros, [], 'erros de script na página'));
    return pagina;
  };
  return suite;
}

const TIPOS = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.webp': 'image/webp',
};

// Serves `pasta` on a free loopback port; resolves with {url, fechar}.
export function servirPasta(pasta) {
  const servidor = createServer((req, res) => {
    const caminho = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const arquivo = join(pasta, caminho === '/' ? 'index.html' : caminho);
    if (!arquivo.startsWith(pasta) || !existsSync(arquivo)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TIPOS[extname(arquivo)] ?? 'application/octet-stream' });
    res.end(readFileSync(arquivo));
  });
  return new Promise((resolve) => {
    servidor.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${servidor.address().port}`, fechar: () => servidor.close() });
    });
  });
}

// Waits for `cond()` to hold, checking every 50 ms, up to `ms` (stretched by fatorDeCarga).
export async function ate(cond, ms, oque) {
  const fim = Date.now() + ms * fatorDeCarga();
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > fim) throw new Error(`tempo esgotado esperando ${oque}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Removes the folder `pasta` with everything in it when test `t` ends, unless the test failed: what
// it left is then there to look at. A test's after hooks run in the order they were added, so this
// goes after the ones that stop whatever writes there (one just killed may still be going: the
// removal tries again a few times).
export function removerAoFim(t, pasta) {
  t.after(() => {
    if (t.passed) rmSync(pasta, { recursive: true, force: true, maxRetries: 5 });
  });
  return pasta;
}

export async function capturar(pagina, nome) {
  const pasta = process.env.ONDIX_CAPTURAS;
  if (!pasta) return;
  mkdirSync(pasta, { recursive: true });
  await pagina.screenshot({ path: join(pasta, `${nome}.png`) });
}
