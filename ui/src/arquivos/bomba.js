// The controlling side's "file" channel ends in this page, not in the program: `FilePump` moves
// its bytes between the channel and the program's file controller, one pump per channel.
//
// Inbound, every binary message is queued and handed over in batches (`ox_arquivo_blocos`, each
// message prefixed by its u32 LE length, at most 4 MiB a call, strictly in arrival order).
// Outbound, on a wake-up (`ox:arquivo-pronto` for this session, the channel opening, release) the
// pump pulls records (`ox_arquivo_puxar`: u8 kind, u32 LE length, payload) and sends kind 0 on
// "file" and kind 1, UTF-8 JSON, through the connection's control sender; it pauses while the
// channel buffers more than 1 MiB and resumes at 256 KiB.
//
// Both ways the receiving end reports on "file" what it has taken, and the sending end keeps what
// it has sent and not yet seen reported under a window (`JANELA`, the program's own window): the
// channel's buffered amount does not see the transport's send buffer behind it, and a sender that
// fills that buffer stalls the channel and everything queued behind it on "control". A report is
// a message of exactly 7 bytes: the count of bytes of blocks (messages of 8 bytes or more) taken
// from the channel since it opened, unsigned little-endian. A peer that never reports (an older
// program) is paced by the buffered amount alone, as before; one that does not know the reports
// takes them for malformed blocks and ignores them.
//
// Delivery to the program is not allowed to fail silently: a failed batch is tried again a few
// times with growing waits. A batch that still cannot be delivered, and a message that finds the
// inbound queue full, are lost; for each transfer they carried the pump queues an empty block
// numbered past any real one, so that the program sees a gap in that transfer — which it already
// ends as an I/O failure, keeping the partial file for a resume and telling the partner — instead
// of waiting for its idle check. The page has no way to slow a data channel's sender, so the
// queue's bound is kept by losing whole transfers this way, never by growing.
//
// The program's interface is injected (`ipc`: core.js's `emShell`, `invokeBinario` and `listen`),
// so that the pump runs with a fake one in tests.

export const ALTA = 1024 * 1024;
export const BAIXA = 256 * 1024;
export const PUXAR_MAX = 512 * 1024;
export const LOTE_MAX = 4 * 1024 * 1024;
export const ESPERA_BUFFER_MS = 200;
// The program's kFileWindow and kFileReportEvery (core/arquivos/file_window.h).
export const JANELA = 256 * 1024;
export const RELATO_CADA = 64 * 1024;
export const RELATO_BYTES = 7;
// Waits before each new try of a failed batch (ms); after the last, the batch is lost.
export const ESPERAS_REENVIO = [100, 400, 1500];
// Bytes of received messages waiting for the program, beyond which a message is lost. The host
// sends as fast as the channel goes, and a slow program (a debug build, a busy disk) can fall tens
// of MiB behind on a sound transfer: the bound only stops a flood.
export const FILA_MAX = 256 * 1024 * 1024;
// The empty block that marks a transfer's lost data: its number is never a real block's.
export const BLOCO_PERDA = 0xffffffff;
// Transfers waiting for their loss block. A session has a handful of transfers at a time; the ids
// come from the partner, and a partner that keeps the queue full and sends tiny messages under
// ever new ids must not grow this set or the batches. A transfer lost beyond the bound gets no
// loss block and ends at the program's idle check instead.
export const MARCAS_MAX = 4096;

const REGISTRO_BLOCO = 0;
const REGISTRO_CONTROLE = 1;

// The report of `tomados` bytes taken.
export function relato(tomados) {
  const b = new Uint8Array(RELATO_BYTES);
  let v = tomados;
  for (let i = 0; i < RELATO_BYTES; i++) {
    b[i] = v % 256;
    v = Math.floor(v / 256);
  }
  return b;
}

// The count a report carries; null for any other message.
export function lerRelato(msg) {
  if (msg.byteLength !== RELATO_BYTES) return null;
  const u = new Uint8Array(msg.buffer ?? msg, msg.byteOffset ?? 0, RELATO_BYTES);
  let v = 0;
  for (let i = RELATO_BYTES - 1; i >= 0; i--) v = v * 256 + u[i];
  return v;
}

// The sending end's window. Open until the first report: the partner may never send one.
export class JanelaDeEnvio {
  constructor(janela = JANELA) {
    this.janela = janela;
    this.enviados = 0;
    this.tomados = 0;
    this.relatando = false;
  }

  enviado(bytes) {
    if (bytes >= 8) this.enviados += bytes;
  }

  // A count beyond what was sent or below an earlier report is refused (false) and changes
  // nothing: a lying partner can stall its own transfer, never widen the window.
  relatado(tomados) {
    if (!Number.isSafeInteger(tomados) || tomados > this.enviados || tomados < this.tomados) return false;
    this.tomados = tomados;
    this.relatando = true;
    return true;
  }

  // Bytes that may still be sent before the next report.
  livre() {
    return this.relatando ? this.janela - (this.enviados - this.tomados) : Infinity;
  }
}

function esperar(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// The transfer a file block belongs to: its first four bytes, u32 LE; none for a short message.
function transferenciaDe(msg) {
  if (msg.byteLength < 8) return null;
  return new DataView(msg.buffer ?? msg, msg.byteOffset ?? 0, 4).getUint32(0, true);
}

function blocoDePerda(id) {
  const b = new ArrayBuffer(8);
  const v = new DataView(b);
  v.setUint32(0, id, true);
  v.setUint32(4, BLOCO_PERDA, true);
  return b;
}

export class FilePump {
  constructor(canal, sessionId, enviarControl, ipc) {
    this.canal = canal;
    this.sessionId = sessionId;
    this.enviarControl = enviarControl;
    this.ipc = ipc;
    this.liberado = false;
    this.fechado = false;
    this.fila = [];
    this.bytesNaFila = 0;
    this.descarregando = false;
    this.bombeando = false;
    this.deNovo = false;
    this.desfazer = null;
    this.emShell = false;
    this.perdidas = new Set();
    this.texto = new TextDecoder('utf-8', { fatal: false });
    this.janela = new JanelaDeEnvio();
    this.tomados = 0;
    this.relatados = 0;
    this.aoRelato = null;
    canal.binaryType = 'arraybuffer';
    canal.bufferedAmountLowThreshold = BAIXA;
    canal.addEventListener('message', (e) => {
      if (typeof e.data !== 'string') this.chegou(e.data);
    });
    canal.addEventListener('open', () => this.bombear());
    Promise.resolve(ipc.emShell()).then((dentro) => {
      if (!dentro || this.fechado) return;
      this.emShell = true;
      // Kept at once, so that a close while the subscription is still being made undoes it; a
      // wake-up sent before it was in place is made up by one pass once it is.
      const fim = ipc.listen('ox:arquivo-pronto', (payload) => {
        if (payload?.sessionId === this.sessionId) this.bombear();
      });
      this.desfazer = fim;
      return fim.pronto.then(() => this.bombear());
    }).catch(() => {});
  }

  liberar() {
    this.liberado = true;
    this.bombear();
  }

  fechar() {
    this.fechado = true;
    this.fila = [];
    this.bytesNaFila = 0;
    this.desfazer?.();
    this.desfazer = null;
  }

  // Every message of the channel: a report, or a block that is counted (also one the pump drops:
  // the partner counts it as sent) and handed on.
  chegou(dados) {
    if (this.fechado) return;
    const n = dados.byteLength;
    if (n < 8) {
      const v = lerRelato(dados);
      if (v !== null && this.janela.relatado(v)) this.aoRelato?.();
      return;
    }
    this.tomados += n;
    if (this.tomados - this.relatados >= RELATO_CADA) {
      this.relatados = this.tomados;
      try {
        this.canal.send(relato(this.tomados));
      } catch {
        // The channel is closing: nothing more comes.
      }
    }
    this.receber(dados);
  }

  receber(dados) {
    if (!this.liberado || this.fechado) return;
    const msg = dados instanceof ArrayBuffer ? dados : dados.buffer;
    if (this.bytesNaFila + msg.byteLength > FILA_MAX) {
      this.perder([msg]);
    } else {
      this.fila.push(msg);
      this.bytesNaFila += msg.byteLength;
    }
    if (!this.descarregando) this.descarregar();
  }

  // The transfers of lost messages wait for their loss block, which goes ahead of every later
  // batch until one is delivered.
  perder(mensagens) {
    const novas = [];
    for (const m of mensagens) {
      const id = transferenciaDe(m);
      if (id === null || this.perdidas.has(id) || this.perdidas.size >= MARCAS_MAX) continue;
      this.perdidas.add(id);
      novas.push(id);
    }
    if (novas.length > 0) console.warn('arquivo: blocos não entregues ao programa; transferências', novas.slice(0, 8), novas.length);
  }

  async descarregar() {
    this.descarregando = true;
    try {
      // Loss blocks alone are tried once per run: a later message or loss starts another.
      let soMarcas = false;
      while ((this.fila.length > 0 || (this.perdidas.size > 0 && !soMarcas)) && !this.fechado) {
        const marcas = [...this.perdidas];
        const lote = marcas.map(blocoDePerda);
        let total = lote.length * 12;
        let n = 0;
        while (n < this.fila.length && (n === 0 || total + this.fila[n].byteLength + 4 <= LOTE_MAX)) {
          total += this.fila[n].byteLength + 4;
          n += 1;
        }
        const mensagens = this.fila.splice(0, n);
        for (const m of mensagens) this.bytesNaFila -= m.byteLength;
        soMarcas = n === 0;
        lote.push(...mensagens);
        const corpo = new Uint8Array(total);
        const v = new DataView(corpo.buffer);
        let p = 0;
        for (const m of lote) {
          v.setUint32(p, m.byteLength, true);
          corpo.set(new Uint8Array(m), p + 4);
          p += 4 + m.byteLength;
        }
        const r = await this.entregar(corpo);
        if (r === 'entregue' || r === 'sem_sessao') {
          for (const id of marcas) this.perdidas.delete(id);
        } else if (!this.fechado) {
          this.perder(mensagens);
        }
      }
    } finally {
      this.descarregando = false;
    }
  }

  // One batch to the program, tried again after each wait: "entregue", "perdido", or
  // "sem_sessao" when the program says the session is gone (final: nothing there takes it).
  async entregar(corpo) {
    for (let tentativa = 0; ; tentativa++) {
      try {
        await this.ipc.invokeBinario('ox_arquivo_blocos', corpo, { 'x-ox-sessao': this.sessionId });
        return 'entregue';
      } catch (e) {
        if (e?.codigo === 'sem_sessao') return 'sem_sessao';
        if (this.fechado || tentativa >= ESPERAS_REENVIO.length) return 'perdido';
        await esperar(ESPERAS_REENVIO[tentativa]);
      }
    }
  }

  aberto() {
    return !this.fechado && this.canal.readyState === 'open';
  }

  bombear() {
    if (!this.liberado || this.fechado || !this.emShell) return;
    if (this.bombeando) {
      this.deNovo = true;
      return;
    }
    this.bombeando = true;
    this.laco().catch(() => {}).finally(() => {
      this.bombeando = false;
    });
  }

  async laco() {
    do {
      this.deNovo = false;
      while (this.aberto()) {
        if (this.canal.bufferedAmount > ALTA) {
          await this.esperarBufferBaixo();
          continue;
        }
        const livre = this.janela.livre();
        if (livre <= 0) {
          await this.esperarRelato();
          continue;
        }
        let resposta;
        try {
          // The program stops after the record that reaches `max`: at most one block past the
          // window.
          const max = Math.min(PUXAR_MAX, livre);
          resposta = await this.ipc.invokeBinario('ox_arquivo_puxar', { sessionId: this.sessionId, max });
        } catch {
          return;
        }
        if (!(resposta instanceof ArrayBuffer) || resposta.byteLength === 0) break;
        if (!this.despachar(resposta)) return;
      }
    } while (this.deNovo && this.aberto());
  }

  despachar(resposta) {
    const v = new DataView(resposta);
    let p = 0;
    try {
      while (resposta.byteLength - p >= 5) {
        const tipo = v.getUint8(p);
        const n = v.getUint32(p + 1, true);
        if (p + 5 + n > resposta.byteLength) break;
        const carga = new Uint8Array(resposta, p + 5, n);
        if (tipo === REGISTRO_BLOCO) {
          this.canal.send(carga);
          this.janela.enviado(n);
        } else if (tipo === REGISTRO_CONTROLE) this.enviarControl(this.texto.decode(carga));
        p += 5 + n;
      }
    } catch {
      return false;
    }
    return true;
  }

  // A report, the channel's end, or the same bound as the low mark's wait.
  esperarRelato() {
    return new Promise((resolve) => {
      const fim = () => {
        clearTimeout(timer);
        this.aoRelato = null;
        this.canal.removeEventListener('close', fim);
        resolve();
      };
      const timer = setTimeout(fim, ESPERA_BUFFER_MS);
      this.aoRelato = fim;
      this.canal.addEventListener('close', fim);
    });
  }

  esperarBufferBaixo() {
    return new Promise((resolve) => {
      const fim = () => {
        clearTimeout(timer);
        this.canal.removeEventListener('bufferedamountlow', fim);
        this.canal.removeEventListener('close', fim);
        resolve();
      };
      const timer = setTimeout(fim, ESPERA_BUFFER_MS);
      this.canal.addEventListener('bufferedamountlow', fim);
      this.canal.addEventListener('close', fim);
    });
  }
}
