// The page's session recorder under node, against a fake MediaRecorder, microphone and program:
// the type and extension chosen, the start text, what the start sends and releases on failure,
// chunks sent strictly one after another and all answered before the finish, the 32 MiB limit on
// unanswered chunks, and how a failed chunk, a finish without content and the end of the remote
// track stop the recording.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { SessionRecorder, escolherTipo, dataHoraGravacao, codigoErroGravacao, TIPOS_GRAVACAO, PENDENTE_MAX } = await import(
  pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src/gravacao/gravador.js')).href
);

const MiB = 1024 * 1024;
const SESSAO = '11111111-2222-4333-8444-555555555555';
const turno = () => new Promise((r) => setImmediate(r));
async function ate(cond, oque) {
  for (let i = 0; i < 2000; i++) {
    if (cond()) return;
    await turno();
  }
  throw new Error(`não aconteceu: ${oque}`);
}

class TrilhaFalsa extends EventTarget {
  constructor(kind) {
    super();
    this.kind = kind;
    this.readyState = 'live';
  }
  stop() { this.readyState = 'ended'; }
  terminar() {
    this.readyState = 'ended';
    this.dispatchEvent(new Event('ended'));
  }
}

class GravadorFalso {
  static suportados = new Set(['video/mp4;codecs=avc1,opus', 'video/webm']);
  static recusar = false;
  static ultimo = null;
  static isTypeSupported(t) { return GravadorFalso.suportados.has(t); }
  constructor(fluxo, opcoes) {
    if (GravadorFalso.recusar) throw new Error('NotSupportedError');
    this.fluxo = fluxo;
    this.opcoes = opcoes;
    this.state = 'inactive';
    GravadorFalso.ultimo = this;
  }
  start(fatia) {
    this.fatia = fatia;
    this.state = 'recording';
  }
  // The platform hands the last chunk, then reports the stop, each in a task of its own.
  stop() {
    this.state = 'inactive';
    setImmediate(() => {
      this.bloco(this.final ?? 0);
      setImmediate(() => this.onstop());
    });
  }
  bloco(n) { this.ondataavailable({ data: new Blob([new Uint8Array(n)]) }); }
}

globalThis.MediaRecorder = GravadorFalso;
globalThis.MediaStream = class { constructor(trilhas) { this.trilhas = trilhas; } getTracks() { return this.trilhas; } };
let microfone = null;
Object.defineProperty(globalThis, 'navigator', {
  configurable: true,
  value: { mediaDevices: { getUserMedia: async (c) => { pedidos.push(c); if (!microfone) throw new Error('NotAllowedError'); return microfone; } } },
});
let pedidos = [];

// A program whose chunk answers are held until released, in the order they were asked.
function programa({ falharInicio, falharBloco = {}, falharFim } = {}) {
  const p = { chamadas: [], emVoo: 0, maxEmVoo: 0, segurar: false, segurados: [], blocos: [] };
  p.armarMicrofone = async () => { p.chamadas.push('armar'); };
  p.iniciar = async (args) => {
    p.chamadas.push('iniciar');
    p.args = args;
    if (falharInicio) throw falharInicio;
    return 7;
  };
  p.bloco = async (id, bytes) => {
    p.chamadas.push('bloco');
    p.emVoo += 1;
    p.maxEmVoo = Math.max(p.maxEmVoo, p.emVoo);
    if (p.segurar) await new Promise((r) => p.segurados.push(r));
    else await turno();
    p.emVoo -= 1;
    p.blocos.push([id, bytes.byteLength]);
    const erro = falharBloco[p.blocos.length];
    if (erro) throw erro;
  };
  p.soltar = () => { for (const r of p.segurados.splice(0)) r(); };
  p.finalizar = async (id) => {
    p.chamadas.push('finalizar');
    p.finalizado = { id, emVoo: p.emVoo, blocos: p.blocos.length };
    if (falharFim) throw falharFim;
    return 'Sessão 123 456 789 - 2026-03-10 12h00.mp4';
  };
  p.descartar = async (id) => { p.chamadas.push(`descartar ${id}`); };
  return p;
}

function gravador(backend, extra = {}) {
  const video = new TrilhaFalsa('video');
  const eventos = [];
  const g = new SessionRecorder({
    backend, sessionId: SESSAO, parceiroId: 123456789, video, cursor: null,
    avisar: (a) => eventos.push(['avisar', a]),
    aoParando: () => eventos.push(['parando']),
    aoFalhar: (codigo, nome) => eventos.push(['falhou', codigo, nome]),
    ...extra,
  });
  return { g, video, eventos };
}

describe('escolhas puras', () => {
  test('tipo e extensão pelo que a plataforma grava', () => {
    const casos = [
      [['video/mp4;codecs=avc1,opus', 'video/mp4', 'video/webm'], 'video/mp4;codecs=avc1,opus', 'mp4'],
      [TIPOS_GRAVACAO, 'video/mp4;codecs=avc1,mp4a.40.2', 'mp4'],
      [['video/webm;codecs=vp8,opus', 'video/webm'], 'video/webm;codecs=vp8,opus', 'webm'],
      [['video/mp4'], 'video/mp4', 'mp4'],
      [[], null, 'webm'],
    ];
    for (const [suportados, tipo, extensao] of casos) {
      assert.deepEqual(escolherTipo((t) => suportados.includes(t)), { tipo, extensao }, suportados.join(' '));
    }
    // A platform whose check throws for a type has not that type.
    assert.deepEqual(escolherTipo((t) => { if (t.includes('mp4')) throw new Error('x'); return true; }),
      { tipo: 'video/webm;codecs=h264,opus', extensao: 'webm' });
  });

  test('data e hora do nome do arquivo, e o código de um erro', () => {
    assert.equal(dataHoraGravacao(new Date(2026, 2, 3, 9, 5, 59)), '2026-03-03 09h05');
    assert.equal(dataHoraGravacao(new Date(2026, 11, 31, 23, 59)), '2026-12-31 23h59');
    for (const [erro, codigo] of [[{ codigo: 'disco_cheio' }, 'disco_cheio'], [{ codigo: 3 }, 'outro'], ['ponte fechada', 'outro'],
      [null, 'outro'], [{ codigo: 'vazia', detalhe: 'x' }, 'vazia']]) {
      assert.equal(codigoErroGravacao(erro), codigo, JSON.stringify(erro));
    }
  });
});

describe('gravador da sessão', () => {
  test('início: arma o microfone antes de pedi-lo, manda a sessão e o tipo, grava em blocos de 1 s e avisa o host', async () => {
    pedidos = [];
    const audio = new TrilhaFalsa('audio');
    microfone = { getAudioTracks: () => [audio], getTracks: () => [audio] };
    const p = programa();
    const { g, video, eventos } = gravador(p);
    assert.deepEqual(await g.iniciar(), { semAudio: false });
    microfone = null;
    assert.deepEqual(p.chamadas, ['armar', 'iniciar']);
    assert.deepEqual(pedidos, [{ audio: { echoCancellation: true, noiseSuppression: true } }]);
    assert.equal(p.args.sessionId, SESSAO);
    assert.equal(p.args.parceiro, 123456789);
    assert.equal(p.args.extensao, 'mp4');
    assert.match(p.args.dataHora, /^\d{4}-\d{2}-\d{2} \d{2}h\d{2}$/);
    const r = GravadorFalso.ultimo;
    assert.deepEqual(r.opcoes, { videoBitsPerSecond: 2500000, audioBitsPerSecond: 64000, videoKeyFrameIntervalDuration: 2000,
      mimeType: 'video/mp4;codecs=avc1,opus' });
    assert.equal(r.fatia, 1000);
    assert.deepEqual(r.fluxo.trilhas, [video, audio]);
    assert.deepEqual(eventos, [['avisar', true]]);
    assert.equal(g.ativo, true);
    // A second start while recording changes nothing.
    assert.deepEqual(await g.iniciar(), { semAudio: false });
    assert.deepEqual(p.chamadas, ['armar', 'iniciar']);

    r.bloco(1000);
    r.final = 500;
    assert.equal(await g.parar(), 'Sessão 123 456 789 - 2026-03-10 12h00.mp4');
    assert.deepEqual(eventos, [['avisar', true], ['parando'], ['avisar', false]]);
    assert.deepEqual(p.blocos, [[7, 1000], [7, 500]]);
    assert.equal(audio.readyState, 'ended', 'o microfone é solto');
    assert.equal(g.ativo, false);
  });

  test('sem microfone grava sem áudio; início recusado solta o microfone e dá o código; gravador recusado descarta', async () => {
    const sem = programa();
    const a = gravador(sem);
    assert.deepEqual(await a.g.iniciar(), { semAudio: true });
    assert.deepEqual(GravadorFalso.ultimo.fluxo.trilhas, [a.video]);

    for (const [erro, codigo] of [[{ codigo: 'disco_cheio' }, 'disco_cheio'], [{ codigo: 'sem_pasta' }, 'sem_pasta'], ['ponte fechada', 'outro']]) {
      const audio = new TrilhaFalsa('audio');
      microfone = { getAudioTracks: () => [audio], getTracks: () => [audio] };
      const b = gravador(programa({ falharInicio: erro }));
      await assert.rejects(b.g.iniciar(), (e) => e === codigo);
      assert.equal(audio.readyState, 'ended');
      assert.deepEqual(b.eventos, []);
      assert.equal(b.g.ativo, false);
    }
    microfone = null;

    GravadorFalso.recusar = true;
    const p = programa();
    const c = gravador(p);
    try {
      await assert.rejects(c.g.iniciar(), (e) => e === 'outro');
    } finally {
      GravadorFalso.recusar = false;
    }
    await ate(() => p.chamadas.includes('descartar 7'), 'o descarte');
    assert.deepEqual(c.eventos, []);
    assert.equal(await c.g.parar(), null);
  });

  test('blocos vão um de cada vez, na ordem, e todos são respondidos antes de finalizar', async () => {
    const p = programa();
    p.segurar = true;
    const { g } = gravador(p);
    await g.iniciar();
    const r = GravadorFalso.ultimo;
    for (const n of [11, 22, 0, 33, 44]) r.bloco(n);
    assert.equal(g.pendente, 110);
    r.final = 55;
    const fim = g.parar();
    assert.equal(g.parar(), fim, 'a mesma parada para toda chamada');
    for (let i = 0; i < 5; i++) {
      await ate(() => p.segurados.length === 1, `o bloco ${i + 1} em voo`);
      assert.equal(p.chamadas.includes('finalizar'), false);
      p.soltar();
    }
    assert.equal(await fim, 'Sessão 123 456 789 - 2026-03-10 12h00.mp4');
    assert.equal(p.maxEmVoo, 1);
    assert.deepEqual(p.blocos.map(([, n]) => n), [11, 22, 33, 44, 55]);
    assert.deepEqual(p.finalizado, { id: 7, emVoo: 0, blocos: 5 });
    assert.equal(g.pendente, 0);
    // Chunks after the stop are dropped.
    r.bloco(99);
    await turno();
    assert.equal(p.blocos.length, 5);
  });

  test('mais de 32 MiB sem resposta para a gravação como "lento"; o que chegou ao programa é salvo', async () => {
    const p = programa();
    p.segurar = true;
    const { g, eventos } = gravador(p);
    await g.iniciar();
    const r = GravadorFalso.ultimo;
    for (let i = 0; i < 3; i++) r.bloco(10 * MiB);
    await turno();
    assert.equal(g.pendente, 30 * MiB);
    assert.equal(g.ativo, true, '30 MiB esperando não param');
    assert.ok(PENDENTE_MAX === 32 * MiB);
    r.bloco(10 * MiB);
    assert.equal(g.ativo, false);
    assert.equal(g.erro, 'lento');
    // The chunk in flight is answered; the two queued behind it and the fourth are never sent.
    await ate(() => p.segurados.length === 1, 'o primeiro bloco em voo');
    p.soltar();
    await ate(() => eventos.some((e) => e[0] === 'falhou'), 'o aviso de falha');
    assert.deepEqual(p.blocos.map(([, n]) => n), [10 * MiB]);
    assert.equal(p.maxEmVoo, 1);
    assert.deepEqual(eventos, [['avisar', true], ['parando'], ['avisar', false],
      ['falhou', 'lento', 'Sessão 123 456 789 - 2026-03-10 12h00.mp4']]);
    assert.equal(g.pendente, 0);
  });

  test('bloco recusado, gravação vazia e fim da trilha remota param com o código certo', async () => {
    // The second chunk is refused: later chunks are not sent, what arrived is finished.
    const p = programa({ falharBloco: { 2: { codigo: 'disco_cheio' } } });
    const a = gravador(p);
    await a.g.iniciar();
    const r = GravadorFalso.ultimo;
    for (const n of [1, 2, 3, 4]) r.bloco(n);
    await ate(() => a.eventos.some((e) => e[0] === 'falhou'), 'o aviso de falha');
    assert.deepEqual(p.blocos.map(([, n]) => n), [1, 2]);
    assert.deepEqual(a.eventos.at(-1), ['falhou', 'disco_cheio', 'Sessão 123 456 789 - 2026-03-10 12h00.mp4']);
    assert.equal(p.chamadas.filter((c) => c === 'finalizar').length, 1);

    // Nothing recorded: the finish's "vazia" is the error and there is no name.
    const b = gravador(programa({ falharFim: { codigo: 'vazia' } }));
    await b.g.iniciar();
    assert.equal(await b.g.parar(), null);
    assert.equal(b.g.erro, 'vazia');

    // The remote track ends: "outro", and the file is still finished.
    const c = gravador(programa());
    await c.g.iniciar();
    GravadorFalso.ultimo.bloco(5);
    c.video.terminar();
    await ate(() => c.eventos.some((e) => e[0] === 'falhou'), 'o aviso de falha');
    assert.deepEqual(c.eventos.at(-1), ['falhou', 'outro', 'Sessão 123 456 789 - 2026-03-10 12h00.mp4']);

    // A stop by the user is not a failure, and the track's end after it changes nothing.
    const d = gravador(programa());
    await d.g.iniciar();
    const fim = d.g.parar();
    d.video.terminar();
    assert.equal(await fim, 'Sessão 123 456 789 - 2026-03-10 12h00.mp4');
    assert.equal(d.g.erro, null);
    assert.equal(d.eventos.some((e) => e[0] === 'falhou'), false);
  });
});
