// One recording of the remote picture (with the host's cursor drawn in while the page shows it)
// and the user's microphone: the browser's MediaRecorder makes one chunk a second, and each chunk
// goes to the program as a raw body, strictly one after another, so the program writes them in
// order and never sees a chunk after the finish. A backend that falls more than 32 MiB behind
// stops the recording ("lento") instead of letting the page's memory grow.
//
// `SessionRecorder` is used once: idle -> starting (`iniciar`) -> recording -> stopping (`parar`)
// -> done. Everything runs on the page's event loop. The program is reached only through the
// recording backend given in the options (backend.js).
import { compositorCursor } from './compositor.js';

// Container and codec types, best first. Chromium records Opus (not AAC) in MP4, and the
// program's MP4 rewrite takes Opus in MP4.
export const TIPOS_GRAVACAO = [
  'video/mp4;codecs=avc1,mp4a.40.2',
  'video/mp4;codecs=avc1,opus',
  'video/mp4',
  'video/webm;codecs=h264,opus',
  'video/webm;codecs=vp8,opus',
  'video/webm',
];

export const OPCOES_GRAVADOR = {
  videoBitsPerSecond: 2500000,
  audioBitsPerSecond: 64000,
  // A key frame at least every 2 s, so that a recording cut short (a crash, a full disk) still
  // plays from near its end.
  videoKeyFrameIntervalDuration: 2000,
};
export const BLOCO_MS = 1000;
// Bytes of chunks produced but not yet answered by the program (queued or in flight).
export const PENDENTE_MAX = 32 * 1024 * 1024;

// The first type the platform records, and the file extension the program is told.
export function escolherTipo(suporta) {
  const tipo = TIPOS_GRAVACAO.find((t) => {
    try {
      return suporta(t);
    } catch {
      return false;
    }
  }) ?? null;
  return { tipo, extensao: tipo?.startsWith('video/mp4') ? 'mp4' : 'webm' };
}

const dois = (n) => String(n).padStart(2, '0');

// The local start time as the program names files by it: "2026-03-03 09h05".
export function dataHoraGravacao(d) {
  return `${String(d.getFullYear()).padStart(4, '0')}-${dois(d.getMonth() + 1)}-${dois(d.getDate())} ${dois(d.getHours())}h${dois(d.getMinutes())}`;
}

// The code of a failed recording command: the error body's `codigo`, else "outro".
export function codigoErroGravacao(e) {
  return typeof e?.codigo === 'string' ? e.codigo : 'outro';
}

function pararFluxo(fluxo) {
  for (const tr of fluxo?.getTracks?.() ?? []) tr.stop();
}

export class SessionRecorder {
  // o: {backend, sessionId, parceiroId, video (the remote video track), cursor (overlay function
  // or none), avisar(bool), aoParando(), aoFalhar(codigo, nome or null)}.
  constructor(o) {
    this.o = o;
    this.recorder = null;
    this.mic = null;
    this.comCursor = null;
    this.id = null;
    this.fila = [];
    this.pendente = 0;
    this.enviando = Promise.resolve();
    this.falha = null;
    this.bloqueado = false;
    this.terminou = null;
    this.parando = null;
    this.aoFimVideo = null;
  }

  get ativo() {
    return this.recorder !== null;
  }

  get erro() {
    return this.falha;
  }

  // Resolves with {semAudio}; throws the error code when nothing could be started.
  async iniciar() {
    if (this.recorder) return { semAudio: !this.mic };
    const backend = this.o.backend;
    let mic = null;
    try {
      await backend.armarMicrofone();
      mic = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } });
    } catch {
      mic = null;
    }
    const { tipo, extensao } = escolherTipo((t) => MediaRecorder.isTypeSupported(t));
    let id;
    try {
      id = await backend.iniciar({
        sessionId: this.o.sessionId, parceiro: this.o.parceiroId, dataHora: dataHoraGravacao(new Date()), extensao,
      });
    } catch (e) {
      pararFluxo(mic);
      throw codigoErroGravacao(e);
    }
    this.mic = mic;
    this.id = id;
    const video = this.o.video;
    try {
      this.comCursor = this.o.cursor ? compositorCursor(video, this.o.cursor) : null;
      const trilhas = [this.comCursor?.trilha ?? video, ...(mic?.getAudioTracks() ?? [])];
      const rec = new MediaRecorder(new MediaStream(trilhas), tipo ? { ...OPCOES_GRAVADOR, mimeType: tipo } : { ...OPCOES_GRAVADOR });
      let parou;
      this.terminou = new Promise((r) => { parou = r; });
      rec.ondataavailable = (e) => this.enfileirar(e.data);
      rec.onerror = () => this.pararPor('outro');
      rec.onstop = () => parou();
      this.aoFimVideo = () => this.pararPor('outro');
      video.addEventListener('ended', this.aoFimVideo, { once: true });
      this.recorder = rec;
      rec.start(BLOCO_MS);
    } catch {
      this.recorder = null;
      this.id = null;
      if (this.aoFimVideo) video.removeEventListener('ended', this.aoFimVideo);
      this.comCursor?.parar();
      this.comCursor = null;
      pararFluxo(this.mic);
      this.mic = null;
      backend.descartar(id).catch(() => {});
      throw 'outro';
    }
    this.o.avisar?.(true);
    return { semAudio: !mic };
  }

  // A chunk from the recorder: queued and sent after every earlier one has been answered.
  enfileirar(bloco) {
    if (!bloco || !(bloco.size > 0) || this.id === null || this.bloqueado) return;
    const id = this.id;
    if (this.pendente + bloco.size > PENDENTE_MAX) {
      this.pararPor('lento', true);
      return;
    }
    this.fila.push(bloco);
    this.pendente += bloco.size;
    this.enviando = this.enviando.then(async () => {
      const b = this.fila.shift();
      try {
        if (this.bloqueado) return;
        const bytes = new Uint8Array(await b.arrayBuffer());
        if (!this.bloqueado) await this.o.backend.bloco(id, bytes);
      } catch (e) {
        this.pararPor(codigoErroGravacao(e), true);
      } finally {
        this.pendente -= b.size;
      }
    });
  }

  // Stops and finishes the file; resolves with the saved file's name or null. Every call during
  // one stop gets the same promise.
  parar() {
    if (this.parando) return this.parando;
    if (!this.recorder || this.id === null) return Promise.resolve(null);
    const rec = this.recorder;
    this.recorder = null;
    this.parando = this.finalizar(rec);
    return this.parando;
  }

  async finalizar(rec) {
    this.o.aoParando?.();
    this.o.avisar?.(false);
    this.o.video.removeEventListener('ended', this.aoFimVideo);
    if (rec.state === 'inactive') {
      await new Promise((r) => setTimeout(r, 0));
    } else {
      try {
        rec.stop();
        await this.terminou;
      } catch {
        // A recorder that cannot stop has nothing more to give.
      }
    }
    // The last chunk is queued by now; the program must have every chunk before the finish.
    let cauda;
    do {
      cauda = this.enviando;
      await cauda;
    } while (cauda !== this.enviando);
    this.comCursor?.parar();
    this.comCursor = null;
    pararFluxo(this.mic);
    this.mic = null;
    const id = this.id;
    this.id = null;
    try {
      return await this.o.backend.finalizar(id);
    } catch (e) {
      this.falha ??= codigoErroGravacao(e);
      return null;
    }
  }

  // Stops because of a failure; with `bloquear`, chunks still queued are not sent (the program
  // finishes what it has). The stop this call begins reports its outcome through `aoFalhar`.
  pararPor(codigo, bloquear = false) {
    const comeca = !this.parando;
    this.falha ??= codigo;
    if (bloquear) this.bloqueado = true;
    if (!this.recorder && !this.parando) return;
    const fim = this.parar();
    if (comeca) fim.then((nome) => this.o.aoFalhar?.(this.falha, nome));
  }
}
