// What a long session costs in memory, through the real programs and their own browsers on
// loopback: two programs (A controlled, B controlling) on one service double, each on its own
// X server, profile and Chromium (the program's launch arguments, plus a loopback DevTools port
// this benchmark drives the pages through); B's page shows A's screen, whose background colour
// changes once a second. Once a minute, from /proc, the resident size (RSS) of each program and of
// every process of its browser: the browser itself, each renderer named by the page it hosts
// (B's main window, which holds the session view; A's main window and A's indicator), the GPU
// process and each utility process by its sub-type (a process that appears later, such as an
// on-device model service, shows as a new column from that minute). Beside them, over DevTools,
// the DOM node count and the JS heap of B's main page and of A's indicator.
//
//   nice node bench/interface/memoria.bench.mjs <ondix-viewer> <ondix-service-double> [minutes=60]
//
// A line per minute as it is sampled, then a summary: each column at the start (minute 1), at
// half the run and at the end, and its slope in MB per minute (least squares from minute 2 on:
// the first minute is the pages' own start). The last line is the whole table as JSON.
// To tell what grows, ONDIX_MEMORIA_SEM=<list> turns parts of the pages off once the session runs:
// `estatisticas` (B's page gets empty statistics: no meter, no path), `relogio` (the indicator's
// clock stops). ONDIX_MEMORIA_SEM_DEVTOOLS=1 disconnects from both browsers once the session runs
// (no DOM counts or JS heap then), as a person's session runs without DevTools. Use a Release
// build of the program; nice the run on a shared machine.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import { ate } from '../../tests/interface/comum.mjs';
import {
  chamarEAceitar, encerrarProgramas, iniciarPrograma as iniciar, iniciarServico, iniciarXvfb, ticks,
} from '../../tests/interface/programas.mjs';

const [programa, duble, minutosArg] = process.argv.slice(2);
// Ended early: the programs, their browsers and X servers go with it (the exit handler of programas.mjs).
for (const sinal of ['SIGINT', 'SIGTERM']) process.on(sinal, () => process.exit(1));
if (!programa || !duble) {
  console.error('uso: memoria.bench.mjs <ondix-viewer> <ondix-service-double> [minutos=60]');
  process.exit(2);
}
const MINUTOS = Number(minutosArg ?? 60);
const SEM_DEVTOOLS = process.env.ONDIX_MEMORIA_SEM_DEVTOOLS === '1';
const LARGURA = 1280;
const ALTURA = 800;

// Every process, once: parent, command line and RSS (kB).
function processos() {
  const todos = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      const pai = Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]);
      // Chromium's children rewrite their command line into one string: read it as text.
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8').replaceAll('\0', ' ');
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${d}/status`, 'utf8'))?.[1] ?? 0);
      todos.set(Number(d), { pid: Number(d), pai, cmd, rss });
    } catch {
      // gone meanwhile
    }
  }
  return todos;
}

function descendentes(todos, pid) {
  const out = [];
  const fila = [pid];
  while (fila.length) {
    const p = fila.pop();
    for (const x of todos.values()) {
      if (x.pai === p) {
        out.push(x);
        fila.push(x.pid);
      }
    }
  }
  return out;
}

const arg = (cmd, nome) => new RegExp(`(?:^| )--${nome}=(\\S+)`).exec(cmd)?.[1];

// The browser's main process: the Chromium child of the program with no --type (a later launch
// that hands its window over and ends has none either, but no children).
function navegadorDe(todos, pidPrograma) {
  return descendentes(todos, pidPrograma).find((x) => /^\S*chromium /.test(x.cmd) && !arg(x.cmd, 'type')
    && [...todos.values()].some((y) => y.pai === x.pid));
}

// The processes of one side, each under a column name: the program, its browser, and the browser's
// children by type; renderers by the page `renderers` maps their pid to.
function amostraDoLado(todos, lado, pidPrograma, renderers) {
  const out = {};
  const por = (nome, kb) => {
    let n = nome;
    for (let i = 2; n in out; i++) n = `${nome}#${i}`;
    out[n] = kb;
  };
  por(`${lado}:programa`, todos.get(pidPrograma)?.rss ?? 0);
  const nav = navegadorDe(todos, pidPrograma);
  if (!nav) return out;
  por(`${lado}:navegador`, nav.rss);
  for (const x of descendentes(todos, nav.pid)) {
    const tipo = arg(x.cmd, 'type');
    if (tipo === 'zygote' || !tipo) continue;
    if (tipo === 'renderer') por(`${lado}:renderer:${renderers.get(x.pid) ?? `pid${x.pid}`}`, x.rss);
    else if (tipo === 'utility') por(`${lado}:utility:${(arg(x.cmd, 'utility-sub-type') ?? '?').replace(/\.mojom\./, '.')}`, x.rss);
    else por(`${lado}:${tipo}`, x.rss);
  }
  return out;
}

// Which renderer hosts `pagina`: the page spins for half a second and the renderer whose CPU time
// grew most is its own.
async function rendererDe(pidPrograma, pagina) {
  const todos = processos();
  const nav = navegadorDe(todos, pidPrograma);
  const rs = descendentes(todos, nav.pid).filter((x) => arg(x.cmd, 'type') === 'renderer').map((x) => x.pid);
  const antes = new Map(rs.map((p) => [p, ticks(p)]));
  await pagina.evaluate(() => {
    const t = performance.now();
    while (performance.now() - t < 500) {
      // spinning
    }
  });
  let melhor = 0;
  let mais = -1;
  for (const p of rs) {
    const d = ticks(p) - antes.get(p);
    if (d > mais) {
      mais = d;
      melhor = p;
    }
  }
  return melhor;
}

// A change on A's screen every second: the root window's colour steps through 60 shades (xsetroot).
function relogioNaTela(display) {
  let i = 0;
  const t = setInterval(() => {
    i += 1;
    const cor = `#${(0x204060 + (i % 60) * 0x010101).toString(16).padStart(6, '0')}`;
    try {
      execFileSync('xsetroot', ['-solid', cor], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    } catch {
      // the display went away at the end
    }
  }, 1000);
  return () => clearInterval(t);
}

async function contadores(sessao) {
  if (!sessao) return {};
  try {
    const dom = await sessao.send('Memory.getDOMCounters');
    const heap = await sessao.send('Runtime.getHeapUsage');
    return { nos: dom.nodes, heapMB: +(heap.usedSize / 1048576).toFixed(1) };
  } catch {
    return {};
  }
}

const { porta } = await iniciarServico({ binario: duble, erros: 'ignore' });
const telaA = await iniciarXvfb({ largura: LARGURA, altura: ALTURA });
const [a, b] = await Promise.all(['memoria-a', 'memoria-b'].map((perfil, i) => iniciar({
  perfil, porta, binario: programa, prefixo: 'ondix-memoria', registro: false, espera: 90000, chromiumProprio: [],
  ...(i === 0 ? { display: telaA } : {}),
})));
await chamarEAceitar(a, b);
await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
await b.pagina.waitForFunction(() => document.querySelector('.sessao-video')?.videoWidth > 0, null, { timeout: 90000 });
const indicador = await ate(() => a.contexto.pages().find((p) => p.url().includes('indicador.html')), 90000, 'o indicador de A');
await indicador.locator('.indicador-tempo:not([hidden])').waitFor({ timeout: 90000 });
const pararRelogio = relogioNaTela(telaA);
const sem = (process.env.ONDIX_MEMORIA_SEM ?? '').split(',').filter(Boolean);
if (sem.includes('estatisticas')) {
  await b.pagina.evaluate(() => {
    for (const c of [RTCPeerConnection, RTCRtpReceiver]) c.prototype.getStats = async () => new Map();
  });
}
if (sem.includes('relogio')) await indicador.evaluate(() => clearInterval(window.oxIndicador.relogio));

const renderersA = new Map([[await rendererDe(a.processo.pid, a.pagina), 'principal'], [await rendererDe(a.processo.pid, indicador), 'indicador']]);
const renderersB = new Map([[await rendererDe(b.processo.pid, b.pagina), 'sessao']]);
let cdpB = await b.contexto.newCDPSession(b.pagina);
let cdpInd = await a.contexto.newCDPSession(indicador);
if (SEM_DEVTOOLS) {
  await Promise.all([a.navegador.close(), b.navegador.close()]);
  cdpB = null;
  cdpInd = null;
}

const linhas = [];
const colunas = [];
const inicio = Date.now();
const mb = (kb) => +(kb / 1024).toFixed(1);
for (let minuto = 1; minuto <= MINUTOS; minuto++) {
  await new Promise((r) => setTimeout(r, inicio + minuto * 60000 - Date.now()));
  const todos = processos();
  const linha = { minuto, ...amostraDoLado(todos, 'A', a.processo.pid, renderersA), ...amostraDoLado(todos, 'B', b.processo.pid, renderersB) };
  for (const k of Object.keys(linha)) if (k !== 'minuto') linha[k] = mb(linha[k]);
  const s = await contadores(cdpB);
  const ind = await contadores(cdpInd);
  if (s.nos !== undefined) Object.assign(linha, { 'B:sessao:nos': s.nos, 'B:sessao:heapMB': s.heapMB });
  if (ind.nos !== undefined) Object.assign(linha, { 'A:indicador:nos': ind.nos, 'A:indicador:heapMB': ind.heapMB });
  for (const k of Object.keys(linha)) {
    if (!colunas.includes(k)) {
      colunas.push(k);
      if (minuto > 1) console.log(`# minuto ${minuto}: novo processo ou medida ${k}`);
    }
  }
  linhas.push(linha);
  console.log(colunas.map((k) => `${k}=${linha[k] ?? '-'}`).join(' '));
}
pararRelogio();

// Least-squares slope of a column per minute, from minute 2 on.
function inclinacao(k) {
  const pts = linhas.filter((l) => l.minuto >= 2 && typeof l[k] === 'number').map((l) => [l.minuto, l[k]]);
  if (pts.length < 2) return null;
  const mx = pts.reduce((s, p) => s + p[0], 0) / pts.length;
  const my = pts.reduce((s, p) => s + p[1], 0) / pts.length;
  const num = pts.reduce((s, p) => s + (p[0] - mx) * (p[1] - my), 0);
  const den = pts.reduce((s, p) => s + (p[0] - mx) ** 2, 0);
  return +(num / den).toFixed(3);
}
const meio = linhas[Math.floor((linhas.length - 1) / 2)];
const ultima = linhas[linhas.length - 1];
console.log(`\nresumo (${MINUTOS} min, MB; nós e heap de DevTools; inclinação por minuto a partir do minuto 2)`);
console.log(`${'coluna'.padEnd(48)} ${'min 1'.padStart(8)} ${`min ${meio.minuto}`.padStart(8)} ${`min ${ultima.minuto}`.padStart(8)} ${'/min'.padStart(8)}`);
for (const k of colunas.filter((c) => c !== 'minuto')) {
  console.log(`${k.padEnd(48)} ${String(linhas[0][k] ?? '-').padStart(8)} ${String(meio[k] ?? '-').padStart(8)} `
    + `${String(ultima[k] ?? '-').padStart(8)} ${String(inclinacao(k) ?? '-').padStart(8)}`);
}
console.log(JSON.stringify({ minutos: MINUTOS, semDevtools: SEM_DEVTOOLS, sem, cargaMedia: loadavg().map((x) => +x.toFixed(2)), linhas }));
try {
  await encerrarProgramas([a, b], SEM_DEVTOOLS ? [] : [a.navegador, b.navegador]);
} catch {
  // A browser's last children may still be writing to its profile as it is removed.
  for (const i of [a, b]) rmSync(i.pasta, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
process.exit(0);
