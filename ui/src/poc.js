// The streaming test page: the program streams H.264 (test pattern or this screen) over a local
// WebRTC connection to this page, which shows it with the decoder's measurements every second.
import { conectar, invoke } from './core.js';

const $ = (id) => document.getElementById(id);
const fonte = $('fonte');
const iniciar = $('iniciar');
const parar = $('parar');
const video = $('video');
const vazio = $('vazio');
const status = $('status');
const medidas = $('medidas');

const TEXTOS = {
  parado: '● Parado',
  conectando: '◌ Conectando',
  conectado: '● Recebendo vídeo',
  erro: '✕ Erro',
};

let pc = null;
let timer = null;
let encoder = null;
let anterior = null;
let ultimas = {};

function definirStatus(estado, detalhe) {
  status.dataset.estado = estado;
  status.textContent = detalhe ? `${TEXTOS[estado]}: ${detalhe}` : TEXTOS[estado];
}

function mostrarMedidas(linhas) {
  const itens = [];
  for (const [rotulo, valor] of Object.entries(linhas)) {
    const dt = document.createElement('dt');
    dt.textContent = rotulo;
    const dd = document.createElement('dd');
    dd.textContent = String(valor);
    itens.push(dt, dd);
  }
  medidas.replaceChildren(...itens);
}

async function amostrar() {
  if (!pc) return;
  const relatorio = await pc.getStats();
  let entrada = null;
  let codecs = new Map();
  relatorio.forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') entrada = r;
    if (r.type === 'codec') codecs.set(r.id, r);
  });
  if (!entrada) return;
  const buffer = entrada.jitterBufferEmittedCount
    ? (1000 * entrada.jitterBufferDelay) / entrada.jitterBufferEmittedCount
    : 0;
  const decode = entrada.framesDecoded ? (1000 * entrada.totalDecodeTime) / entrada.framesDecoded : 0;
  const decorrido = anterior ? entrada.timestamp - anterior.tempo : 0;
  const taxa =
    anterior && decorrido > 0 ? ((entrada.bytesReceived - anterior.bytes) * 8) / decorrido : 0;
  if (decorrido > 0 || !anterior) anterior = { tempo: entrada.timestamp, bytes: entrada.bytesReceived };
  const codec = codecs.get(entrada.codecId);
  const enc = encoder ? `${encoder.encoder}${encoder.hardware ? ' (hardware)' : ''}` : '?';
  ultimas = {
    Codec: codec?.mimeType ?? '?',
    Resolução: `${entrada.frameWidth ?? '?'}×${entrada.frameHeight ?? '?'}`,
    FPS: Math.round(entrada.framesPerSecond ?? 0),
    Taxa: `${Math.round(taxa)} kbps`,
    Buffer: `${buffer.toFixed(0)} ms`,
    Decode: `${decode.toFixed(1)} ms`,
    Decoder: entrada.decoderImplementation ?? '?',
    Perdidos: entrada.packetsLost ?? 0,
    'Encoder no host': enc,
    Quadros: entrada.framesDecoded ?? 0,
  };
  mostrarMedidas(ultimas);
}

async function pararTeste() {
  clearInterval(timer);
  timer = null;
  anterior = null;
  if (pc) pc.close();
  pc = null;
  video.srcObject = null;
  vazio.hidden = false;
  await invoke('poc_parar').catch(() => {});
  iniciar.disabled = false;
  fonte.disabled = false;
  parar.disabled = true;
}

// Waits for the end of ICE gathering, at most `ms`.
function coleta(conexao, ms) {
  return new Promise((resolve) => {
    if (conexao.iceGatheringState === 'complete') return resolve();
    const fim = setTimeout(resolve, ms);
    conexao.addEventListener('icegatheringstatechange', () => {
      if (conexao.iceGatheringState === 'complete') {
        clearTimeout(fim);
        resolve();
      }
    });
  });
}

async function iniciarTeste() {
  iniciar.disabled = true;
  fonte.disabled = true;
  definirStatus('conectando');
  try {
    const oferta = await invoke('poc_iniciar', { fonte: fonte.value });
    pc = new RTCPeerConnection();
    const conexao = pc;
    conexao.ontrack = (e) => {
      if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
      if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = 0;
      video.srcObject = e.streams[0] ?? new MediaStream([e.track]);
      vazio.hidden = true;
    };
    conexao.onconnectionstatechange = () => {
      if (conexao !== pc) return;
      if (conexao.connectionState === 'connected') definirStatus('conectado');
      if (conexao.connectionState === 'failed') definirStatus('erro', 'conexão falhou');
    };
    await conexao.setRemoteDescription(oferta);
    await conexao.setLocalDescription(await conexao.createAnswer());
    await coleta(conexao, 3000);
    const local = conexao.localDescription;
    if (!local) throw 'sem resposta local';
    encoder = await invoke('poc_resposta', { resposta: { type: local.type, sdp: local.sdp } });
    parar.disabled = false;
    timer = setInterval(amostrar, 1000);
  } catch (e) {
    await pararTeste();
    definirStatus('erro', typeof e === 'string' ? e : (e?.message ?? String(e)));
  }
}

iniciar.addEventListener('click', iniciarTeste);
parar.addEventListener('click', async () => {
  await pararTeste();
  definirStatus('parado');
});

async function automatico() {
  if (!(await conectar())) return;
  let escolhida = null;
  try {
    escolhida = await invoke('poc_auto');
  } catch {
    return;
  }
  if (!escolhida) return;
  fonte.value = escolhida;
  await iniciarTeste();
  setTimeout(async () => {
    await amostrar();
    await invoke('poc_relatorio', {
      medidas: {
        ...ultimas,
        estado: status.textContent,
        videoLargura: video.videoWidth,
        videoAltura: video.videoHeight,
      },
    }).catch(() => {});
  }, 8000);
}

automatico();
