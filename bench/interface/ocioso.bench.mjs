// What a session costs while nothing happens on the controlled screen, through the real programs
// and pages on loopback: two programs (A controlled, B controlling) on one service double, B's
// page showing A's screen, which holds a still, detailed picture. Three windows of the same
// length, one after the other, each after a short settling time:
//
//   parado          nothing moves;
//   cursor-local    A's pointer moves on its own (xdotool, 30 moves a second) while B's pointer
//                   rests over the picture, so B draws the cursor from the host's cursor messages;
//   cursor-video    the same movement with B's pointer off the picture, so the host draws the
//                   cursor into the video (frames are expected here).
//
// Per window, scaled to one minute: the video bytes B received (RTP payload and headers), the
// frames B decoded, the bytes and messages of the "control" channel (where the cursor messages
// travel), and the CPU share (percent of one core) of A's program and of A's X server.
//
//   node bench/interface/ocioso.bench.mjs <ondix-viewer> <ondix-service-double> [seconds=60] [width=1920] [height=1080]
//
// ONDIX_OCIOSO_CPUS=<list> pins A's program (taskset) once it runs; ONDIX_OCIOSO_REGISTRO=<prefix>
// keeps each program's debug log as <prefix>-<profile>.log (the figures then include the logging). Run it on an otherwise idle
// machine, with a Release build of the program; the load average is printed with the result.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { abrirNavegador } from '../../tests/interface/comum.mjs';
import {
  adotar, encerrarProgramas, idDe, iniciarPrograma as iniciar, iniciarServico, iniciarXvfb, ticks,
} from '../../tests/interface/programas.mjs';

const [programa, duble, segundosArg, larguraArg, alturaArg] = process.argv.slice(2);
const SEGUNDOS = Number(segundosArg ?? 60);
const LARGURA = Number(larguraArg ?? 1920);
const ALTURA = Number(alturaArg ?? 1080);
const ACOMODAR_MS = 5000;
const SEM_FREIO = ['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'];

async function iniciarPrograma(perfil, porta, display, navegador) {
  const i = await iniciar({
    perfil,
    porta,
    navegador,
    display,
    binario: programa,
    prefixo: 'ondix-ocioso',
    registro: process.env.ONDIX_OCIOSO_REGISTRO ? 'debug' : false,
    espera: 90000,
  });
  await i.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  return { ...i, id: await idDe(i) };
}

// The X server this process started last, by pid.
function ultimoServidorX() {
  let ultimo = 0;
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      if (s.includes('(Xvfb)') && Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]) === process.pid) ultimo = Math.max(ultimo, Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return ultimo;
}

// A still picture on the root window: a tile of 128 × 128 random pixels in two colours, drawn
// once (detailed enough that a key frame of it is far from empty).
function pintarFundo(display) {
  const w = 128;
  const bytes = [];
  let semente = 12345;
  for (let i = 0; i < (w / 8) * w; i++) {
    semente = (semente * 1664525 + 1013904223) >>> 0;
    bytes.push(`0x${((semente >>> 16) & 255).toString(16).padStart(2, '0')}`);
  }
  const xbm = `#define f_width ${w}\n#define f_height ${w}\nstatic unsigned char f_bits[] = {\n${bytes.join(',')}\n};\n`;
  const arquivo = `/tmp/ondix-ocioso-${process.pid}.xbm`;
  writeFileSync(arquivo, xbm);
  execFileSync('xsetroot', ['-bitmap', arquivo, '-fg', '#2a5599', '-bg', '#e0c890'],
    { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  rmSync(arquivo, { force: true });
}

// A's pointer moving on its own for `segundos`: one xdotool process with the whole path.
function moverPonteiro(display, segundos) {
  const passos = Math.round(segundos * 30);
  const args = [];
  for (let i = 0; i < passos; i++) {
    const ang = (i / 90) * 2 * Math.PI;
    const x = Math.round(LARGURA / 2 + (LARGURA / 4) * Math.cos(ang));
    const y = Math.round(ALTURA / 2 + (ALTURA / 4) * Math.sin(ang));
    args.push('mousemove', String(x), String(y), 'sleep', '0.033');
  }
  return adotar(spawn('xdotool', args, { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' }));
}

async function estatisticas(pagina) {
  return pagina.evaluate(async () => {
    const out = { video: null, control: null };
    for (const pc of window.__pcs ?? []) {
      const r = await pc.getStats();
      r.forEach((x) => {
        if (x.type === 'inbound-rtp' && x.kind === 'video') out.video = x;
        if (x.type === 'data-channel' && x.label === 'control') out.control = x;
      });
    }
    return out;
  });
}

async function janela(nome, a, b, pidX, durante) {
  await b.pagina.waitForTimeout(ACOMODAR_MS);
  const s0 = await estatisticas(b.pagina);
  const t0 = { a: ticks(a.processo.pid), x: ticks(pidX), t: Date.now() };
  const fim = durante?.();
  await b.pagina.waitForTimeout(SEGUNDOS * 1000);
  const s1 = await estatisticas(b.pagina);
  const seg = (Date.now() - t0.t) / 1000;
  if (fim) await fim();
  const porMinuto = (v) => Math.round((v * 60) / seg);
  const d = (k, o) => (s1[o]?.[k] ?? 0) - (s0[o]?.[k] ?? 0);
  return {
    janela: nome,
    segundos: +seg.toFixed(1),
    videoBytesPorMinuto: porMinuto(d('bytesReceived', 'video') + d('headerBytesReceived', 'video')),
    videoQuadrosPorMinuto: porMinuto(d('framesDecoded', 'video')),
    controlBytesPorMinuto: porMinuto(d('bytesReceived', 'control')),
    controlMensagensPorMinuto: porMinuto(d('messagesReceived', 'control')),
    cpuHostPct: +((((ticks(a.processo.pid) - t0.a) / 100) / seg) * 100).toFixed(2),
    cpuServidorXPct: +((((ticks(pidX) - t0.x) / 100) / seg) * 100).toFixed(2),
  };
}

const { porta } = await iniciarServico({ binario: duble, erros: 'ignore' });
const telaA = await iniciarXvfb({ largura: LARGURA, altura: ALTURA });
const pidX = ultimoServidorX();
pintarFundo(telaA);
const nav = await abrirNavegador(SEM_FREIO);
const navB = await abrirNavegador(SEM_FREIO);
const a = await iniciarPrograma('ocioso-a', porta, telaA, nav);
const b = await iniciarPrograma('ocioso-b', porta, undefined, navB);
if (process.env.ONDIX_OCIOSO_CPUS) execFileSync('taskset', ['-a', '-p', '-c', process.env.ONDIX_OCIOSO_CPUS, String(a.processo.pid)], { stdio: 'ignore' });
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
}, [LARGURA, ALTURA], { timeout: 90000 });

const resultados = [];
// B's pointer off the picture: over the session's toolbar, which lies above the video.
const foraDaImagem = async () => {
  const barra = await b.pagina.locator('.sessao-barra').boundingBox();
  await b.pagina.mouse.move(barra.x + 4, barra.y + barra.height / 2);
};
await foraDaImagem();
resultados.push(await janela('parado', a, b, pidX));

// B's pointer over the picture and resting: the host leaves the cursor out of the video.
const caixa = await b.pagina.locator('.sessao-video').boundingBox();
await b.pagina.mouse.move(caixa.x + caixa.width / 2, caixa.y + caixa.height / 2);
const mover = () => {
  const p = moverPonteiro(telaA, SEGUNDOS + 1);
  return () => new Promise((r) => {
    if (p.exitCode !== null) r();
    else {
      p.on('exit', r);
      p.kill('SIGTERM');
    }
  });
};
resultados.push(await janela('cursor-local', a, b, pidX, mover));

await foraDaImagem();
resultados.push(await janela('cursor-video', a, b, pidX, mover));

console.log(JSON.stringify({ tamanho: `${LARGURA}x${ALTURA}`, cargaMedia: loadavg().map((x) => +x.toFixed(2)), resultados }));
if (process.env.ONDIX_OCIOSO_REGISTRO) {
  for (const i of [a, b]) writeFileSync(`${process.env.ONDIX_OCIOSO_REGISTRO}-${i.perfil}.log`, i.log());
}
await encerrarProgramas([a, b], [nav, navB]);
process.exit(0);
