// Capture-to-display latency of a real session on loopback, end to end, one run per size:
// two programs (A controlled, B controlling) on one service double; on A's X display a browser
// window fills the screen and, 30 times a second, draws a marker that encodes the wall-clock time
// of the drawing (milliseconds) and a frame counter. B's page takes each decoded video frame with
// requestVideoFrameCallback, copies the marker's area to a canvas, reads the bits back and
// subtracts the drawing time from the frame's presentation time. Both clocks are the same
// machine's wall clock (performance.timeOrigin + performance.now()).
//
//   node bench/interface/latencia.bench.mjs <ondix-viewer> <ondix-service-double> <leitor_marcador_x11>
//        [seconds=60] [sizes=1920x1080,3840x2160] [piso_latencia]
//
// The marker's own way to the screen (the browser on A compositing its page into the X server)
// is not the product's: leitor_marcador_x11 reads the marker straight from A's X server during
// the same window, and its median is reported beside the end-to-end figures.
//
// The floor: with piso_latencia given, each size first times the stages no program can skip
// (capture, conversion, encoding, pinned like the host) and adds B's own decode time per frame
// from this run and one 60 Hz refresh; the ratios p50/floor and p95/floor are reported with it.
//
// ONDIX_LATENCIA_CPUS=marcador:0-1,host:2-5,visualizador:6-7 pins each group with taskset once
// everything runs: "marcador" is A's X server and the marker's browser, "host" program A,
// "visualizador" program B, B's X server and B's browser (node and the service double stay
// unpinned). The machine's load average is printed with every result.
//
// Reports per size: p50/p95/max latency, frames shown / frames drawn, B's decode and jitter-buffer
// time per frame and the round trip, and the CPU share (percent of one core) of A's program (the
// host), B's program and B's browser (the viewer). Run it on an otherwise idle machine, with a
// Release build of the program. ONDIX_LATENCIA_QUADRO=<prefix> keeps one decoded frame per size as
// <prefix>-<width>.png, to check where the marker landed.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { abrirNavegador } from '../../tests/interface/comum.mjs';
import {
  adotar, encerrarProgramas, idDe, iniciarPrograma as iniciar, iniciarServico, iniciarXvfb, pidDoNavegador, ticks,
} from '../../tests/interface/programas.mjs';

const [programa, duble, leitor, segundosArg, tamanhosArg, piso] = process.argv.slice(2);
const SEGUNDOS = Number(segundosArg ?? 60);
const TAMANHOS = (tamanhosArg ?? '1920x1080,3840x2160').split(',').map((t) => t.split('x').map(Number));
const CPUS = Object.fromEntries((process.env.ONDIX_LATENCIA_CPUS ?? '').split(',').filter(Boolean)
  .map((g) => g.split(':')));

// Every process of the tree under `pid` (threads included) onto `cpus`; children started later
// inherit it.
function fixar(pid, cpus) {
  if (!cpus || !pid) return;
  const filhos = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      const pai = Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]);
      if (!filhos.has(pai)) filhos.set(pai, []);
      filhos.get(pai).push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  const fila = [pid];
  while (fila.length) {
    const p = fila.pop();
    try {
      execFileSync('taskset', ['-a', '-p', '-c', cpus, String(p)], { stdio: 'ignore' });
    } catch {
      // gone meanwhile
    }
    fila.push(...(filhos.get(p) ?? []));
  }
}

// The stages' floor at one size, pinned like the host; null without piso_latencia.
function medirPiso(largura, altura) {
  if (!piso) return null;
  const argv = [piso, String(largura), String(altura)];
  const saida = CPUS.host ? execFileSync('taskset', ['-c', CPUS.host, ...argv]) : execFileSync(argv[0], argv.slice(1));
  return JSON.parse(String(saida).trim().split('\n').pop());
}

// The browsers must not slow the pages down when they have no focus.
const SEM_FREIO = ['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'];

// No debug log: the measurement is of the program as people run it. With
// ONDIX_LATENCIA_REGISTRO=<prefix> each program's info log is kept as <prefix>-<profile>-<width>.log.
async function iniciarPrograma(perfil, porta, display, navegador) {
  const i = await iniciar({
    perfil,
    porta,
    navegador,
    display,
    binario: programa,
    prefixo: 'ondix-latencia',
    registro: process.env.ONDIX_LATENCIA_REGISTRO ? 'info' : false,
    espera: 90000,
  });
  await i.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  return { ...i, id: await idDe(i) };
}

// Marker geometry on A's screen, in A's pixels: two rows of 24 cells; row 1 the drawing time in
// ms (low 24 bits), row 2 a 16-bit frame counter and an 8-bit check of the other five bytes.
const CELULA = 24;
const X0 = 16;
const Y0 = 16;
const BITS = 24;

function paginaMarcador() {
  return `<!doctype html><html><body style="margin:0;background:#777;overflow:hidden"><canvas id="c"></canvas><script>
  const c = document.getElementById('c');
  c.width = innerWidth; c.height = innerHeight;
  const g = c.getContext('2d', { alpha: false });
  g.fillStyle = '#777'; g.fillRect(0, 0, c.width, c.height);
  let ultimo = 0, n = 0;
  window.desenhados = 0;
  const linha = (valor, y) => { for (let i = 0; i < ${BITS}; i++) { g.fillStyle = (valor >>> (${BITS} - 1 - i)) & 1 ? '#fff' : '#000'; g.fillRect(${X0} + i * ${CELULA}, y, ${CELULA}, ${CELULA}); } };
  const quadro = () => {
    requestAnimationFrame(quadro);
    const agora = performance.timeOrigin + performance.now();
    if (agora - ultimo < 1000 / 30 - 4) return;
    ultimo = agora;
    n = (n + 1) & 0xffff;
    const t = Math.floor(agora) & 0xffffff;
    const soma = ((t >> 16) + ((t >> 8) & 255) + (t & 255) + (n >> 8) + (n & 255)) & 255;
    linha(t, ${Y0});
    linha((n << 8) | soma, ${Y0 + CELULA});
    // Something that moves over the rest of the screen, so the encoder has real work.
    g.fillStyle = 'hsl(' + (n * 7 % 360) + ',60%,50%)';
    g.fillRect((n * 37) % (c.width - 200), 120 + (n * 13) % (c.height - 320), 200, 200);
    window.desenhados += 1;
  };
  requestAnimationFrame(quadro);
  </script></body></html>`;
}

// B's side: every decoded frame's marker, read back. Runs in B's page.
function medirNaPagina([segundos, celula, x0, y0, bits]) {
  return new Promise((resolve) => {
    const v = document.querySelector('.sessao-video');
    const c = document.createElement('canvas');
    c.width = bits * celula;
    c.height = 2 * celula;
    const g = c.getContext('2d', { willReadFrequently: true });
    const lat = [];
    const porQuadro = [];
    const vistos = new Set();
    let quadros = 0;
    let ilegiveis = 0;
    const fim = performance.now() + segundos * 1000;
    const ler = (d, linha) => {
      let valor = 0;
      for (let i = 0; i < bits; i++) {
        const p = ((linha * celula + celula / 2) * c.width + i * celula + celula / 2) * 4;
        valor = valor * 2 + (d[p] + d[p + 1] + d[p + 2] > 382 ? 1 : 0);
      }
      return valor;
    };
    const cada = (agora, meta) => {
      quadros += 1;
      g.drawImage(v, x0, y0, bits * celula, 2 * celula, 0, 0, c.width, c.height);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const t = ler(d, 0);
      const segunda = ler(d, 1);
      const n = segunda >>> 8;
      const soma = ((t >> 16) + ((t >> 8) & 255) + (t & 255) + (n >> 8) + (n & 255)) & 255;
      if (soma !== (segunda & 255)) ilegiveis += 1;
      else if (!vistos.has(n)) {
        vistos.add(n);
        const mostrado = Math.floor(performance.timeOrigin + (meta.expectedDisplayTime ?? agora)) & 0xffffff;
        const l = (mostrado - t + 0x1000000) % 0x1000000;
        lat.push(l);
        porQuadro.push([n, l]);
      }
      if (performance.now() < fim) v.requestVideoFrameCallback(cada);
      else resolve({ lat, porQuadro, quadros, distintos: vistos.size, ilegiveis });
    };
    v.requestVideoFrameCallback(cada);
  });
}

async function estatisticasB(pagina) {
  return pagina.evaluate(async () => {
    // The viewer's peer connection is not global: every one the page made is kept by the wrapper
    // installed before the call.
    const pcs = window.__pcs ?? [];
    const out = [];
    for (const pc of pcs) {
      const r = await pc.getStats();
      r.forEach((x) => {
        if (x.type === 'inbound-rtp' && x.kind === 'video') out.push({ tipo: 'video', ...x });
        if (x.type === 'candidate-pair' && x.state === 'succeeded' && x.nominated) out.push({ tipo: 'par', ...x });
      });
    }
    return out;
  });
}


const pct = (a, q) => {
  const s = [...a].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// The X servers this process started, by pid.
function servidoresX() {
  return new Set(readdirSync('/proc').filter((d) => {
    if (!/^\d+$/.test(d)) return false;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      return s.includes('(Xvfb)') && Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]) === process.pid;
    } catch {
      return false;
    }
  }).map(Number));
}
const novo = (antes, depois) => [...depois].find((p) => !antes.has(p));

async function medir(largura, altura) {
  const pisoMedido = medirPiso(largura, altura);
  const { porta } = await iniciarServico({ binario: duble, erros: 'ignore' });
  const x0 = servidoresX();
  const telaA = await iniciarXvfb({ largura, altura });
  const x1 = servidoresX();
  const telaB = await iniciarXvfb();
  const pidTelaA = novo(x0, x1);
  const pidTelaB = novo(x1, servidoresX());
  const marcaA = `--ondix-latencia-pagina-a=${process.pid}`;
  const nav = await abrirNavegador([...SEM_FREIO, marcaA]);
  const marcaB = `--ondix-latencia-visualizador=${process.pid}`;
  const navB = await abrirNavegador([...SEM_FREIO, marcaB]);
  const pidNavB = pidDoNavegador(marcaB);
  const marcaM = `--ondix-latencia-marcador=${process.pid}`;
  const marcador = await abrirNavegador([...SEM_FREIO, marcaM, '--window-position=0,0', `--window-size=${largura},${altura}`],
    { headless: false, env: { ...process.env, DISPLAY: telaA } });
  const pm = await (await marcador.newContext({ viewport: null })).newPage();
  await pm.setContent(paginaMarcador());
  // Where the page's top-left corner lands on A's screen (the browser's own bars sit above it).
  const origem = await pm.evaluate(() => ({ x: screenX + outerWidth - innerWidth, y: screenY + outerHeight - innerHeight }));

  const a = await iniciarPrograma('latencia-a', porta, telaA, nav);
  const b = await iniciarPrograma('latencia-b', porta, telaB, navB);
  await b.pagina.evaluate(() => {
    const Original = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = class extends Original {
      constructor(...x) {
        super(...x);
        window.__pcs.push(this);
      }
    };
  });
  await b.pagina.locator('#parceiro-id').fill(a.id);
  await b.pagina.keyboard.press('Enter');
  await a.pagina.getByRole('alertdialog').waitFor();
  await a.pagina.getByRole('button', { name: 'Aceitar' }).click();
  await b.pagina.locator('.tela-sessao').waitFor();
  await b.pagina.waitForFunction(([w, hh]) => {
    const v = document.querySelector('.sessao-video');
    return v.videoWidth === w && v.videoHeight === hh;
  }, [largura, altura], { timeout: 90000 });
  for (const pid of [pidTelaA, pidDoNavegador(marcaM), pidDoNavegador(marcaA)]) fixar(pid, CPUS.marcador);
  fixar(a.processo.pid, CPUS.host);
  for (const pid of [pidTelaB, pidNavB, b.processo.pid]) fixar(pid, CPUS.visualizador);
  // Let the bandwidth estimate settle before measuring.
  await b.pagina.waitForTimeout(5000);
  if (process.env.ONDIX_LATENCIA_QUADRO) {
    const url = await b.pagina.evaluate(() => {
      const v = document.querySelector('.sessao-video');
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      c.getContext('2d').drawImage(v, 0, 0);
      return c.toDataURL('image/png');
    });
    writeFileSync(`${process.env.ONDIX_LATENCIA_QUADRO}-${largura}.png`, Buffer.from(url.split(',')[1], 'base64'));
  }

  const hz = 100;
  const antes = { a: ticks(a.processo.pid), b: ticks(b.processo.pid), nav: ticks(pidNavB), t: Date.now() };
  const desenhadosAntes = await pm.evaluate(() => window.desenhados);
  const s0 = await estatisticasB(b.pagina);
  const noX = [];
  const noXPorQuadro = new Map();
  const leitorX = adotar(spawn(leitor, [String(origem.x + X0), String(origem.y + Y0), String(CELULA), String(BITS), String(SEGUNDOS)],
    { env: { ...process.env, DISPLAY: telaA }, stdio: ['ignore', 'pipe', 'inherit'] }));
  let restoX = '';
  leitorX.stdout.on('data', (d) => {
    restoX += d;
    const linhas = restoX.split('\n');
    restoX = linhas.pop();
    for (const l of linhas) {
      const [n, ms] = l.split(' ').map(Number);
      noX.push(ms);
      noXPorQuadro.set(n, ms);
    }
  });
  const fimLeitor = new Promise((r) => leitorX.on('exit', r));
  const r = await b.pagina.evaluate(medirNaPagina, [SEGUNDOS, CELULA, origem.x + X0, origem.y + Y0, BITS]);
  const s1 = await estatisticasB(b.pagina);
  await fimLeitor;
  const desenhados = (await pm.evaluate(() => window.desenhados)) - desenhadosAntes;
  const seg = (Date.now() - antes.t) / 1000;
  const cpu = (pid, t0) => (((ticks(pid) - t0) / hz) / seg) * 100;
  const uso = { host: cpu(a.processo.pid, antes.a), programaB: cpu(b.processo.pid, antes.b), navegadorB: cpu(pidNavB, antes.nav) };

  const v0 = s0.find((x) => x.tipo === 'video');
  const v1 = s1.find((x) => x.tipo === 'video');
  const par = s1.find((x) => x.tipo === 'par');
  const porQuadro = (k) => (v1 && v0 ? ((v1[k] - v0[k]) / Math.max(1, v1.framesDecoded - v0.framesDecoded)) * 1000 : null);
  // The program's own share of each frame: its end-to-end time less the time the same frame took
  // to reach A's X server.
  const nosso = r.porQuadro.filter(([n]) => noXPorQuadro.has(n)).map(([n, l]) => l - noXPorQuadro.get(n));
  const decodificacao = porQuadro('totalDecodeTime');
  const pisoMs = pisoMedido && decodificacao != null
    ? pisoMedido.captura_ms + pisoMedido.conversao_ms + pisoMedido.codificacao_ms + decodificacao + 1000 / 60 : null;
  const razao = (v) => (pisoMs ? +(v / pisoMs).toFixed(2) : null);
  const jb = v1 && v0 ? ((v1.jitterBufferDelay - v0.jitterBufferDelay) / Math.max(1, v1.jitterBufferEmittedCount - v0.jitterBufferEmittedCount)) * 1000 : null;
  const resultado = {
    tamanho: `${largura}x${altura}`,
    amostras: r.lat.length,
    p50: pct(r.lat, 0.5),
    p95: pct(r.lat, 0.95),
    max: Math.max(...r.lat),
    nossoP50: pct(nosso, 0.5),
    nossoP95: pct(nosso, 0.95),
    nossoMax: Math.max(...nosso),
    nossoAmostras: nosso.length,
    piso: pisoMedido ? { ...pisoMedido, decodificacao_ms: decodificacao, atualizacao_ms: 1000 / 60, total_ms: pisoMs } : null,
    nossoP50PorPiso: razao(pct(nosso, 0.5)),
    nossoP95PorPiso: razao(pct(nosso, 0.95)),
    marcadorNoXp50: pct(noX, 0.5),
    marcadorNoXp95: pct(noX, 0.95),
    quadrosNoX: noX.length,
    quadrosDesenhados: desenhados,
    quadrosMostradosDistintos: r.distintos,
    callbacks: r.quadros,
    ilegiveis: r.ilegiveis,
    mostradosPorDesenhados: +(r.distintos / desenhados).toFixed(3),
    decodificacaoMsPorQuadro: decodificacao,
    processamentoMsPorQuadro: porQuadro('totalProcessingDelay'),
    bufferMsPorQuadro: jb,
    rttMs: par?.currentRoundTripTime != null ? par.currentRoundTripTime * 1000 : null,
    quadrosPerdidosB: v1 ? v1.framesDropped - (v0?.framesDropped ?? 0) : null,
    quadrosDecodificadosB: v1 && v0 ? v1.framesDecoded - v0.framesDecoded : null,
    cpuPct: uso,
    cargaMedia: loadavg().map((x) => +x.toFixed(2)),
    cpus: CPUS,
  };
  if (process.env.ONDIX_LATENCIA_REGISTRO) {
    for (const i of [a, b]) writeFileSync(`${process.env.ONDIX_LATENCIA_REGISTRO}-${i.perfil}-${largura}.log`, i.log());
  }
  await encerrarProgramas([a, b], [nav, navB, marcador]);
  return resultado;
}

for (const [w, hh] of TAMANHOS) {
  const r = await medir(w, hh);
  console.log(JSON.stringify(r));
}
process.exit(0);
