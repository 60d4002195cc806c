// A session of two real programs across the emulated link of enlace.sh, for the end-to-end test
// and the benchmark (bench/enlace): A (controlled) runs in namespace A with the service double,
// B (controlling) in namespace B; each program's pages open in a headless browser in its own
// namespace; A's screen is a private X server (reached from any namespace through its socket
// file) on which a browser window shows the content (conteudo.mjs). ondix-enlace carries the
// packets between the namespaces and bridges B's loopback port of the double to A's.
//
// The reference: two plain Chromium pages, the sender in A's browser and the receiver in B's,
// a canvas stream of the same content over an RTCPeerConnection (H.264, capped by maxBitrate).
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { abrirNavegador, ate } from '../interface/comum.mjs';
import {
  adotar, chamarEAceitar, encerrarProgramas, iniciarPrograma, iniciarXvfb,
} from '../interface/programas.mjs';
import { CAIXA, paginaConteudo } from './conteudo.mjs';

export const NS_A = process.env.ONDIX_NS_A;
export const NS_B = process.env.ONDIX_NS_B;

// The links of the measurements (A→B; B→A has the same delay, jitter and loss, no rate limit).
export const ENLACES = {
  P0: {},
  P1: { atrasoMs: 20, taxaKbps: 20000 },
  P2: { atrasoMs: 40, taxaKbps: 5000, perda: 0.005 },
  P3: { atrasoMs: 75, taxaKbps: 2000, perda: 0.02 },
  P4: { atrasoMs: 50, variacaoMs: 15, taxaKbps: 3000, perda: 0.01 },
};

// Executable scripts that run a program inside a namespace (nsenter keeps the pid: the script's
// process becomes the program's).
function emNamespace(pasta, ns, nome, programa) {
  const caminho = join(pasta, `${nome}-${ns}`);
  writeFileSync(caminho, `#!/bin/sh\nexec nsenter --net=/run/netns/${ns} '${programa}' "$@"\n`);
  chmodSync(caminho, 0o755);
  return caminho;
}

// The link emulator with one link's settings; resolves once it carries packets. `amostras` are its
// interval lines ({t, ab, ba}), `parar()` ends it and resolves with its totals.
export async function iniciarEnlace({ binario, enlace, bufferMs = 80, portaPonte, relatorioMs = 100 }) {
  const args = ['--ns-a', `/run/netns/${NS_A}`, '--ns-b', `/run/netns/${NS_B}`, '--relatorio-ms', String(relatorioMs),
    '--buffer-ms', String(bufferMs)];
  if (enlace.taxaKbps) args.push('--taxa-kbps', String(enlace.taxaKbps));
  if (enlace.atrasoMs) args.push('--atraso-ms', String(enlace.atrasoMs));
  if (enlace.variacaoMs) args.push('--variacao-ms', String(enlace.variacaoMs));
  if (enlace.perda) args.push('--perda', String(enlace.perda));
  if (portaPonte) args.push('--ponte-tcp', String(portaPonte));
  const p = adotar(spawn(binario, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
  let erros = '';
  p.stderr.on('data', (d) => (erros += d));
  const amostras = [];
  let total = null;
  let pronto;
  const prontoP = new Promise((r, rej) => {
    pronto = r;
    p.on('exit', (c) => rej(new Error(`ondix-enlace terminou (${c}): ${erros}`)));
  });
  createInterface({ input: p.stdout }).on('line', (l) => {
    if (l === 'pronto') pronto();
    else if (l.startsWith('{')) {
      const o = JSON.parse(l);
      if (o.total) total = o.total;
      else amostras.push(o);
    }
  });
  await prontoP;
  const fim = new Promise((r) => p.on('exit', r));
  return {
    amostras,
    erros: () => erros,
    async parar() {
      p.kill('SIGTERM');
      await fim;
      return total;
    },
  };
}

// What the link saw A→B between two wall-clock instants (ms): offered Mbit/s, lost and dropped
// packets, delivered Mbit/s.
export function trafego(enlace, inicio, fim) {
  const s = enlace.amostras.filter((a) => a.t > inicio && a.t <= fim);
  const soma = (k) => s.reduce((x, a) => x + a.ab[k], 0);
  const seg = Math.max(0.001, (fim - inicio) / 1000);
  return {
    ofertadoMbps: +((soma('bytes') * 8) / seg / 1e6).toFixed(2),
    entregueMbps: +((soma('bytes_entregues') * 8) / seg / 1e6).toFixed(2),
    descartados: soma('descartados'),
    perdidos: soma('perdidos'),
    pacotes: soma('pacotes'),
  };
}

// The service double in A's namespace; B reaches the same port on its own loopback through the
// emulator's bridge.
function iniciarServicoEmA(duble) {
  return new Promise((resolve, reject) => {
    const s = adotar(spawn('nsenter', [`--net=/run/netns/${NS_A}`, duble, '--port', '0'],
      { stdio: ['ignore', 'pipe', 'ignore'] }));
    let saida = '';
    s.stdout.on('data', (d) => {
      saida += d;
      const m = saida.match(/^PORT=(\d+)/m);
      if (m) resolve(Number(m[1]));
    });
    s.on('exit', () => reject(new Error('o serviço terminou')));
  });
}

// Collects the peer connections a page makes from now on into window.__pcs.
export async function guardarConexoes(pagina) {
  await pagina.evaluate(() => {
    if (window.__pcs) return;
    const Original = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = class extends Original {
      constructor(...x) {
        super(...x);
        window.__pcs.push(this);
      }
    };
  });
}

const SEM_FREIO = ['--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows'];

// Everything of one link's run up to a session showing A's screen in B's page.
//   programa, duble, emulador   the binaries
//   enlace                      a link's settings (ENLACES)
//   largura, altura             A's screen
//   registro                    the programs' log level (false: none)
//   registroGst                 one GStreamer registry file for every program started (a fresh
//                               cache folder would have each one scan the plugins first)
export async function iniciarSessao({ programa, duble, emulador, enlace, largura = 1280, altura = 800, registro = 'info',
  bufferMs = 80, espera = 90000, registroGst = process.env.GST_REGISTRY }) {
  const pasta = mkdtempSync(join(tmpdir(), 'ondix-enlace-'));
  const abertos = { programas: [], navegadores: [] };
  try {
    return await montarSessao({ programa, duble, emulador, enlace, largura, altura, registro, bufferMs, espera, registroGst,
      pasta, abertos });
  } catch (e) {
    // What the programs said is most often the only account of why a session did not start.
    for (const i of abertos.programas) e.message += `\n-- registro de ${i.perfil}:\n${i.log().slice(-3000)}`;
    await encerrarProgramas(abertos.programas, abertos.navegadores);
    rmSync(pasta, { recursive: true, force: true });
    throw e;
  }
}

async function montarSessao({ programa, duble, emulador, enlace, largura, altura, registro, bufferMs, espera, registroGst,
  pasta, abertos }) {
  const porta = await iniciarServicoEmA(duble);
  const link = await iniciarEnlace({ binario: emulador, enlace, bufferMs, portaPonte: porta });
  const telaA = await iniciarXvfb({ largura, altura });
  const telaB = await iniciarXvfb();
  const navA = await abrirNavegador(SEM_FREIO, { executablePath: emNamespace(pasta, NS_A, 'chromium', '/usr/bin/chromium') });
  abertos.navegadores.push(navA);
  const navB = await abrirNavegador(SEM_FREIO, { executablePath: emNamespace(pasta, NS_B, 'chromium', '/usr/bin/chromium') });
  abertos.navegadores.push(navB);
  // The content: a window (no bars) over A's whole screen, its page drawn by the browser.
  const navTela = await abrirNavegador([...SEM_FREIO, '--kiosk', '--window-position=0,0', `--window-size=${largura},${altura}`],
    { headless: false, env: { ...process.env, DISPLAY: telaA } });
  abertos.navegadores.push(navTela);
  const tela = await (await navTela.newContext({ viewport: null })).newPage();
  await tela.setContent(paginaConteudo());
  const cdp = await tela.context().newCDPSession(tela);
  const { windowId } = await cdp.send('Browser.getWindowForTarget');
  const a = await iniciarPrograma({
    perfil: 'enlace-a', porta, navegador: navA, display: telaA, binario: emNamespace(pasta, NS_A, 'programa', programa),
    prefixo: 'ondix-enlace', registro, espera, ambiente: registroGst ? { GST_REGISTRY: registroGst } : {},
  });
  abertos.programas.push(a);
  const b = await iniciarPrograma({
    perfil: 'enlace-b', porta, navegador: navB, display: telaB, binario: emNamespace(pasta, NS_B, 'programa', programa),
    prefixo: 'ondix-enlace', registro, espera, ambiente: registroGst ? { GST_REGISTRY: registroGst } : {},
  });
  abertos.programas.push(b);
  await guardarConexoes(b.pagina);
  await chamarEAceitar(a, b);
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: espera });
  await b.pagina.waitForFunction(([w, h]) => {
    const v = document.querySelector('.sessao-video');
    return v && v.videoWidth === w && v.videoHeight === h;
  }, [largura, altura], { timeout: espera });
  return {
    a, b, link, tela, telaA, navA, navB, largura, altura,
    // The content window over the whole screen, or only over its box in the top-left corner (the
    // rest is the root window).
    async janela(cheia) {
      const bounds = cheia ? { left: 0, top: 0, width: largura, height: altura }
        : { left: 0, top: 0, width: CAIXA.largura, height: CAIXA.altura };
      await cdp.send('Browser.setWindowBounds', { windowId, bounds });
    },
    async encerrar() {
      const total = await link.parar();
      await encerrarProgramas([a, b], [navA, navB, navTela]);
      rmSync(pasta, { recursive: true, force: true });
      return total;
    },
  };
}

// The reference across the same link: a sender page in A's browser streaming a canvas of the
// content (captureStream) to a receiver page in B's browser, H.264 with `maxKbps` as its cap.
// The offer and answer pass through this process; candidates are gathered in full first.
export async function iniciarReferencia({ navA, navB, largura, altura, maxKbps = 12000 }) {
  const envia = await (await navA.newContext()).newPage();
  const recebe = await (await navB.newContext({ viewport: { width: largura, height: altura } })).newPage();
  await envia.setContent(paginaConteudo({ canvas: true, largura, altura }));
  await recebe.setContent('<!doctype html><body style="margin:0"><video id="v" autoplay muted playsinline '
    + `style="width:${largura}px;height:${altura}px"></video></body>`);
  const oferta = await envia.evaluate(async (maxBps) => {
    const pc = new RTCPeerConnection();
    window.__pcs = [pc];
    const fluxo = window.canvasConteudo.captureStream(30);
    const tr = pc.addTransceiver(fluxo.getVideoTracks()[0], { direction: 'sendonly' });
    const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => /h264|rtx/i.test(c.mimeType));
    tr.setCodecPreferences(h264);
    const p = tr.sender.getParameters();
    p.encodings = p.encodings?.length ? p.encodings : [{}];
    p.encodings[0].maxBitrate = maxBps;
    await pc.setLocalDescription();
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') r();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
    });
    window.__sender = tr.sender;
    window.__maxBps = maxBps;
    return pc.localDescription.toJSON();
  }, maxKbps * 1000);
  const resposta = await recebe.evaluate(async (o) => {
    const pc = new RTCPeerConnection();
    window.__pcs = [pc];
    pc.ontrack = (e) => {
      document.getElementById('v').srcObject = new MediaStream([e.track]);
    };
    await pc.setRemoteDescription(o);
    await pc.setLocalDescription();
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') r();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
    });
    return pc.localDescription.toJSON();
  }, oferta);
  await envia.evaluate(async (r) => {
    await window.__pcs[0].setRemoteDescription(r);
    // The cap again once negotiated: parameters set before the answer may be reset by it.
    const p = window.__sender.getParameters();
    if (p.encodings?.[0]) {
      p.encodings[0].maxBitrate = window.__maxBps;
      await window.__sender.setParameters(p).catch(() => {});
    }
  }, resposta);
  await recebe.waitForFunction(() => document.getElementById('v').videoWidth > 0, null, { timeout: 60000 });
  // The codec the pages agreed on (H.264 unless this Chromium cannot encode it).
  const codec = await recebe.evaluate(async () => {
    const r = await window.__pcs[0].getStats();
    let id;
    r.forEach((x) => {
      if (x.type === 'inbound-rtp' && x.kind === 'video') id = x.codecId;
    });
    return r.get(id)?.mimeType ?? null;
  });
  return {
    envia, recebe, codec,
    async encerrar() {
      await envia.context().close();
      await recebe.context().close();
    },
  };
}

// Waits with a bound until `cond` holds (re-exported for the test and the benchmark).
export { ate };
