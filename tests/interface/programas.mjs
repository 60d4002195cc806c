// Real programs for the tests and benchmarks that drive whole sessions: each instance gets its
// own X server, profile and folders, talks to one service double, and its main page opens in a
// browser of the caller's. Every process started here (and any the caller hands to `adotar`) is
// killed when the node process exits.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, rmSync,
  writeFileSync, writeSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { comandoDoNavegador } from '../double/navegador.mjs';
import { ate, chromium, fatorDeCarga } from './comum.mjs';

// How long a person looks for the call dialog after pressing Enter before pressing again (ms, on
// an idle machine): the dialog opens on the press itself, before the program answers.
const ESPERA_CHAMANDO = 5000;

const filhos = [];

export function adotar(processo) {
  filhos.push(processo);
  return processo;
}

// Kills, newest first, every process still running that was started here or adopted.
export function encerrarTodos(sinal = 'SIGKILL') {
  for (const f of filhos.splice(0).reverse()) if (f.exitCode === null && f.signalCode === null) f.kill(sinal);
}
process.on('exit', () => encerrarTodos());

// A private X server; resolves with its display name. Without -noreset, Xvfb resets whenever its
// last client leaves and drops the connections still in their set-up: a browser starting just as
// a short-lived client (xdotool, a probe) ends would lose its display and exit.
export function iniciarXvfb({ largura = 1280, altura = 800 } = {}) {
  return new Promise((resolve, reject) => {
    const x = adotar(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${largura}x${altura}x24`, '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }));
    let saida = '';
    x.stdio[3].on('data', (d) => {
      saida += d;
      if (saida.includes('\n')) resolve(`:${saida.trim()}`);
    });
    x.on('exit', () => reject(new Error('Xvfb terminou')));
  });
}

// The service double on a free loopback port; resolves with {porta, processo}. `argumentos` go
// after the port; `erros` is where its stderr goes ('inherit' or 'ignore').
export function iniciarServico({ binario = process.env.ONDIX_DOUBLE_BIN, argumentos = [], erros = 'inherit' } = {}) {
  return new Promise((resolve, reject) => {
    const s = adotar(spawn(binario, ['--port', '0', ...argumentos], { stdio: ['ignore', 'pipe', erros] }));
    let saida = '';
    s.stdout.on('data', (d) => {
      saida += d;
      const m = saida.match(/^PORT=(\d+)/m);
      if (m) resolve({ porta: Number(m[1]), processo: s });
    });
    s.on('exit', () => reject(new Error('o serviço terminou')));
  });
}

// One instance of the program. A stand-in "chromium" first on PATH writes each launch URL the
// program sends its windows to (over the browser's DevTools connection) to a file (`linhas()`
// reads them); the first one, the main page, opens in `navegador`. With `chromiumProprio`, the
// stand-in writes the address each window starts on and hands the launch on to Debian's Chromium
// instead, with those flags in front and a loopback DevTools port: the program's own browser,
// with its own DevTools pipe, shows the pages, and `pagina` is its main page reached over that
// port (`navegador` of the instance is that connection).
//   perfil, porta       the profile name and the service double's port
//   navegador           the browser the pages open in
//   chromiumProprio     flags for the program's own Chromium (an array), or none
//   anterior            an instance to start again over the same folders and display
//   display             an X display to use instead of a new Xvfb
//   prefixo             the start of the temporary folder's name
//   casa                a private HOME inside that folder (instancia.casa)
//   cofre               keep the caller's session bus (its Secret Service stores the account
//                       token across starts); otherwise the program runs without one
//   ambiente            variables added to the program's environment (a desktop session's own)
//   registro            log kept in memory (instancia.log()): true for debug, or a level's name;
//                       false sends it nowhere
//   viewport, espera    the page's size; the bound on each wait (ms)
//   binario             the program (ONDIX_VIEWER_BIN by default)
export async function iniciarPrograma({
  perfil, porta, navegador, chromiumProprio, anterior, display, prefixo = 'ondix-programa', casa = false,
  registro = true, cofre = false, viewport = { width: 1280, height: 800 }, espera = 30000,
  binario = process.env.ONDIX_VIEWER_BIN, ambiente = {},
}) {
  const pasta = anterior?.pasta ?? mkdtempSync(join(tmpdir(), `${prefixo}-${perfil}-`));
  const bin = join(pasta, 'bin');
  mkdirSync(bin, { recursive: true });
  const pastaCasa = casa ? join(pasta, 'home') : undefined;
  if (pastaCasa) mkdirSync(pastaCasa, { recursive: true });
  // A new file per start: a restarted program's URLs are told apart from the previous one's.
  const urls = join(pasta, `urls-${Date.now()}`);
  const dadosNavegador = join(pasta, `navegador-${Date.now()}`);
  const pidsNavegador = join(pasta, `navegador-pids-${Date.now()}`);
  const navegadorVivo = join(pasta, `navegador-vivo-${Date.now()}`);
  writeFileSync(join(bin, 'chromium'), chromiumProprio
    ? `#!/bin/sh\nfor a; do case "$a" in --app=*) printf '%s\\n' "\${a#--app=}" >> '${urls}';;`
      + ` --user-data-dir=*) printf '%s\\n' "\${a#--user-data-dir=}" > '${dadosNavegador}';; esac; done\n`
      + `echo $$ >> '${pidsNavegador}'\n`
      + `exec /usr/bin/chromium ${chromiumProprio.map((f) => `'${f}'`).join(' ')} --remote-debugging-port=0 "$@"\n`
    // The first launch stands for the browser itself and lives, as Chromium does, until the
    // program ends it or closes its connection; later ones hand their window to it and end once
    // they have passed their address on. So a page that reloads is a lost page the program waits
    // for, as with the real browser, not a window gone after the short grace the program gives a
    // page whose browser has ended.
    : `#!/bin/sh\nif mkdir '${navegadorVivo}' 2>/dev/null; then\n  echo $$ > '${navegadorVivo}/pid'\n`
      + `  exec </dev/null >/dev/null 2>&1\n  ${comandoDoNavegador({ urls })}\nfi\n`
      + `${comandoDoNavegador({ urls, sai: true })}\n`);
  chmodSync(join(bin, 'chromium'), 0o755);
  const tela = anterior?.display ?? display ?? await iniciarXvfb();
  const inicio = Date.now();
  const p = adotar(spawn(binario, [], {
    env: {
      ...process.env,
      NO_COLOR: '1',
      DISPLAY: tela,
      // An instance on its own X server is an X11 session, whatever desktop runs the tests.
      XDG_SESSION_TYPE: 'x11',
      WAYLAND_DISPLAY: '',
      ...(pastaCasa ? { HOME: pastaCasa } : {}),
      PATH: `${bin}:${process.env.PATH}`,
      XDG_DATA_HOME: join(pasta, 'data'),
      XDG_CACHE_HOME: join(pasta, 'cache'),
      XDG_STATE_HOME: join(pasta, 'state'),
      XDG_CONFIG_HOME: join(pasta, 'config'),
      ...(cofre ? {} : { DBUS_SESSION_BUS_ADDRESS: 'disabled:' }),
      ONDIX_PERFIL: perfil,
      ONDIX_SERVIDOR: `http://127.0.0.1:${porta}/`,
      ...(registro ? { SPDLOG_LEVEL: registro === true ? 'debug' : registro } : {}),
      ...ambiente,
    },
    stdio: registro ? ['ignore', 'pipe', 'pipe'] : ['ignore', 'ignore', 'ignore'],
  }));
  let log = '';
  if (registro) {
    p.stdout.on('data', (d) => (log += d));
    p.stderr.on('data', (d) => (log += d));
  }
  // What the pages warn of goes into the log beside the program's own lines.
  const escutar = (pagina) => pagina.on('console', (m) => {
    if (m.type() === 'warning' || m.type() === 'error') log += `[página ${perfil}] ${m.type()}: ${m.text()}\n`;
  });
  const linhas = () => (existsSync(urls) ? readFileSync(urls, 'utf8').split('\n').filter(Boolean) : []);
  const url = await ate(() => linhas()[0], espera, `a URL de início de ${perfil}`);
  const erros = [];
  if (chromiumProprio) {
    // The browser's main process is the stand-in's (exec keeps it); killed at the end with the rest.
    for (const pid of (await ate(() => (existsSync(pidsNavegador) ? readFileSync(pidsNavegador, 'utf8') : ''), espera,
      `o navegador de ${perfil}`)).split('\n').filter(Boolean).slice(0, 1).map(Number)) {
      adotar({ exitCode: null, signalCode: null, kill: (sinal) => { try { process.kill(pid, sinal); } catch { /* gone */ } } });
    }
    const dados = await ate(() => existsSync(dadosNavegador) && readFileSync(dadosNavegador, 'utf8').trim(), espera,
      `a pasta do navegador de ${perfil}`);
    const portaDevTools = await ate(() => {
      try {
        return readFileSync(join(dados, 'DevToolsActivePort'), 'utf8').split('\n')[0];
      } catch {
        return undefined;
      }
    }, espera, `a porta DevTools do navegador de ${perfil}`);
    const proprio = await chromium.connectOverCDP(`http://127.0.0.1:${portaDevTools}`);
    const contexto = proprio.contexts()[0];
    const origem = new URL(url).origin;
    const pagina = await ate(() => contexto.pages().find((pg) => pg.url().startsWith(`${origem}/`)), espera,
      `a página principal de ${perfil}`);
    pagina.setDefaultTimeout(espera);
    pagina.on('pageerror', (e) => erros.push(e.message));
    escutar(pagina);
    return {
      perfil, processo: p, pagina, contexto, navegador: proprio, pasta, casa: pastaCasa, display: tela, inicio, erros, linhas,
      log: () => log,
    };
  }
  const contexto = await navegador.newContext({ viewport, locale: 'pt-BR' });
  const pagina = await contexto.newPage();
  pagina.setDefaultTimeout(espera);
  pagina.on('pageerror', (e) => erros.push(e.message));
  escutar(pagina);
  try {
    await pagina.goto(url);
  } catch (e) {
    // A program that went away after opening its windows says why only in its own log.
    e.message += fimDoRegistro(perfil, p, log);
    throw e;
  }
  return { perfil, processo: p, pagina, contexto, pasta, casa: pastaCasa, display: tela, inicio, erros, linhas, log: () => log };
}

// The device ID the instance's home screen shows, digits only.
export async function idDe(instancia) {
  await instancia.pagina.locator('.id-proprio').waitFor();
  return (await instancia.pagina.locator('.id-proprio').textContent()).replace(/\s/g, '');
}

// B calls A from its home screen as a person does, and A accepts; the session's start is the
// caller's to wait for. B waits until its page offers the call (both online, its "Conectar"
// enabled), types A's ID and presses Enter, then looks for its call dialog: a press that the page
// did not take is made once more, after which the wait says that the call never left B's page.
export async function chamarEAceitar(a, b) {
  await b.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  await a.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  // A page that found no bridge runs the demonstration backend, which also goes online (with an
  // ID of its own that no program has): said at once rather than as a request that never comes.
  for (const i of [a, b]) {
    const noPrograma = await i.pagina.evaluate(async () => {
      const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
      return (await import(href)).emShell();
    });
    assert.ok(noPrograma, `a página de ${i.perfil} não se ligou ao programa (modo de demonstração)`);
  }
  const pronto = b.pagina.locator('.form-conectar button[type=submit]:not([aria-disabled])');
  const campo = b.pagina.locator('#parceiro-id');
  const chamando = b.pagina.locator('.modal-chamada');
  await pronto.waitFor();
  await campo.fill(await idDe(a));
  for (let vez = 1; ; vez++) {
    // The field's own press: it takes the focus first, wherever the page had put it.
    await campo.press('Enter');
    try {
      await chamando.waitFor({ timeout: ESPERA_CHAMANDO * fatorDeCarga() });
      break;
    } catch (e) {
      if (vez < 2) continue;
      const fase = await b.pagina.locator('.badge-servidor').getAttribute('data-fase');
      e.message = `a chamada não saiu da página de ${b.perfil} depois de dois Enter (servidor: ${fase}): ${e.message}`;
      throw e;
    }
  }
  await a.pagina.getByRole('alertdialog').waitFor();
  await a.pagina.getByRole('button', { name: 'Aceitar' }).click();
}

// The end of a program's log and how the program ended, to add to a failure's message.
function fimDoRegistro(perfil, processo, log) {
  return `\n-- fim do registro de ${perfil} (saída ${processo.exitCode ?? processo.signalCode ?? 'nenhuma'}):\n${log.slice(-4000)}`;
}

// A test body whose failure also carries the end of each program's log: when a wait on a page runs
// out, what the programs said meanwhile is most often the only account of why. `instancias` is
// read at the failure (the programs of a suite start in its `before`).
export function comRegistros(instancias, corpo) {
  return async (...args) => {
    try {
      return await corpo(...args);
    } catch (e) {
      for (const i of instancias()) if (i) e.message += fimDoRegistro(i.perfil, i.processo, i.log());
      throw e;
    }
  };
}

// Ends the instances (SIGTERM), closes the browsers, kills whatever is left and removes the
// instances' folders.
export async function encerrarProgramas(instancias, navegadores = []) {
  for (const i of instancias) i?.processo.kill('SIGTERM');
  for (const n of navegadores) await n?.close();
  encerrarTodos();
  for (const i of instancias) if (i) rmSync(i.pasta, { recursive: true, force: true });
}

// utime + stime of a process and all its descendants (every thread), in clock ticks (100 a
// second).
export function ticks(pid) {
  const filhos = new Map();
  const proprios = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      const campos = s.slice(s.lastIndexOf(')') + 2).split(' ');
      const pai = Number(campos[1]);
      if (!filhos.has(pai)) filhos.set(pai, []);
      filhos.get(pai).push(Number(d));
      proprios.set(Number(d), Number(campos[11]) + Number(campos[12]));
    } catch {
      // gone meanwhile
    }
  }
  let soma = 0;
  const fila = [pid];
  while (fila.length) {
    const p = fila.pop();
    soma += proprios.get(p) ?? 0;
    fila.push(...(filhos.get(p) ?? []));
  }
  return soma;
}

// The browser's main process: the one whose command line carries `marca` and whose parent's
// does not.
export function pidDoNavegador(marca) {
  const tem = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(marca);
    } catch {
      return false;
    }
  };
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || !tem(d)) continue;
    const s = readFileSync(`/proc/${d}/stat`, 'utf8');
    if (!tem(s.slice(s.lastIndexOf(')') + 2).split(' ')[1])) return Number(d);
  }
  throw new Error(`sem o processo de ${marca}`);
}

// A file of random bytes, written in pieces; returns its SHA-256.
export function arquivoAleatorio(caminho, tamanho) {
  const h = createHash('sha256');
  const fd = openSync(caminho, 'w');
  for (let feito = 0; feito < tamanho;) {
    const pedaco = randomBytes(Math.min(4 << 20, tamanho - feito));
    h.update(pedaco);
    writeSync(fd, pedaco);
    feito += pedaco.length;
  }
  closeSync(fd);
  return h.digest('hex');
}

export function hashDe(caminho) {
  const h = createHash('sha256');
  const fd = openSync(caminho, 'r');
  const buf = Buffer.alloc(4 << 20);
  for (;;) {
    const n = readSync(fd, buf, 0, buf.length, null);
    if (n === 0) break;
    h.update(buf.subarray(0, n));
  }
  closeSync(fd);
  return h.digest('hex');
}
