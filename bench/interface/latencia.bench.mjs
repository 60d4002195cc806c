// Capture-to-display latency of a real session on loopback, end to end, one run per size:
// two programs (A controlled, B controlling) on one service double; on A's X display a browser
// window fills the screen and, 30 times a second, draws a marker that encodes the wall-clock time
// of the drawing (milliseconds) and a frame counter. B's page takes each decoded video frame with
// requestVideoFrameCallback, copies the marker's area to a canvas, reads the bits back and
// subtracts the drawing time from the frame's presentation time. Both clocks are the same
// machine's wall clock (performance.timeOrigin + performance.now()).
//
//   node bench/interface/latencia.bench.mjs <ondix-viewer> <ondix-service-double> <leitor_marcador_x11> [seconds=60]
//
// The marker's own way to the screen (the browser on A compositing its page into the X server)
// is not the product's: leitor_marcador_x11 reads the marker straight from A's X server during
// the same window, and its median is reported beside the end-to-end figures.
//
// Reports per size: p50/p95/max latency, frames shown / frames drawn, B's decode and jitter-buffer
// time per frame and the round trip, and the CPU share (percent of one core) of A's program (the
// host), B's program and B's browser (the viewer). Run it on an otherwise idle machine, with a
// Release build of the program. ONDIX_LATENCIA_QUADRO=<prefix> keeps one decoded frame per size as
// <prefix>-<width>.png, to check where the marker landed.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { abrirNavegador } from '../../tests/interface/comum.mjs';
import {
  adotar, encerrarProgramas, idDe, iniciarPrograma as iniciar, iniciarServico, iniciarXvfb, pidDoNavegador, ticks,
} from '../../tests/interface/programas.mjs';

const [programa, duble, leitor, segundosArg] = process.argv.slice(2);
const SEGUNDOS = Number(segundosArg ?? 60);

// The browsers must not slow the pages down when they have no focus.
const SEM_FREIO = ['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'];

// No debug log: the measurement is of the program as people run it.
async function iniciarPrograma(perfil, porta, display, navegador) {
  const i = await iniciar({
    perfil, porta, navegador, display, binario: programa, prefixo: 'ondix-latencia', registro: false, espera: 90000,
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
        lat.push((mostrado - t + 0x1000000) % 0x1000000);
      }
      if (performance.now() < fim) v.requestVideoFrameCallback(cada);
      else resolve({ lat, quadros, distintos: vistos.size, ilegiveis });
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

async function medir(largura, altura) {
  const { porta } = await iniciarServico({ binario: duble, erros: 'ignore' });
  const telaA = await iniciarXvfb({ largura, altura });
  const telaB = await iniciarXvfb();
  const nav = await abrirNavegador(SEM_FREIO);
  const marcaB = `--ondix-latencia-visualizador=${process.pid}`;
  const navB = await abrirNavegador([...SEM_FREIO, marcaB]);
  const pidNavB = pidDoNavegador(marcaB);
  const marcador = await abrirNavegador([...SEM_FREIO, '--window-position=0,0', `--window-size=${largura},${altura}`],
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
  const leitorX = adotar(spawn(leitor, [String(origem.x + X0), String(origem.y + Y0), String(CELULA), String(BITS), String(SEGUNDOS)],
    { env: { ...process.env, DISPLAY: telaA }, stdio: ['ignore', 'pipe', 'inherit'] }));
  let restoX = '';
  leitorX.stdout.on('data', (d) => {
    restoX += d;
    const linhas = restoX.split('\n');
    restoX = linhas.pop();
    for (const l of linhas) noX.push(Number(l.split(' ')[1]));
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
  const jb = v1 && v0 ? ((v1.jitterBufferDelay - v0.jitterBufferDelay) / Math.max(1, v1.jitterBufferEmittedCount - v0.jitterBufferEmittedCount)) * 1000 : null;
  const resultado = {
    tamanho: `${largura}x${altura}`,
    amostras: r.lat.length,
    p50: pct(r.lat, 0.5),
    p95: pct(r.lat, 0.95),
    max: Math.max(...r.lat),
    marcadorNoXp50: pct(noX, 0.5),
    marcadorNoXp95: pct(noX, 0.95),
    quadrosNoX: noX.length,
    quadrosDesenhados: desenhados,
    quadrosMostradosDistintos: r.distintos,
    callbacks: r.quadros,
    ilegiveis: r.ilegiveis,
    mostradosPorDesenhados: +(r.distintos / desenhados).toFixed(3),
    decodificacaoMsPorQuadro: porQuadro('totalDecodeTime'),
    processamentoMsPorQuadro: porQuadro('totalProcessingDelay'),
    bufferMsPorQuadro: jb,
    rttMs: par?.currentRoundTripTime != null ? par.currentRoundTripTime * 1000 : null,
    quadrosPerdidosB: v1 ? v1.framesDropped - (v0?.framesDropped ?? 0) : null,
    cpuPct: uso,
  };
  await encerrarProgramas([a, b], [nav, navB, marcador]);
  return resultado;
}

for (const [w, hh] of [[1280, 720], [1920, 1080]]) {
  const r = await medir(w, hh);
  console.log(JSON.stringify(r));
}
process.exit(0);
