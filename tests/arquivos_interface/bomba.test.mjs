// The page's file pump against a fake data channel and a fake program: batching, order, release,
// back-pressure, wake-ups, reply parsing, what happens to batches the program does not take, and
// the send window both ways.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { FilePump, ALTA, BLOCO_PERDA, FILA_MAX, JANELA, LOTE_MAX, MARCAS_MAX, lerRelato, relato } = await import(
  pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src/arquivos/bomba.js')).href
);

const SESSAO = '11111111-2222-4333-8444-555555555555';

class CanalFalso extends EventTarget {
  constructor() {
    super();
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.enviados = [];
    this.esperas = 0;
    this.esperasFim = 0;
  }
  addEventListener(tipo, f) {
    if (tipo === 'bufferedamountlow') this.esperas += 1;
    if (tipo === 'close') this.esperasFim += 1;
    super.addEventListener(tipo, f);
  }
  send(d) {
    if (this.quebrar) throw new Error('canal fechado');
    this.enviados.push(Buffer.from(d.buffer, d.byteOffset, d.byteLength));
  }
  receber(bytes) {
    const e = new Event('message');
    e.data = bytes;
    this.dispatchEvent(e);
  }
}

// A program: records each call; `blocos` decides each batch's fate, `puxadas` answers pulls (or,
// given, `fonte(max)` answers every pull, whatever its `max`). Its subscription is in place at
// once unless `inscricao` is given: then that promise is its `pronto`. `ouvinte` is the handler
// the pump gave, called as it is, also after the unsubscribe (`desfeito`).
function programa({ dentro = true, blocos, puxadas = [], fonte, inscricao } = {}) {
  const p = {
    lotes: [], puxar: 0, ouvinte: null, desfeito: false, tentativas: 0,
    async emShell() { return dentro; },
    listen(nome, f) {
      assert.equal(nome, 'ox:arquivo-pronto');
      p.ouvinte = f;
      const fim = () => { p.desfeito = true; };
      fim.pronto = inscricao ?? Promise.resolve();
      return fim;
    },
    async invokeBinario(cmd, corpo, cab) {
      if (cmd === 'ox_arquivo_blocos') {
        p.tentativas += 1;
        assert.equal(cab['x-ox-sessao'], SESSAO);
        if (blocos) await blocos(p);
        p.lotes.push(separar(corpo));
        return null;
      }
      assert.equal(cmd, 'ox_arquivo_puxar');
      p.puxar += 1;
      if (fonte) {
        assert.equal(corpo.sessionId, SESSAO);
        return fonte(corpo.max);
      }
      assert.deepEqual(corpo, { sessionId: SESSAO, max: 524288 });
      const r = puxadas.shift();
      if (r instanceof Error) throw r;
      if (typeof r === 'function') return r();
      return r ?? new ArrayBuffer(0);
    },
  };
  return p;
}

function separar(corpo) {
  const b = Buffer.from(corpo.buffer, corpo.byteOffset, corpo.byteLength);
  const out = [];
  for (let p = 0; p < b.length;) {
    const n = b.readUInt32LE(p);
    out.push(b.subarray(p + 4, p + 4 + n));
    p += 4 + n;
  }
  return out;
}

function bloco(id, seq, n = 16) {
  const b = Buffer.alloc(8 + n, seq & 0xff);
  b.writeUInt32LE(id, 0);
  b.writeUInt32LE(seq, 4);
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
}

function registros(...lista) {
  return Buffer.concat(lista.map(([tipo, carga]) => {
    const c = Buffer.from(carga);
    const h = Buffer.alloc(5);
    h.writeUInt8(tipo, 0);
    h.writeUInt32LE(c.length, 1);
    return Buffer.concat([h, c]);
  }));
}
const ab = (b) => b.buffer.slice(b.byteOffset, b.byteOffset + b.length);

async function ate(cond, oque, ms = 5000) {
  const fim = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > fim) throw new Error(`tempo esgotado esperando ${oque}`);
    await new Promise((r) => setImmediate(r));
  }
}

describe('bomba de arquivos: entrada', () => {
  test('lotes em ordem até 4 MiB; mensagem grande vai sozinha; nada antes de liberar', async () => {
    const canal = new CanalFalso();
    const prog = programa();
    const bomba = new FilePump(canal, SESSAO, () => {}, prog);
    canal.receber(bloco(1, 0));
    bomba.liberar();
    canal.receber(new ArrayBuffer(5_000_000));
    canal.receber(new ArrayBuffer(3_000_000));
    canal.receber(new ArrayBuffer(3_000_000));
    await ate(() => prog.lotes.length === 3, 'três lotes');
    assert.deepEqual(prog.lotes.map((l) => l.map((m) => m.length)), [[5_000_000], [3_000_000], [3_000_000]]);
    // Messages that arrive while a call is in flight go together in the next batch, in order.
    let soltar;
    const prog2 = programa({ blocos: (p) => (p.tentativas === 1 ? new Promise((r) => { soltar = r; }) : null) });
    const canal2 = new CanalFalso();
    const b2 = new FilePump(canal2, SESSAO, () => {}, prog2);
    b2.liberar();
    canal2.receber(bloco(1, 0));
    await ate(() => soltar, 'primeira chamada');
    for (let i = 1; i <= 5; i++) canal2.receber(bloco(1, i));
    canal2.receber('texto é ignorado');
    soltar();
    await ate(() => prog2.lotes.length === 2, 'segundo lote');
    assert.deepEqual(prog2.lotes.flat().map((m) => m.readUInt32LE(4)), [0, 1, 2, 3, 4, 5]);
    assert.equal(prog2.lotes[1].length, 5);
    bomba.fechar();
    b2.fechar();
  });

  test('lote recusado é reenviado; lote perdido vira lacuna na transferência; sem sessão não insiste', async () => {
    // Fails twice, then takes it: the same batch arrives once, in order with the next ones.
    const canal = new CanalFalso();
    const prog = programa({ blocos: (p) => { if (p.tentativas <= 2) throw 'ponte fechada'; } });
    const bomba = new FilePump(canal, SESSAO, () => {}, prog);
    bomba.liberar();
    canal.receber(bloco(7, 0));
    await ate(() => prog.lotes.length === 1, 'reenvio');
    canal.receber(bloco(7, 1));
    await ate(() => prog.lotes.length === 2, 'lote seguinte');
    assert.deepEqual(prog.lotes.flat().map((m) => m.readUInt32LE(4)), [0, 1]);
    assert.equal(prog.tentativas, 4);

    // Never taken while the bridge is down: after the last try the batch is lost, and once the
    // program answers again it receives a loss block for that transfer before anything newer,
    // which it takes as a gap (an I/O failure of that transfer).
    let fora = true;
    const prog2 = programa({ blocos: () => { if (fora) throw 'ponte fechada'; } });
    const canal2 = new CanalFalso();
    const b2 = new FilePump(canal2, SESSAO, () => {}, prog2);
    b2.liberar();
    canal2.receber(bloco(3, 10));
    await ate(() => prog2.tentativas >= 4, 'quatro tentativas', 8000);
    fora = false;
    canal2.receber(bloco(3, 11));
    await ate(() => prog2.lotes.flat().length >= 2 && !b2.descarregando, 'marca e bloco novo', 8000);
    const recebidos = prog2.lotes.flat().map((m) => [m.readUInt32LE(0), m.readUInt32LE(4), m.length]);
    assert.deepEqual(recebidos, [[3, BLOCO_PERDA, 8], [3, 11, 24]]);

    // The program says the session is gone: that batch is not tried again.
    const prog3 = programa({ blocos: () => { throw { codigo: 'sem_sessao' }; } });
    const canal3 = new CanalFalso();
    const b3 = new FilePump(canal3, SESSAO, () => {}, prog3);
    b3.liberar();
    canal3.receber(bloco(9, 0));
    await ate(() => prog3.tentativas === 1 && !b3.descarregando, 'uma tentativa');
    assert.equal(prog3.tentativas, 1);
    bomba.fechar(); b2.fechar(); b3.fechar();
  });

  test('fila limitada: com o programa parado, a memória não passa do limite e a transferência é marcada perdida', async () => {
    let soltar;
    const prog = programa({ blocos: (p) => (p.tentativas === 1 ? new Promise((r) => { soltar = r; }) : null) });
    const canal = new CanalFalso();
    const bomba = new FilePump(canal, SESSAO, () => {}, prog);
    bomba.liberar();
    canal.receber(bloco(5, 0));
    await ate(() => soltar, 'chamada presa');
    const grande = 1024 * 1024;
    const n = FILA_MAX / (grande + 8) + 20;
    for (let i = 1; i <= n; i++) canal.receber(bloco(5, i, grande));
    assert.ok(bomba.bytesNaFila <= FILA_MAX, `fila com ${bomba.bytesNaFila} bytes`);
    // A partner that keeps the queue full and sends tiny blocks under ever new ids: the marks
    // stay bounded, and so does every batch.
    canal.receber(bloco(5, n + 1, FILA_MAX - bomba.bytesNaFila - 8));
    assert.equal(bomba.bytesNaFila, FILA_MAX);
    for (let id = 1000; id < 1000 + 3 * MARCAS_MAX; id++) canal.receber(bloco(id, 0, 0));
    assert.equal(bomba.perdidas.size, MARCAS_MAX);
    soltar();
    await ate(() => !bomba.descarregando && bomba.fila.length === 0, 'fila vazia', 20000);
    for (const lote of prog.lotes) {
      assert.ok(lote.reduce((t, m) => t + 4 + m.length, 0) <= LOTE_MAX);
    }
    const recebidos = prog.lotes.flat();
    const marcas = recebidos.filter((m) => m.length === 8 && m.readUInt32LE(4) === BLOCO_PERDA);
    assert.equal(marcas.length, MARCAS_MAX);
    assert.equal(marcas[0].readUInt32LE(0), 5);
    // The loss marks go before every block that was still waiting.
    assert.equal(recebidos.indexOf(marcas[0]), 1);
    assert.equal(recebidos.indexOf(marcas.at(-1)), MARCAS_MAX);
    assert.equal(bomba.perdidas.size, 0);
    bomba.fechar();
  });
});

describe('bomba de arquivos: saída', () => {
  test('despacho de registros: bloco no canal, controle como texto, cauda truncada e tipo desconhecido ignorados', async () => {
    const cancel = JSON.stringify({ type: 'file.cancel', transferId: 4 });
    const controle = [];
    const canal = new CanalFalso();
    const resposta = ab(Buffer.concat([
      registros([0, [1, 2, 3]], [1, Buffer.from(cancel)], [9, [0]], [0, [4, 5]]), Buffer.from([0, 1, 2])]));
    // The second reply's only record announces 200 bytes and holds 2: nothing of it is sent.
    const prog = programa({ puxadas: [resposta, ab(Buffer.from([0, 200, 0, 0, 0, 1, 2]))] });
    const bomba = new FilePump(canal, SESSAO, (t) => controle.push(t), prog);
    bomba.liberar();
    await ate(() => prog.puxar === 3 && !bomba.bombeando, 'três puxadas');
    assert.deepEqual(canal.enviados.map((b) => [...b]), [[1, 2, 3], [4, 5]]);
    assert.deepEqual(controle, [cancel]);
    bomba.fechar();
  });

  test('fora do programa nada é puxado; ox:arquivo-pronto de outra sessão não faz nada; vários durante um laço dão uma passada', async () => {
    const fora = programa({ dentro: false });
    const c0 = new CanalFalso();
    const b0 = new FilePump(c0, SESSAO, () => {}, fora);
    b0.liberar();
    c0.dispatchEvent(new Event('open'));
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(fora.puxar, 0);
    assert.equal(fora.ouvinte, null);

    let segurar;
    const prog = programa({ puxadas: [() => new Promise((r) => { segurar = r; })] });
    const canal = new CanalFalso();
    const bomba = new FilePump(canal, SESSAO, () => {}, prog);
    await ate(() => prog.ouvinte, 'inscrição');
    prog.ouvinte({ sessionId: SESSAO });
    assert.equal(prog.puxar, 0, 'nada antes de liberar');
    bomba.liberar();
    await ate(() => segurar, 'puxada presa');
    for (let i = 0; i < 3; i++) prog.ouvinte({ sessionId: SESSAO });
    prog.ouvinte({ sessionId: 'outra' });
    segurar(new ArrayBuffer(0));
    await ate(() => !bomba.bombeando, 'fim do laço');
    assert.equal(prog.puxar, 2);
    prog.ouvinte({ sessionId: 'outra' });
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(prog.puxar, 2);
    bomba.fechar();
    assert.ok(prog.desfeito);

    // Released before the subscription is in place: the first pass waits for it.
    let completar;
    const cedo = programa({ inscricao: new Promise((r) => { completar = r; }) });
    const b1 = new FilePump(new CanalFalso(), SESSAO, () => {}, cedo);
    b1.liberar();
    await ate(() => cedo.ouvinte, 'inscrição pendente');
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(cedo.puxar, 0);
    completar();
    await ate(() => cedo.puxar === 1 && !b1.bombeando, 'passada com a inscrição feita');
    b1.fechar();

    // Closed before the subscription is in place: undone at the close, and neither its
    // completion nor an event that still arrives makes a pass.
    let completarTarde;
    const tarde = programa({ inscricao: new Promise((r) => { completarTarde = r; }) });
    const b2 = new FilePump(new CanalFalso(), SESSAO, () => {}, tarde);
    b2.liberar();
    await ate(() => tarde.ouvinte, 'inscrição pendente');
    b2.fechar();
    assert.ok(tarde.desfeito, 'desfeita no fechamento');
    completarTarde();
    tarde.ouvinte({ sessionId: SESSAO });
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(tarde.puxar, 0);
    assert.ok(!b2.bombeando);
  });

  test('contrapressão: com 2 MiB no buffer não puxa até baixar; o canal fechando encerra a espera', async () => {
    const dados = ab(registros([0, Buffer.alloc(100)]));
    const prog = programa({ puxadas: [dados, new ArrayBuffer(0), dados, new ArrayBuffer(0)] });
    const canal = new CanalFalso();
    canal.bufferedAmount = 2 * ALTA;
    const bomba = new FilePump(canal, SESSAO, () => {}, prog);
    bomba.liberar();
    await ate(() => prog.ouvinte, 'inscrição');
    // Three waits end (by their 200 ms guard) with the buffer still full: still no pull.
    await ate(() => canal.esperas >= 3, 'três esperas');
    assert.equal(prog.puxar, 0);
    canal.bufferedAmount = 200 * 1024;
    canal.dispatchEvent(new Event('bufferedamountlow'));
    await ate(() => prog.puxar === 2 && !bomba.bombeando, 'puxadas depois de baixar');
    assert.equal(canal.enviados.length, 1);
    // A send that throws ends the loop; the next wake-up starts again.
    canal.quebrar = true;
    prog.ouvinte({ sessionId: SESSAO });
    await ate(() => prog.puxar === 3 && !bomba.bombeando, 'laço encerrado pela falha');
    canal.quebrar = false;
    canal.bufferedAmount = 2 * ALTA;
    prog.ouvinte({ sessionId: SESSAO });
    canal.readyState = 'closed';
    canal.dispatchEvent(new Event('close'));
    await ate(() => !bomba.bombeando, 'espera encerrada pelo fechamento');
    assert.equal(prog.puxar, 3);
    bomba.fechar();
  });
});

describe('bomba de arquivos: janela de envio', () => {
  const blocoDe = (n) => Buffer.alloc(n, 1);
  const relatoDe = (v) => ab(Buffer.from(relato(v)));

  test('relato: 7 bytes, qualquer outro tamanho não é relato; entrada relata a cada 64 KiB tomados, também antes de liberar', async () => {
    for (const v of [0, 1, 65536, 2 ** 32 + 5, Number.MAX_SAFE_INTEGER]) assert.equal(lerRelato(relatoDe(v)), v);
    for (const n of [0, 1, 6, 8, 16]) assert.equal(lerRelato(new ArrayBuffer(n)), null, `${n} bytes`);

    const canal = new CanalFalso();
    const prog = programa();
    const bomba = new FilePump(canal, SESSAO, () => {}, prog);
    const n = 16392;
    canal.receber(bloco(1, 0, n - 8));  // before release: dropped, but taken
    bomba.liberar();
    for (let i = 1; i < 9; i++) canal.receber(bloco(1, i, n - 8));
    canal.receber(relatoDe(0));
    canal.receber('texto é ignorado');
    assert.deepEqual(canal.enviados.map((b) => lerRelato(ab(b))), [4 * n, 8 * n]);
    await ate(() => prog.lotes.flat().length === 8 && !bomba.descarregando, 'oito blocos');
    assert.ok(prog.lotes.flat().every((m) => m.length === n), 'o relato não vai ao programa');
    bomba.fechar();
  });

  test('saída: sem relato segue só o buffer; com relato para na janela, relato falso ou para trás não abre, o seguinte retoma', async () => {
    const n = 16392;
    // Every pull is answered with blocks until `max` is reached, as the program does, up to
    // `limite` bytes in all.
    const fonte = (limite) => {
      let dado = 0;
      return (max) => {
        const lista = [];
        for (let t = 0; t < max && dado < limite; t += n + 5, dado += n) lista.push([0, blocoDe(n)]);
        return ab(registros(...lista));
      };
    };
    const enviado = (canal) => canal.enviados.reduce((t, b) => t + b.length, 0);

    // A partner that never reports: the buffered amount stays low and the pump pulls everything.
    const c0 = new CanalFalso();
    const p0 = programa({ fonte: fonte(4 * JANELA) });
    const b0 = new FilePump(c0, SESSAO, () => {}, p0);
    b0.liberar();
    await ate(() => enviado(c0) >= 4 * JANELA && !b0.bombeando, 'envio sem janela');
    b0.fechar();

    const canal = new CanalFalso();
    const prog = programa({ fonte: fonte(100 * JANELA) });
    const bomba = new FilePump(canal, SESSAO, () => {}, prog);
    canal.receber(relatoDe(0));
    bomba.liberar();
    await ate(() => enviado(canal) >= JANELA, 'janela cheia');
    // Held: a wait for a report ends by its guard and the next one starts, with no pull between.
    const parado = async () => {
      const puxadas = prog.puxar;
      const esperas = canal.esperasFim;
      await ate(() => canal.esperasFim >= esperas + 2, 'duas esperas por relato');
      return prog.puxar === puxadas;
    };
    assert.ok(await parado(), 'parada na janela');
    assert.ok(enviado(canal) < JANELA + n + 5);
    canal.receber(relatoDe(enviado(canal) + 1));
    canal.receber(new Uint8Array(6));
    assert.ok(await parado(), 'relato além do enviado não abre');
    const tomados = enviado(canal) - JANELA / 2;
    canal.receber(relatoDe(tomados));
    await ate(() => enviado(canal) - tomados >= JANELA, 'janela cheia de novo');
    canal.receber(relatoDe(tomados - 1));
    assert.ok(await parado(), 'relato para trás não abre');
    assert.ok(enviado(canal) - tomados < JANELA + n + 5);
    bomba.fechar();
  });
});
