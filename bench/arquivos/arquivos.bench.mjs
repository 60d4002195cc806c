// A file from the controlled computer's disk to the controller's disk through the whole path,
// against a bare data channel between the same two kinds of peer, one run each, on loopback.
//
//   node bench/arquivos/arquivos.bench.mjs <ondix-viewer> <ondix-service-double> <host_channel_sender> [bytes=1073741824] [small=1048576,16777216,268435456] [rounds=3]
//
// Whole path ("caminho"): two programs (A controlled, B controlling) on one service double, each
// on its own Xvfb, their main pages in one Chromium (the tests' flags). B fetches a file of random
// bytes from A through its file manager: A's file service reads and sends blocks on "file"; B's
// page receives them, its file pump hands them to B's program in `ox_arquivo_blocos` batches; B's
// program writes and hashes each block, checks the SHA-256 at the end and moves the file into
// place. The clock runs in B's page from the moment the page sends "file.accept" on "control" to
// the moment B's transfers table shows the transfer as done (the program has written and hashed
// the last byte, checked the digest and renamed the file, and told the page). B's file is then
// hashed by this script and compared with A's (outside the clock). A transfer that fails is
// reported with its reason, its time and the bytes that had reached the page.
//
// Bare channel ("canal", measured first and again last as "canalDepois"): host_channel_sender
// builds the host's peer connection as the program does and sends, on "file", as many messages
// of the block size as carry the same payload, with the host file service's flow control; a page
// of the same Chromium answers and counts bytes. The clock runs in that page from the message
// that starts the sender to the last byte. The ratio is the whole path's over the mean of the
// two bare runs (the machine's load drifts).
//
// Between the two, in later transfers of the same session and the same clock start:
// - "pagina": B's page receives the file channel but hands nothing on (the pump never sees the
//   messages); the clock stops at the last byte received by the page;
// - "sem_gravar": the pump hands every block to B's program, renumbered to a transfer that does
//   not exist, so the program reads and parses each batch and writes nothing; the clock stops
//   when the last `ox_arquivo_blocos` call has returned.
// Each of these transfers is cancelled afterwards. The same run also reports, for the whole path,
// the time to the last byte received by the page, the number of `ox_arquivo_blocos` calls and the
// time spent waiting on them; every measurement reports the CPU used meanwhile (% of one core) by
// the sender (A's program or host_channel_sender), B's program and the whole browser (all its
// processes).
//
// Small and middle files ("pequenos"), in the same session before the large one: for each size
// of `small`, `rounds` downloads of its own file, timed in B's page from the click on "Baixar" to
// the row showing "Concluída" (seen by a mutation observer), split at the accept leaving on
// "control" and the last byte reaching the page; and, after the session, the bare channel
// (host_channel_sender) and the anchor (a Chromium page sending to another, canais.mjs) for the
// same bytes, `rounds` times each. The goal compares the median click-to-done time with the bare
// channel's median time for the same bytes.
//
// While the large file moves, B's page probes "control" every 20 ms with {"type":"fs.roots"} (and
// 20 times on the idle session before): the replies are kept from the page's session code and
// timed; p50/p95/max are reported for both.
//
// Payload figures only: Mbit/s = file bytes x 8 / seconds / 1e6. Use Release builds and an
// otherwise idle machine.
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { abrirNavegador } from '../../tests/interface/comum.mjs';
import {
  arquivoAleatorio, chamarEAceitar, encerrarProgramas, hashDe, iniciarPrograma, iniciarServico, pidDoNavegador,
} from '../../tests/interface/programas.mjs';
import { bytesNoCanal, carga, cpuDesde, mbits, medirAncora, medirHost, percentis } from './canais.mjs';

const [programa, duble, emissor, bytesArg, pequenosArg, rodadasArg] = process.argv.slice(2);
if (!programa || !duble || !emissor) {
  console.error('uso: arquivos.bench.mjs <ondix-viewer> <ondix-service-double> <host_channel_sender> [bytes] [pequenos] [rodadas]');
  process.exit(2);
}
// 0: the small files alone.
const BYTES = Number(bytesArg ?? 2 ** 30);
const PEQUENOS = (pequenosArg ?? '1048576,16777216,268435456').split(',').filter(Boolean).map(Number);
const RODADAS = Number(rodadasArg ?? 3);
const MENSAGENS = Math.ceil(BYTES / 16384);
const BYTES_NO_CANAL = bytesNoCanal(BYTES);
const ESPERA = 30 * 60 * 1000;
const NOME = 'grande.bin';
const nomePequeno = (bytes, r) => `pequeno-${bytes}-${r}.bin`;

const mediana = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Installed in B's page before the session: the click on "Baixar", the accept leaving on
// "control" (the large file's clock start), bytes reaching the page on "file", what the pump
// hands to the program, the two cut-off modes, the row's end, and the "control" probes.
function instrumentar() {
  const M = {
    modo: 'caminho', clique: null, aceite: null, bytesCanal: 0, ultimoByte: null, entregue: 0, ultimaEntrega: null, chamadas: 0, esperaMs: 0,
    control: null, pendentes: [], rtt: [], rttParado: [], parado: false, tomados: 0, relatados: 0, relatando: false,
  };
  window.med = M;
  const enviar = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (d) {
    if (this.label === 'control') M.control = this;
    if (M.aceite === null && this.label === 'control' && typeof d === 'string' && d.includes('"file.accept"')) M.aceite = performance.now();
    // The reports of what the page has taken from "file" are sent from here (below), in every
    // mode alike: the pump's own are held back, as in "pagina" it never sees the blocks.
    if (this.label === 'file' && d.byteLength === 7 && !M.relatando) return undefined;
    return enviar.call(this, d);
  };
  // Replies to the probes never reach the session's code.
  const aoReceber = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, 'onmessage');
  Object.defineProperty(RTCDataChannel.prototype, 'onmessage', {
    configurable: true,
    get() { return aoReceber.get.call(this); },
    set(f) {
      if (this.label !== 'control' || typeof f !== 'function') return aoReceber.set.call(this, f);
      const canal = this;
      return aoReceber.set.call(this, (e) => {
        if (M.pendentes.length && typeof e.data === 'string' && e.data.startsWith('{"type":"fs.roots.result"')) {
          (M.parado ? M.rttParado : M.rtt).push(performance.now() - M.pendentes.shift());
          return undefined;
        }
        return f.call(canal, e);
      });
    },
  });
  M.sondar = async (cada, ate) => {
    while (!ate()) {
      if (M.control?.readyState === 'open') {
        M.pendentes.push(performance.now());
        enviar.call(M.control, '{"type":"fs.roots"}');
      }
      await new Promise((r) => setTimeout(r, cada));
    }
  };
  document.addEventListener('click', (e) => {
    if (e.target.closest?.('.arquivos-acao')?.textContent.includes('Baixar')) M.clique = performance.now();
  }, true);
  // The first row of the transfers table ends, once the table has more than `linhas` rows.
  M.fimDaLinha = (linhas) => new Promise((resolve) => {
    const ver = () => {
      const rows = document.querySelectorAll('.arquivos-transf tbody tr');
      const tag = rows[0]?.querySelector('.tag')?.textContent;
      if (rows.length > linhas && (tag === 'Concluída' || tag === 'Falhou')) {
        obs.disconnect();
        resolve({ tag, t: performance.now() });
      }
    };
    const obs = new MutationObserver(ver);
    obs.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    ver();
  });
  const ouvir = RTCDataChannel.prototype.addEventListener;
  RTCDataChannel.prototype.addEventListener = function (tipo, f, ...resto) {
    if (this.label !== 'file' || tipo !== 'message') return ouvir.call(this, tipo, f, ...resto);
    const canal = this;
    return ouvir.call(this, tipo, (e) => {
      if (typeof e.data !== 'string') {
        M.bytesCanal += e.data.byteLength;
        M.ultimoByte = performance.now();
        // The host holds at its send window until the page reports: the pump's reports, counted
        // here (ui/src/arquivos/bomba.js).
        if (e.data.byteLength >= 8) {
          M.tomados += e.data.byteLength;
          if (M.tomados - M.relatados >= 65536) {
            M.relatados = M.tomados;
            const b = new Uint8Array(7);
            for (let i = 0, v = M.tomados; i < 7; i++, v = Math.floor(v / 256)) b[i] = v % 256;
            M.relatando = true;
            try {
              canal.send(b);
            } finally {
              M.relatando = false;
            }
          }
        }
        if (M.modo === 'pagina') return undefined;
        if (M.modo === 'sem_gravar' && e.data.byteLength >= 8) new DataView(e.data).setUint32(0, 0xfffffff0, true);
      }
      return f.call(canal, e);
    }, ...resto);
  };
  const buscar = window.fetch;
  window.fetch = async function (url, opcoes) {
    if (!String(url).includes('ox_arquivo_blocos')) return buscar.call(this, url, opcoes);
    const t = performance.now();
    const r = await buscar.call(this, url, opcoes);
    M.chamadas += 1;
    M.esperaMs += performance.now() - t;
    M.entregue += opcoes.body.size ?? opcoes.body.byteLength;
    M.ultimaEntrega = performance.now();
    return r;
  };
}

async function medirCaminho(navegador) {
  const { porta } = await iniciarServico({ binario: duble, erros: 'ignore' });
  const comum = { porta, navegador, binario: programa, prefixo: 'ondix-bench-arquivos', casa: true, registro: 'info', espera: 120000 };
  const [a, b] = await Promise.all([iniciarPrograma({ ...comum, perfil: 'bench-arquivos-a' }), iniciarPrograma({ ...comum, perfil: 'bench-arquivos-b' })]);
  try {
    const hashA = arquivoAleatorio(join(a.casa, NOME), BYTES);
    for (const bytes of PEQUENOS) for (let r = 0; r < RODADAS; r++) arquivoAleatorio(join(a.casa, nomePequeno(bytes, r)), bytes);
    await b.pagina.evaluate(instrumentar);
    await chamarEAceitar(a, b);
    await b.pagina.locator('.tela-sessao').waitFor({ timeout: 120000 });
    await b.pagina.getByRole('button', { name: 'Arquivos', exact: true }).click();
    await b.pagina.locator('.modal-arquivos').waitFor();
    await b.pagina.waitForFunction((c) => {
      const el = document.querySelector('.painel-remoto');
      return el.dataset.estado === 'lista' && el.querySelector('.migalha-atual')?.title === c;
    }, a.casa);

    // Starts a download of `nome`; the promise of its row's end is kept in B's page.
    const baixar = async (modo, nome = NOME) => {
      // A fresh receive each time: no earlier copy, no partial file to resume from.
      for (const f of [nome, `${nome}.part`, `${nome}.part.json`]) rmSync(join(b.casa, f), { force: true });
      const antes = await b.pagina.locator('.arquivos-transf tbody tr').count();
      await b.pagina.evaluate(([m, n]) => {
        Object.assign(window.med, {
          modo: m, clique: null, aceite: null, bytesCanal: 0, ultimoByte: null, entregue: 0, ultimaEntrega: null, chamadas: 0, esperaMs: 0,
        });
        window.med.fim = window.med.fimDaLinha(n);
      }, [modo, antes]);
      await b.pagina.locator(`.painel-remoto tbody tr[data-nome="${nome}"]`).click();
      await b.pagina.locator('.arquivos-acao', { hasText: 'Baixar' }).click();
      await b.pagina.waitForFunction((n) => document.querySelectorAll('.arquivos-transf tbody tr').length > n, antes);
      return b.pagina.locator('.arquivos-transf tbody tr').first();
    };

    // Small and middle files: click to done.
    const pequenos = [];
    for (const bytes of PEQUENOS) {
      const vezes = [];
      for (let r = 0; r < RODADAS; r++) {
        await baixar('caminho', nomePequeno(bytes, r));
        const fim = await b.pagina.evaluate(() => window.med.fim);
        const M = await b.pagina.evaluate(() => window.med);
        if (fim.tag !== 'Concluída') throw new Error(`download de ${bytes} bytes: ${fim.tag}`);
        vezes.push({
          ms: Math.round(fim.t - M.clique),
          cliqueAteAceiteMs: Math.round(M.aceite - M.clique),
          aceiteAteUltimoByteMs: Math.round(M.ultimoByte - M.aceite),
          ultimoByteAteFimMs: Math.round(fim.t - M.ultimoByte),
          chamadasBlocos: M.chamadas,
          carga: carga(),
        });
      }
      const m = { bytes, cliqueAteFimMs: mediana(vezes.map((v) => v.ms)), vezes };
      pequenos.push(m);
      console.error(JSON.stringify({ pequeno: m }));
    }
    if (!BYTES) return { pequenos };
    const cancelar = async (linha) => {
      await linha.getByRole('button', { name: /^Cancelar / }).dispatchEvent('click');
      await linha.locator('.tag', { hasText: 'Cancelada' }).waitFor();
    };

    // The whole path.
    const processos = { programaA: a.processo.pid, programaB: b.processo.pid, navegador: pidNavegador };
    await b.pagina.evaluate(async () => {
      const M = window.med;
      M.parado = true;
      let n = 0;
      await M.sondar(20, () => n++ >= 20);
      await new Promise((r) => setTimeout(r, 200));
      M.parado = false;
      M.rtt = [];
    });
    let cpu = cpuDesde(processos);
    await baixar('caminho');
    const fim = await b.pagina.evaluate(async () => {
      const M = window.med;
      let fimVisto = false;
      const sondas = M.sondar(20, () => fimVisto);
      const f = await M.fim;
      fimVisto = true;
      await sondas;
      return f;
    });
    const cpuCaminho = cpu();
    const M = await b.pagina.evaluate(() => window.med);
    const ms = fim.t - M.aceite;
    const caminho = fim.tag === 'Concluída' ? {
      mbits: mbits(BYTES, ms),
      segundos: +(ms / 1000).toFixed(2),
      identico: hashDe(join(b.casa, NOME)) === hashA,
    } : {
      falhou: await b.pagina.locator('.arquivos-transf tbody tr .transf-detalhe').first().textContent(),
      segundosAteFalhar: +(ms / 1000).toFixed(2),
      bytesNoCanalAteFalhar: M.bytesCanal,
    };
    Object.assign(caminho, {
      ateUltimoByteNaPaginaMbits: mbits(BYTES, M.ultimoByte - M.aceite),
      chamadasBlocos: M.chamadas,
      esperaBlocosSegundos: +(M.esperaMs / 1000).toFixed(2),
      controlRttMs: percentis(M.rtt),
      controlRttParadoMs: percentis(M.rttParado),
      cpuPct: cpuCaminho,
      carga: carga(),
    });
    console.error(JSON.stringify({ caminho }));

    // The page alone: nothing handed on.
    cpu = cpuDesde(processos);
    let linha = await baixar('pagina');
    await b.pagina.waitForFunction((t) => window.med.bytesCanal >= t, BYTES_NO_CANAL, { polling: 10, timeout: ESPERA });
    const cpuPagina = cpu();
    const P = await b.pagina.evaluate(() => window.med);
    await cancelar(linha);
    const pagina = { mbits: mbits(BYTES, P.ultimoByte - P.aceite), segundos: +((P.ultimoByte - P.aceite) / 1000).toFixed(2), cpuPct: cpuPagina };
    console.error(JSON.stringify({ pagina }));

    // Handed to the program, which writes nothing.
    cpu = cpuDesde(processos);
    linha = await baixar('sem_gravar');
    // Every block handed over, or (had the pump's queue overflowed) the channel done and the
    // pump idle for a second.
    await b.pagina.waitForFunction(([t, c]) => {
      const m = window.med;
      return m.entregue >= t || (m.bytesCanal >= c && m.ultimaEntrega !== null && performance.now() - Math.max(m.ultimaEntrega, m.ultimoByte) > 1000);
    }, [BYTES_NO_CANAL + MENSAGENS * 4, BYTES_NO_CANAL], { polling: 10, timeout: ESPERA });
    const S = await b.pagina.evaluate(() => window.med);
    const cpuSemGravar = cpu();
    await cancelar(linha);
    const semGravar = {
      mbits: mbits(BYTES, S.ultimaEntrega - S.aceite),
      segundos: +((S.ultimaEntrega - S.aceite) / 1000).toFixed(2),
      ateUltimoByteNaPaginaMbits: mbits(BYTES, S.ultimoByte - S.aceite),
      chamadasBlocos: S.chamadas,
      esperaBlocosSegundos: +(S.esperaMs / 1000).toFixed(2),
      bytesEntreguesPorBytesNoCanal: +(S.entregue / (BYTES_NO_CANAL + MENSAGENS * 4)).toFixed(4),
      cpuPct: cpuSemGravar,
    };
    for (const i of [a, b]) if (i.erros.length) console.error(`erros de script na página de ${i.perfil}:`, i.erros);
    return { pequenos, caminho, pagina, semGravar };
  } finally {
    await encerrarProgramas([a, b]);
  }
}

const marca = `--ondix-bench-arquivos=${process.pid}`;
const navegador = await abrirNavegador(['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows', marca]);
const pidNavegador = pidDoNavegador(marca);
const opcoes = { pidNavegador };
try {
  const canal = BYTES ? await medirHost(navegador, emissor, BYTES, opcoes) : null;
  console.error(JSON.stringify({ canal }));
  const { pequenos, caminho, pagina, semGravar } = await medirCaminho(navegador);
  // The bare channel and the anchor for the same bytes as each small file.
  for (const p of pequenos) {
    const host = [];
    const ancora = [];
    for (let r = 0; r < RODADAS; r++) {
      host.push(await medirHost(navegador, emissor, p.bytes, opcoes));
      ancora.push(await medirAncora(navegador, p.bytes, opcoes));
    }
    p.canalMs = mediana(host.map((m) => m.ms));
    p.ancoraMs = mediana(ancora.map((m) => m.ms));
    p.cliqueSobreCanal = +(p.cliqueAteFimMs / p.canalMs).toFixed(2);
    p.meta = Math.round(1.5 * p.canalMs + 100);
    console.error(JSON.stringify({ pequeno: p.bytes, canalMs: p.canalMs, ancoraMs: p.ancoraMs }));
  }
  const canalDepois = BYTES ? await medirHost(navegador, emissor, BYTES, opcoes) : null;
  console.error(JSON.stringify({ canalDepois }));
  const canalMedio = canal ? (canal.mbits + canalDepois.mbits) / 2 : null;
  console.log(JSON.stringify({
    bytes: BYTES,
    pequenos,
    canal,
    canalDepois,
    caminho,
    razao: caminho?.mbits && canalMedio ? +(caminho.mbits / canalMedio).toFixed(3) : null,
    pagina,
    semGravar,
  }, null, 1));
} finally {
  await navegador.close();
  await encerrarProgramas([]);
}
process.exit(0);
