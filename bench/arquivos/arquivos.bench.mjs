// A file from the controlled computer's disk to the controller's disk through the whole path,
// against a bare data channel between the same two kinds of peer, one run each, on loopback.
//
//   node bench/arquivos/arquivos.bench.mjs <ondix-viewer> <ondix-service-double> <host_channel_sender> [bytes=1073741824]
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
// Payload figures only: Mbit/s = file bytes x 8 / seconds / 1e6. Use Release builds and an
// otherwise idle machine.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { abrirNavegador } from '../../tests/interface/comum.mjs';
import {
  adotar, arquivoAleatorio, chamarEAceitar, encerrarProgramas, hashDe, iniciarPrograma, iniciarServico,
  pidDoNavegador, ticks,
} from '../../tests/interface/programas.mjs';

const [programa, duble, emissor, bytesArg] = process.argv.slice(2);
if (!programa || !duble || !emissor) {
  console.error('uso: arquivos.bench.mjs <ondix-viewer> <ondix-service-double> <host_channel_sender> [bytes]');
  process.exit(2);
}
const BYTES = Number(bytesArg ?? 2 ** 30);
// Block framing of the "file" channel: 8-byte header, at most 16,384 bytes of payload.
const CARGA_MAX = 16384;
const CABECALHO = 8;
const MENSAGENS = Math.ceil(BYTES / CARGA_MAX);
const BYTES_NO_CANAL = BYTES + MENSAGENS * CABECALHO;
const ESPERA = 30 * 60 * 1000;
const NOME = 'grande.bin';

const mbits = (bytes, ms) => +((bytes * 8) / (ms / 1000) / 1e6).toFixed(1);

// CPU used since now by each named process tree, as a function that reports % of one core.
function cpuDesde(processos) {
  const t0 = Date.now();
  const antes = Object.fromEntries(Object.entries(processos).map(([k, pid]) => [k, ticks(pid)]));
  return () => {
    const seg = (Date.now() - t0) / 1000;
    return Object.fromEntries(Object.entries(processos).map(([k, pid]) => [k, Math.round((((ticks(pid) - antes[k]) / 100) / seg) * 100)]));
  };
}


// The bare channel: host_channel_sender against a page of `navegador`.
async function medirCanal(navegador) {
  const contexto = await navegador.newContext();
  const pagina = await contexto.newPage();
  pagina.setDefaultTimeout(ESPERA);
  const proc = adotar(spawn(emissor, [String(BYTES)], { stdio: ['pipe', 'pipe', 'inherit'] }));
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
  const { oferta } = await mensagem('oferta');
  const resposta = await pagina.evaluate(async ([sdp, total]) => {
    const pc = new RTCPeerConnection();
    const nu = { pc, bytes: 0, t1: null };
    window.nu = nu;
    nu.fim = new Promise((resolve) => {
      pc.ondatachannel = (e) => {
        if (e.channel.label !== 'file') return;
        const c = e.channel;
        c.binaryType = 'arraybuffer';
        nu.canal = c;
        c.addEventListener('message', (ev) => {
          nu.bytes += ev.data.byteLength;
          if (nu.bytes >= total && nu.t1 === null) {
            nu.t1 = performance.now();
            resolve();
          }
        });
      };
    });
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') r();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
    });
    return pc.localDescription.sdp;
  }, [oferta, BYTES_NO_CANAL]);
  paginaPronta = true;
  for (const c of candidatos.splice(0)) await pagina.evaluate((x) => window.nu.pc.addIceCandidate(x), c);
  proc.stdin.write(`${JSON.stringify({ resposta })}\n`);
  await mensagem('aberto');
  await pagina.waitForFunction(() => window.nu.canal?.readyState === 'open');
  const cpu = cpuDesde({ emissor: proc.pid, navegador: pidNavegador });
  const ms = await pagina.evaluate(async () => {
    const t0 = performance.now();
    window.nu.canal.send(new Uint8Array(1));
    await window.nu.fim;
    return window.nu.t1 - t0;
  });
  const cpuPct = cpu();
  const enviado = await mensagem('enviado');
  proc.stdin.write(`${JSON.stringify({ fim: true })}\n`);
  await new Promise((r) => proc.once('exit', r));
  await contexto.close();
  return { mbits: mbits(BYTES, ms), segundos: +(ms / 1000).toFixed(2), envioSegundos: +enviado.enviado.toFixed(2), cpuPct };
}

// Installed in B's page before the session: the clock's start (the accept leaving on
// "control"), bytes reaching the page on "file", what the pump hands to the program, and the
// two cut-off modes.
function instrumentar() {
  const M = { modo: 'caminho', aceite: null, bytesCanal: 0, ultimoByte: null, entregue: 0, ultimaEntrega: null, chamadas: 0, esperaMs: 0 };
  window.med = M;
  const enviar = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (d) {
    if (M.aceite === null && this.label === 'control' && typeof d === 'string' && d.includes('"file.accept"')) M.aceite = performance.now();
    return enviar.call(this, d);
  };
  const ouvir = RTCDataChannel.prototype.addEventListener;
  RTCDataChannel.prototype.addEventListener = function (tipo, f, ...resto) {
    if (this.label !== 'file' || tipo !== 'message') return ouvir.call(this, tipo, f, ...resto);
    const canal = this;
    return ouvir.call(this, tipo, (e) => {
      if (typeof e.data !== 'string') {
        M.bytesCanal += e.data.byteLength;
        M.ultimoByte = performance.now();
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
    await b.pagina.evaluate(instrumentar);
    await chamarEAceitar(a, b);
    await b.pagina.locator('.tela-sessao').waitFor({ timeout: 120000 });
    await b.pagina.getByRole('button', { name: 'Arquivos', exact: true }).click();
    await b.pagina.locator('.modal-arquivos').waitFor();
    await b.pagina.waitForFunction((c) => {
      const el = document.querySelector('.painel-remoto');
      return el.dataset.estado === 'lista' && el.querySelector('.migalha-atual')?.title === c;
    }, a.casa);

    const baixar = async (modo) => {
      // A fresh receive each time: no earlier copy, no partial file to resume from.
      for (const f of [NOME, `${NOME}.part`, `${NOME}.part.json`]) rmSync(join(b.casa, f), { force: true });
      await b.pagina.evaluate((m) => Object.assign(window.med, {
        modo: m, aceite: null, bytesCanal: 0, ultimoByte: null, entregue: 0, ultimaEntrega: null, chamadas: 0, esperaMs: 0,
      }), modo);
      const antes = await b.pagina.locator('.arquivos-transf tbody tr').count();
      await b.pagina.locator(`.painel-remoto tbody tr[data-nome="${NOME}"]`).click();
      await b.pagina.locator('.arquivos-acao', { hasText: 'Baixar' }).click();
      await b.pagina.waitForFunction((n) => document.querySelectorAll('.arquivos-transf tbody tr').length > n, antes);
      return b.pagina.locator('.arquivos-transf tbody tr').first();
    };
    const cancelar = async (linha) => {
      await linha.getByRole('button', { name: /^Cancelar / }).dispatchEvent('click');
      await linha.locator('.tag', { hasText: 'Cancelada' }).waitFor();
    };

    // The whole path.
    const processos = { programaA: a.processo.pid, programaB: b.processo.pid, navegador: pidNavegador };
    let cpu = cpuDesde(processos);
    await baixar('caminho');
    const fim = await (await b.pagina.waitForFunction(() => {
      const tag = document.querySelector('.arquivos-transf tbody tr .tag')?.textContent;
      return (tag === 'Concluída' || tag === 'Falhou') && { tag, t: performance.now() };
    }, null, { polling: 10, timeout: ESPERA })).jsonValue();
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
      cpuPct: cpuCaminho,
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
    return { caminho, pagina, semGravar };
  } finally {
    await encerrarProgramas([a, b]);
  }
}

const marca = `--ondix-bench-arquivos=${process.pid}`;
const navegador = await abrirNavegador(['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows', marca]);
const pidNavegador = pidDoNavegador(marca);
try {
  const canal = await medirCanal(navegador);
  console.error(JSON.stringify({ canal }));
  const { caminho, pagina, semGravar } = await medirCaminho(navegador);
  const canalDepois = await medirCanal(navegador);
  console.error(JSON.stringify({ canalDepois }));
  const canalMedio = (canal.mbits + canalDepois.mbits) / 2;
  console.log(JSON.stringify({
    bytes: BYTES,
    canal,
    canalDepois,
    caminho,
    razao: caminho.mbits ? +(caminho.mbits / canalMedio).toFixed(3) : null,
    pagina,
    semGravar,
  }, null, 1));
} finally {
  await navegador.close();
  await encerrarProgramas([]);
}
process.exit(0);
