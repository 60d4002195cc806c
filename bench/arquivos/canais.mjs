// The two bare "file" channels the file benchmarks compare with, each ending in a page of the
// same Chromium:
// - `medirHost`: host_channel_sender (the host's peer connection as the program builds it) sends
//   `bytes` of block payload on "file" as 16,392-byte messages with the host file service's flow
//   control, the receiving page reporting what it has taken as the viewer's file pump does
//   (ui/src/arquivos/bomba.js);
// - `medirAncora`: the anchor, a second page of the same Chromium, sends the same messages under
//   the same flow control (pause above 1 MiB buffered, resume at the 256 KiB low mark) on a peer
//   connection with the host's three channels.
// The clock runs in the receiving page from the one-byte message that starts the sender to the
// last byte. With `sondas`, the receiving page sends {"type":"fs.roots"} on "control" every
// `sondas` ms while the file moves (and as many before it, on an idle channel) and times each
// reply: the sender answers every one at once.
//
// With ONDIX_BENCH_TRACO=<file> in the environment, host_channel_sender writes its packet-timing
// trace to <file> and `medirHost` writes the receiving page's to <file>.pagina.json, on the same
// wall clock (microseconds): when each probe left and each reply arrived, when each block arrived
// (by the number the sender puts in its first bytes), and how late each 20 ms timer of the probe
// loop ran (the page's event loop). bench/arquivos/traco.mjs puts the two together.
// ONDIX_BENCH_RELATO=<bytes>: the receiving page of `medirHost` reports at that grain instead of
// the page's own (to measure others, with host_channel_sender's ONDIX_BENCH_JANELA).
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { createInterface } from 'node:readline';
import { RELATO_BYTES, RELATO_CADA } from '../../ui/src/arquivos/bomba.js';
import { adotar, ticks } from '../../tests/interface/programas.mjs';

// Block framing of the "file" channel: 8-byte header, at most 16,384 bytes of payload.
export const CARGA_MAX = 16384;
export const CABECALHO = 8;
export const bytesNoCanal = (bytes) => bytes + Math.ceil(bytes / CARGA_MAX) * CABECALHO;
export const mbits = (bytes, ms) => +((bytes * 8) / (ms / 1000) / 1e6).toFixed(1);
export const carga = () => +loadavg()[0].toFixed(2);
const ESPERA = 30 * 60 * 1000;

// CPU used since now by each named process tree, as a function that reports % of one core.
export function cpuDesde(processos) {
  const t0 = Date.now();
  const antes = Object.fromEntries(Object.entries(processos).map(([k, pid]) => [k, ticks(pid)]));
  return () => {
    const seg = (Date.now() - t0) / 1000;
    return Object.fromEntries(Object.entries(processos).map(([k, pid]) => [k, Math.round((((ticks(pid) - antes[k]) / 100) / seg) * 100)]));
  };
}

export function percentis(valores) {
  if (!valores.length) return null;
  const v = [...valores].sort((a, b) => a - b);
  const p = (q) => +v[Math.min(v.length - 1, Math.floor(q * v.length))].toFixed(1);
  return { n: v.length, p50: p(0.5), p95: p(0.95), max: +v[v.length - 1].toFixed(1) };
}

// Installed in the receiving page: counts the bytes of `canal` ("file"), probes "control", and
// samples the selected candidate pair's round trip as Chromium sees it.
function instalarRecepcao() {
  window.nu = {
    bytes: 0, t1: null, rtt: [], rttParado: [], ice: [], pendentes: [], sondas: 0,
    // The trace, when asked for: wall-clock microseconds.
    traco: null,
    agora: () => (performance.timeOrigin + performance.now()) * 1000,
    receber(c, total, relatar) {
      c.binaryType = 'arraybuffer';
      let relatados = 0;
      this.fim = new Promise((resolve) => {
        c.addEventListener('message', (ev) => {
          this.bytes += ev.data.byteLength;
          if (this.traco && ev.data.byteLength >= 8) {
            const d = new DataView(ev.data);
            this.traco.blocos.push([d.getUint32(0, true) + d.getUint32(4, true) * 2 ** 32, this.agora()]);
          }
          if (relatar && this.bytes - relatados >= relatar.cada) {
            relatados = this.bytes;
            const b = new Uint8Array(relatar.tamanho);
            for (let i = 0, v = this.bytes; i < b.length; i++, v = Math.floor(v / 256)) b[i] = v % 256;
            c.send(b);
          }
          if (this.bytes >= total && this.t1 === null) {
            this.t1 = performance.now();
            resolve();
          }
        });
      });
      this.canal = c;
    },
    ouvirControl(c) {
      this.control = c;
      c.addEventListener('message', (ev) => {
        if (typeof ev.data !== 'string' || !ev.data.includes('fs.roots.result')) return;
        const t0 = this.pendentes.shift();
        if (this.traco) this.traco.respostas.push(this.agora());
        if (t0 !== undefined) (this.parado ? this.rttParado : this.rtt).push(performance.now() - t0);
      });
    },
    async sondar(cadaMs, ate) {
      while (!(await ate())) {
        if (this.control?.readyState === 'open') {
          this.pendentes.push(performance.now());
          if (this.traco) this.traco.sondas.push([this.agora(), this.parado]);
          this.control.send('{"type":"fs.roots"}');
        }
        // The statistics cost the receiving page: read every tenth probe.
        if (this.sondas++ % 10 === 0) {
          const s = await this.pc.getStats();
          s.forEach((r) => {
            if (r.type === 'candidate-pair' && r.nominated && r.currentRoundTripTime !== undefined) this.ice.push(r.currentRoundTripTime * 1000);
          });
        }
        const antes = performance.now();
        await new Promise((r) => setTimeout(r, cadaMs));
        if (this.traco) this.traco.atrasos.push(performance.now() - antes - cadaMs);
      }
    },
  };
}

// Probes on an idle channel, then starts the sender and probes until the last byte.
async function correr(pagina, sondas, tracar = false) {
  return pagina.evaluate(async ([cada, tracar]) => {
    const nu = window.nu;
    if (tracar) nu.traco = { sondas: [], respostas: [], blocos: [], atrasos: [] };
    if (cada) {
      nu.parado = true;
      let n = 0;
      await nu.sondar(cada, () => n++ >= 20);
      await new Promise((r) => setTimeout(r, 200));
      nu.parado = false;
    }
    const t0 = performance.now();
    nu.canal.send(new Uint8Array(1));
    if (cada) await nu.sondar(cada, () => nu.t1 !== null);
    await nu.fim;
    return { ms: nu.t1 - t0, rtt: nu.rtt, rttParado: nu.rttParado, ice: nu.ice, traco: nu.traco };
  }, [sondas ?? 0, tracar]);
}

function resumo(bytes, r, cpuPct, extra = {}) {
  return {
    mbits: mbits(bytes, r.ms),
    ms: Math.round(r.ms),
    ...extra,
    ...(r.rtt.length ? { controlRttMs: percentis(r.rtt), controlRttParadoMs: percentis(r.rttParado), iceRttMs: percentis(r.ice) } : {}),
    cpuPct,
    carga: carga(),
  };
}

// host_channel_sender → a page of `navegador` (whose main process is `pidNavegador`, for the CPU
// figures). `prefixo`: argv before the sender (taskset).
export async function medirHost(navegador, emissor, bytes, { sondas, prefixo = [], pidNavegador } = {}) {
  const contexto = await navegador.newContext();
  const pagina = await contexto.newPage();
  pagina.setDefaultTimeout(ESPERA);
  const argv = [...prefixo, emissor, String(bytes)];
  const proc = adotar(spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] }));
  const linhas = createInterface({ input: proc.stdout });
  const esperando = [];
  const recebidas = [];
  const candidatos = [];
  let paginaPronta = false;
  linhas.on('line', (l) => {
    let m;
    try {
      m = JSON.parse(l);
    } catch {
      return;
    }
    if (m.candidato) {
      if (paginaPronta) pagina.evaluate((c) => window.nu.pc.addIceCandidate(c), m.candidato).catch(() => {});
      else candidatos.push(m.candidato);
      return;
    }
    if (m.erro) console.error('host_channel_sender:', m.erro);
    recebidas.push(m);
    for (const e of esperando.splice(0)) e();
  });
  const mensagem = async (chave) => {
    for (;;) {
      const m = recebidas.find((x) => chave in x);
      if (m) return m;
      await new Promise((r) => esperando.push(r));
    }
  };
  try {
    const { oferta } = await mensagem('oferta');
    await pagina.evaluate(instalarRecepcao);
    const resposta = await pagina.evaluate(async ([sdp, total, relatar]) => {
      const nu = window.nu;
      const pc = new RTCPeerConnection();
      nu.pc = pc;
      pc.ondatachannel = (e) => {
        if (e.channel.label === 'file') nu.receber(e.channel, total, relatar);
        if (e.channel.label === 'control') nu.ouvirControl(e.channel);
      };
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') r();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
      });
      return pc.localDescription.sdp;
    }, [oferta, bytesNoCanal(bytes), { cada: Number(process.env.ONDIX_BENCH_RELATO ?? RELATO_CADA), tamanho: RELATO_BYTES }]);
    paginaPronta = true;
    for (const c of candidatos.splice(0)) await pagina.evaluate((x) => window.nu.pc.addIceCandidate(x), c);
    proc.stdin.write(`${JSON.stringify({ resposta })}\n`);
    await mensagem('aberto');
    await pagina.waitForFunction(() => window.nu.canal?.readyState === 'open' && window.nu.control?.readyState === 'open');
    const cpu = cpuDesde({ emissor: proc.pid, navegador: pidNavegador });
    const traco = process.env.ONDIX_BENCH_TRACO;
    const r = await correr(pagina, sondas, !!traco);
    const cpuPct = cpu();
    if (traco) writeFileSync(`${traco}.pagina.json`, JSON.stringify(r.traco));
    const enviado = await mensagem('enviado');
    return resumo(bytes, r, cpuPct, { envioMs: Math.round(enviado.enviado * 1000) });
  } finally {
    proc.stdin.write(`${JSON.stringify({ fim: true })}\n`);
    await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    await contexto.close();
  }
}

// The anchor: a page of `navegador` sends to another one.
export async function medirAncora(navegador, bytes, { sondas, pidNavegador } = {}) {
  const [ca, cb] = [await navegador.newContext(), await navegador.newContext()];
  const [emissor, receptor] = [await ca.newPage(), await cb.newPage()];
  for (const p of [emissor, receptor]) p.setDefaultTimeout(ESPERA);
  try {
    const oferta = await emissor.evaluate(async ([bytesCarga, carga, cabecalho]) => {
      const pc = new RTCPeerConnection();
      const control = pc.createDataChannel('control', { ordered: true });
      pc.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 });
      const file = pc.createDataChannel('file', { ordered: true });
      file.binaryType = 'arraybuffer';
      file.bufferedAmountLowThreshold = 262144;
      control.onmessage = (e) => {
        if (e.data === '{"type":"fs.roots"}') control.send('{"type":"fs.roots.result","roots":[]}');
      };
      const mensagens = Math.ceil(bytesCarga / carga);
      const bloco = new Uint8Array(carga + cabecalho).fill(0x5a);
      file.onmessage = async () => {
        for (let i = 0; i < mensagens; i++) {
          if (file.bufferedAmount > 1048576) {
            await new Promise((r) => file.addEventListener('bufferedamountlow', r, { once: true }));
          }
          file.send(bloco);
        }
      };
      window.pc = pc;
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') r();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
      });
      return pc.localDescription.sdp;
    }, [bytes, CARGA_MAX, CABECALHO]);
    await receptor.evaluate(instalarRecepcao);
    const resposta = await receptor.evaluate(async ([sdp, total]) => {
      const nu = window.nu;
      const pc = new RTCPeerConnection();
      nu.pc = pc;
      pc.ondatachannel = (e) => {
        if (e.channel.label === 'file') nu.receber(e.channel, total);
        if (e.channel.label === 'control') nu.ouvirControl(e.channel);
      };
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') r();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
      });
      return pc.localDescription.sdp;
    }, [oferta, bytesNoCanal(bytes)]);
    await emissor.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), resposta);
    await receptor.waitForFunction(() => window.nu.canal?.readyState === 'open' && window.nu.control?.readyState === 'open');
    const cpu = cpuDesde({ navegador: pidNavegador });
    const r = await correr(receptor, sondas);
    return resumo(bytes, r, cpu());
  } finally {
    await ca.close();
    await cb.close();
  }
}
