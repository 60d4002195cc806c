// The controlling side's end of the peer connection: answers the host's offer, relays ICE both
// ways, reports the connection state, hands the picture to whoever shows it, and relays the
// "control" channel — every host message goes to the backend numbered from 0 (the backend runs
// the authentication), every message the backend wants sent goes out on "control".
//
// Input is held back until the backend reports the session authenticated; then the input
// captures get a target that writes to "control" and "pointer", and the host's cursor messages
// stay in the page. A peer that floods "control" faster than the backend takes it, or a backend
// that does not drain what waits for "control" to open, ends the session: both queues are bounded.
//
// Once a second while connected, the connection's statistics become a sample for the quality
// rating and tell whether the media goes direct or through the relay.
//
// The "file" channel goes to a `FilePump` of its own, released with the input.
import { emShell, invokeBinario, listen } from '../core.js';
import { FilePump } from '../arquivos/bomba.js';
import { definirEnvioCursor, tratarMensagemCursor } from './cursor.js';
import { definirDestinoEntrada, injetarTeclaSistema } from './entrada.js';
import { PERFIL_PADRAO, QualityEvaluator, lerPerfilQualidade, mensagemQualidade } from './qualidade.js';

// Host messages handed to the backend and not yet answered, and texts waiting for "control".
export const CONTROL_EM_VOO_MAX = 512;
export const CONTROL_EM_VOO_BYTES_MAX = 8 * 1024 * 1024;
export const FILA_CONTROL_MAX = 256;
// Remote candidates taken per connection: a sound host sends a handful; each one taken costs the
// browser connectivity checks, so a host that sends thousands is cut here (repeats never count).
export const CANDIDATOS_MAX = 64;
const PONTEIRO_BUFFER_MAX = 64;
const MEDIR_A_CADA_MS = 1000;
// How often the page asks whether the browser's transport has opened a channel it announced, and
// how many answers that do not name the channel at all it takes before it sends anyway (a report
// is reused for some 50 ms: the first ones may predate the channel).
export const ABERTURA_A_CADA_MS = 20;
export const ABERTURA_SEM_RELATORIO_MAX = 100;

const numero = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// The candidate pair the media uses: the one the transport names, else the last succeeded pair
// that is nominated or selected.
function parSelecionado(relatorios) {
  let idPar = null;
  let ultimoBom = null;
  const porId = new Map();
  relatorios.forEach((r) => {
    porId.set(r.id, r);
    if (r.type === 'transport' && r.selectedCandidatePairId) idPar = r.selectedCandidatePairId;
    if (r.type === 'candidate-pair' && r.state === 'succeeded' && (r.nominated || r.selected)) ultimoBom = r;
  });
  const nomeado = idPar ? porId.get(idPar) : null;
  return { par: nomeado?.type === 'candidate-pair' ? nomeado : ultimoBom, porId };
}

export function amostraDeRelatorios(relatorios, agora) {
  const { par, porId } = parSelecionado(relatorios);
  if (!par) return null;
  let video = null;
  relatorios.forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') video = r;
  });
  const rtt = numero(par.currentRoundTripTime);
  const jitter = numero(video?.jitter);
  const amostra = {
    t: agora,
    rttMs: rtt === null ? null : rtt * 1000,
    jitterMs: jitter === null ? null : jitter * 1000,
    perdidos: numero(video?.packetsLost) ?? 0,
    recebidos: numero(video?.packetsReceived) ?? 0,
    bytes: numero(video?.bytesReceived) ?? 0,
    quadros: numero(video?.framesDecoded) ?? 0,
    // The receiver asks for a key frame when it cannot decode on: the picture has stopped.
    pedidosChave: (numero(video?.pliCount) ?? 0) + (numero(video?.firCount) ?? 0),
  };
  const largura = numero(video?.frameWidth);
  const altura = numero(video?.frameHeight);
  if (largura !== null) amostra.largura = largura;
  if (altura !== null) amostra.altura = altura;
  const relay = [par.localCandidateId, par.remoteCandidateId].some((id) => porId.get(id)?.candidateType === 'relay');
  return { amostra, caminho: relay ? 'relay' : 'direto' };
}

// The reasons a host may give for an empty list; any other value is read as no reason.
const MOTIVOS_SEM_TELA = new Set(['permission', 'unsupported', 'ended']);

// A host's display list: its displays, and what it may say beside them (both keys optional;
// a host that sends neither is read as before): why an empty list has no picture
// (`unavailable`), and that no input of ours reaches it (`view_only`).
function lerListaMonitores(texto) {
  let m;
  try {
    m = JSON.parse(texto);
  } catch {
    return null;
  }
  if (m?.type !== 'displays.list' || !Array.isArray(m.displays)) return null;
  const monitores = m.displays.filter(
    (d) => typeof d?.id === 'number' && typeof d.width === 'number' && typeof d.height === 'number' && typeof d.primary === 'boolean',
  );
  return {
    monitores,
    motivo: monitores.length === 0 && MOTIVOS_SEM_TELA.has(m.unavailable) ? m.unavailable : null,
    soVisualizacao: monitores.length > 0 && m.view_only === true,
  };
}

const TELA_PADRAO = Object.freeze({ motivo: null, soVisualizacao: false });

// The state the browser's own transport gives the channel in the connection's statistics, or null
// when they do not name it.
async function estadoNoTransporte(pc, canal) {
  const relatorios = await pc.getStats();
  let estado = null;
  relatorios.forEach((r) => {
    if (r.type !== 'data-channel' || r.label !== canal.label) return;
    if (typeof canal.id === 'number' && typeof r.dataChannelIdentifier === 'number' && r.dataChannelIdentifier !== canal.id) return;
    estado = r.state;
  });
  return estado;
}

const esperar = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class ViewerConnection {
  constructor(backend, eventos = {}) {
    this.backend = backend;
    this.eventos = eventos;
    this.pc = null;
    this.sessionId = null;
    this.control = null;
    this.controlAberto = false;
    this.ponteiro = null;
    this.canalArquivo = null;
    this.bomba = null;
    this.autenticado = false;
    this.filaControl = [];
    this.candidatosPendentes = [];
    this.candidatosVistos = new Set();
    this.candidatosDemais = false;
    this.remotaDefinida = false;
    this.conexao = null;
    this.stream = null;
    this.monitores = [];
    this.monitoresRecebidos = false;
    this.telaRemota = TELA_PADRAO;
    this.monitoresEmEspera = null;
    this.perfilQualidade = PERFIL_PADRAO;
    this.avaliador = new QualityEvaluator();
    this.timerStats = null;
    this.seq = 0;
    this.geracao = 0;
    this.emVoo = 0;
    this.bytesEmVoo = 0;
    this.destinoEntrada = {
      enviarControl: (m) => {
        if (this.autenticado && this.controlAberto && this.control?.readyState === 'open') this.control.send(JSON.stringify(m));
      },
      enviarPonteiro: (pacote) => {
        const canal = this.ponteiro;
        if (!this.autenticado || canal?.readyState !== 'open') return true;
        if (canal.bufferedAmount > PONTEIRO_BUFFER_MAX) return false;
        canal.send(pacote);
        return true;
      },
    };
    this.desfazer = [
      backend.on('webrtcOferta', (o) => {
        this.receberOferta(o).catch(() => {
          this.eventos.onEstado?.('failed');
          this.backend.webrtcEstado(o.sessionId, 'failed', null).catch(() => {});
        });
      }),
      backend.on('webrtcCandidato', (c) => {
        if (c.sessionId === this.sessionId) this.adicionarCandidato(c.candidato);
      }),
      backend.on('teclaSistema', (e) => injetarTeclaSistema(e?.code, e?.down)),
      backend.on('controlEnviar', (m) => {
        if (m.sessionId === this.sessionId) this.enviarControl(m.mensagem);
      }),
      backend.on('chamada', (e) => {
        if (e.etapa === 'autenticada' && e.sessionId === this.sessionId) this.liberarEntrada();
      }),
      backend.on('sessao', (e) => {
        if (e.tipo === 'iniciada' && e.papel === 'controller' && e.sessionId === this.sessionId) this.liberarEntrada();
      }),
    ];
  }

  get streamAtual() { return this.stream; }
  get conexaoAtual() { return this.conexao; }
  get monitoresAtuais() { return this.monitores; }
  // The host sent its list, empty when it has no picture to show.
  get monitoresRecebidosAtuais() { return this.monitoresRecebidos; }
  // What the host's last list said beside its displays: `motivo`, `soVisualizacao`.
  get telaRemotaAtual() { return this.telaRemota; }

  async receberOferta(o) {
    this.fecharConexao();
    const sessionId = o.sessionId;
    this.sessionId = sessionId;
    const pc = new RTCPeerConnection({
      iceServers: (o.iceServers ?? []).map((s) => ({ urls: s.urls, username: s.username, credential: s.credential })),
      iceTransportPolicy: o.relayOnly ? 'relay' : 'all',
    });
    this.pc = pc;
    pc.ontrack = (e) => {
      if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
      if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = 0;
      this.stream = e.streams[0] ?? new MediaStream([e.track]);
      this.eventos.onStream?.(this.stream);
    };
    pc.ondatachannel = (e) => {
      if (this.pc !== pc) return;
      const canal = e.channel;
      if (canal.label === 'control') this.prepararControl(canal);
      else if (canal.label === 'pointer') this.ponteiro = canal;
      else if (canal.label === 'file') this.prepararArquivo(canal);
    };
    pc.onicecandidate = (e) => {
      if (this.pc !== pc) return;
      this.backend.webrtcCandidato(sessionId, e.candidate ? e.candidate.toJSON() : null).catch(() => {});
    };
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      const estado = pc.connectionState;
      this.eventos.onEstado?.(estado);
      this.backend.webrtcEstado(sessionId, estado, this.conexao).catch(() => {});
      if (estado === 'connected') {
        this.avaliador.limpar();
        this.pararMedicao();
        this.medirConexao();
        this.timerStats = setInterval(() => this.medirConexao(), MEDIR_A_CADA_MS);
      } else if (estado === 'failed' || estado === 'closed') {
        this.pararMedicao();
      }
    };
    await pc.setRemoteDescription(o.oferta);
    this.remotaDefinida = true;
    for (const c of this.candidatosPendentes.splice(0)) await pc.addIceCandidate(c ?? undefined).catch(() => {});
    await pc.setLocalDescription(await pc.createAnswer());
    if (!pc.localDescription) throw new Error('sem descrição local');
    await this.backend.webrtcResposta(sessionId, { type: 'answer', sdp: pc.localDescription.sdp });
  }

  adicionarCandidato(candidato) {
    const chave = candidato ? JSON.stringify([candidato.candidate, candidato.sdpMid ?? null, candidato.sdpMLineIndex ?? null]) : '';
    if (this.candidatosVistos.has(chave)) return;
    if (this.candidatosVistos.size >= CANDIDATOS_MAX) {
      if (!this.candidatosDemais) console.warn('candidatos ICE do parceiro acima do limite; os demais são descartados');
      this.candidatosDemais = true;
      return;
    }
    this.candidatosVistos.add(chave);
    if (!this.pc || !this.remotaDefinida) {
      this.candidatosPendentes.push(candidato);
      return;
    }
    this.pc.addIceCandidate(candidato ?? undefined).catch(() => {});
  }

  prepararControl(canal) {
    this.control = canal;
    this.seq = 0;
    const sessionId = this.sessionId;
    // The host opens "control"; the page sends on it only once the browser's transport has opened
    // it too (see enviarControl).
    this.controlAberto = false;
    canal.onopen = () => {
      this.confirmarAbertura(canal).catch(() => {});
    };
    canal.onmessage = (e) => {
      if (this.control !== canal || typeof e.data !== 'string') return;
      // The browser hands on what arrives only on a channel its transport has opened.
      this.abrirControl(canal);
      if (this.autenticado && tratarMensagemCursor(e.data)) return;
      if (this.emVoo >= CONTROL_EM_VOO_MAX || this.bytesEmVoo + e.data.length > CONTROL_EM_VOO_BYTES_MAX) {
        this.inundacao(sessionId);
        return;
      }
      const tamanho = e.data.length;
      this.emVoo += 1;
      this.bytesEmVoo += tamanho;
      const geracao = this.geracao;
      const pronto = () => {
        if (this.geracao !== geracao) return;
        this.emVoo -= 1;
        this.bytesEmVoo -= tamanho;
      };
      this.backend.controlRecebido(sessionId, e.data, this.seq).then(pronto, pronto);
      this.seq += 1;
      // Until the backend reports the host authenticated, nothing the host says is applied here:
      // a list that arrives meanwhile waits (the newest one only) and is applied with the
      // authentication; a list sent before it ends the session in the backend instead.
      const lista = lerListaMonitores(e.data);
      if (lista && this.autenticado) this.aplicarMonitores(lista);
      else if (lista) this.monitoresEmEspera = lista;
    };
  }

  // Chromium announces a channel the host opened — the "datachannel" event, then "open", readyState
  // "open" — while its own transport may still be opening it: it opens it on another thread, told
  // only after the page was. A text sent in between is dropped there without a word, and the host,
  // whose first message from this side it was, waits for it until its authentication bound. The
  // connection's statistics are read on that thread: once they say "open", what is sent goes out.
  async confirmarAbertura(canal) {
    const pc = this.pc;
    let semRelatorio = 0;
    while (this.control === canal && !this.controlAberto && this.pc === pc && pc) {
      const estado = await estadoNoTransporte(pc, canal);
      if (this.control !== canal || this.pc !== pc) return;
      if (estado === 'open') break;
      // Statistics that never name the channel cannot tell more than its event did.
      if (estado === null && ++semRelatorio >= ABERTURA_SEM_RELATORIO_MAX) break;
      if (estado !== null && estado !== 'connecting') return;
      await esperar(ABERTURA_A_CADA_MS);
    }
    this.abrirControl(canal);
  }

  abrirControl(canal) {
    if (this.control !== canal || this.controlAberto) return;
    this.controlAberto = true;
    for (const texto of this.filaControl.splice(0)) canal.send(texto);
  }

  aplicarMonitores({ monitores, motivo, soVisualizacao }) {
    this.monitores = monitores;
    this.monitoresRecebidos = true;
    this.telaRemota = { motivo, soVisualizacao };
    this.eventos.onMonitores?.(monitores, this.telaRemota);
  }

  prepararArquivo(canal) {
    this.bomba?.fechar();
    this.canalArquivo = canal;
    this.bomba = new FilePump(canal, this.sessionId, (texto) => this.enviarControl(texto), { emShell, invokeBinario, listen });
    if (this.autenticado) this.bomba.liberar();
  }

  // What comes before the browser's transport has opened "control" (see confirmarAbertura) waits,
  // and goes with the opening, in order.
  enviarControl(texto) {
    if (this.controlAberto && this.control?.readyState === 'open') this.control.send(texto);
    else if (this.filaControl.length >= FILA_CONTROL_MAX) this.inundacao(this.sessionId);
    else this.filaControl.push(texto);
  }

  // More waits than a sound session ever has: the connection goes and the backend ends the session.
  inundacao(sessionId) {
    if (!sessionId || sessionId !== this.sessionId) return;
    console.warn('sessão encerrada: mensagens de controle acima do limite');
    this.fecharConexao();
    this.eventos.onEstado?.('failed');
    this.backend.webrtcEstado(sessionId, 'failed', null).catch(() => {});
    this.backend.encerrarSessao(sessionId).catch(() => this.backend.cancelarChamada().catch(() => {}));
  }

  async medirConexao() {
    const pc = this.pc;
    if (!pc) return;
    let relatorios;
    try {
      relatorios = await pc.getStats();
    } catch {
      return;
    }
    if (this.pc !== pc) return;
    const lido = amostraDeRelatorios(relatorios, performance.now());
    if (!lido) return;
    const r = this.avaliador.adicionar(lido.amostra);
    if (r) this.eventos.onQualidade?.(r);
    if (lido.caminho !== this.conexao) {
      this.conexao = lido.caminho;
      this.eventos.onConexao?.(lido.caminho);
      this.backend.webrtcEstado(this.sessionId, pc.connectionState, lido.caminho).catch(() => {});
    }
  }

  pararMedicao() {
    clearInterval(this.timerStats);
    this.timerStats = null;
  }

  selecionarMonitor(id) {
    if (this.sessionId) this.enviarControl(JSON.stringify({ type: 'display.select', id }));
  }

  avisarGravacao(ativa) {
    if (this.sessionId && this.autenticado) this.enviarControl(JSON.stringify({ type: 'session.recording', active: ativa }));
  }

  definirPerfilQualidade(perfil) {
    this.perfilQualidade = lerPerfilQualidade(perfil);
    if (this.sessionId && this.autenticado) this.enviarControl(mensagemQualidade(this.perfilQualidade));
  }

  liberarEntrada() {
    if (this.autenticado || !this.pc) return;
    this.autenticado = true;
    definirDestinoEntrada(this.destinoEntrada);
    definirEnvioCursor((texto) => this.enviarControl(texto));
    this.bomba?.liberar();
    const lista = this.monitoresEmEspera;
    this.monitoresEmEspera = null;
    if (lista) this.aplicarMonitores(lista);
    // The host starts on its own defaults, which are the default profile's.
    if (this.perfilQualidade !== PERFIL_PADRAO) this.enviarControl(mensagemQualidade(this.perfilQualidade));
  }

  fecharConexao() {
    if (this.autenticado) definirDestinoEntrada(null);
    definirEnvioCursor(null);
    this.geracao = (this.geracao ?? 0) + 1;
    this.emVoo = 0;
    this.bytesEmVoo = 0;
    this.autenticado = false;
    this.pararMedicao();
    this.control = null;
    this.controlAberto = false;
    this.ponteiro = null;
    this.canalArquivo = null;
    this.bomba?.fechar();
    this.bomba = null;
    this.filaControl = [];
    this.candidatosPendentes = [];
    this.candidatosVistos = new Set();
    this.candidatosDemais = false;
    this.remotaDefinida = false;
    this.conexao = null;
    this.stream = null;
    this.monitores = [];
    this.monitoresRecebidos = false;
    this.telaRemota = TELA_PADRAO;
    this.monitoresEmEspera = null;
    this.pc?.close();
    this.pc = null;
    this.sessionId = null;
  }

  encerrar() {
    this.fecharConexao();
  }

  destruir() {
    this.fecharConexao();
    for (const f of this.desfazer) f();
    this.desfazer = [];
  }
}
