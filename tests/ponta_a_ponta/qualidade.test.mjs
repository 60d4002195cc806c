// The connection rating and the quality profiles as plain functions, and the viewer's end of the
// peer connection against a stand-in backend and channel: what it sends for the profiles, how it
// reads the statistics, and how it ends a session whose partner floods "control".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const ui = process.env.ONDIX_UI_DIR;
globalThis.document ??= { createElement: () => ({}) };
// The bridge module reads the page's address when it loads.
globalThis.location ??= new URL('http://127.0.0.1/index.html');
const q = await import(pathToFileURL(join(ui, 'src/viewer/qualidade.js')));
const {
  ViewerConnection, amostraDeRelatorios, CONTROL_EM_VOO_MAX, CANDIDATOS_MAX, ABERTURA_A_CADA_MS, ABERTURA_SEM_RELATORIO_MAX,
} = await import(pathToFileURL(join(ui, 'src/viewer/conexao.js')));

const amostra = (t, extra = {}) => ({ t, rttMs: 20, jitterMs: 2, perdidos: 0, recebidos: 0, bytes: 0, quadros: 0, ...extra });

test('resumo e nota da janela de medidas', () => {
  // [second sample's changes, expected loss, expected rating]
  const casos = [
    [{ recebidos: 20, perdidos: 1 }, null, 'boa'],
    [{ recebidos: 99, perdidos: 1 }, 1, 'boa'],
    [{ recebidos: 97, perdidos: 3 }, 3, 'instavel'],
    [{ recebidos: 90, perdidos: 10 }, 10, 'lenta'],
    [{ rttMs: 250 }, null, 'instavel'],
    [{ rttMs: 251 }, null, 'lenta'],
    [{ jitterMs: 31 }, null, 'instavel'],
    [{ rttMs: null, jitterMs: Number.NaN }, null, 'boa'],
    // The picture stopped: the receiver asked for key frames (PLI/FIR), whatever the loss says.
    [{ pedidosChave: 1 }, null, 'instavel'],
    [{ pedidosChave: 2, recebidos: 99, perdidos: 1 }, 1, 'instavel'],
    [{ pedidosChave: 3 }, null, 'lenta'],
  ];
  for (const [segunda, perda, nota] of casos) {
    const a = new q.QualityEvaluator();
    const base = { rttMs: segunda.rttMs ?? 20, jitterMs: segunda.jitterMs ?? 2 };
    assert.equal(a.adicionar(amostra(1000, base)), null, 'a primeira amostra não dá nota');
    const r = a.adicionar(amostra(2000, { ...segunda, bytes: 250000, quadros: 30, largura: 1280, altura: 720 }));
    assert.equal(r.medidas.perdaPct, perda, JSON.stringify(segunda));
    assert.equal(r.qualidade, nota, JSON.stringify(segunda));
    assert.equal(r.medidas.mbps, 2);
    assert.equal(r.medidas.fps, 30);
  }
  // Counters that go back (a statistics reset) are no growth, never negative figures.
  const m = q.resumirJanela([amostra(0, { bytes: 9e6, quadros: 500, recebidos: 900, perdidos: 9 }), amostra(1000)]);
  assert.deepEqual([m.mbps, m.fps, m.perdaPct, m.largura, m.altura], [0, 0, null, 0, 0]);
  assert.equal(q.resumirJanela([amostra(5), amostra(5)]), null);
  // The window keeps about five seconds, never fewer than two samples.
  const a = new q.QualityEvaluator();
  for (let t = 0; t <= 20000; t += 1000) a.adicionar(amostra(t));
  assert.deepEqual(a.janela.map((s) => s.t), [15000, 16000, 17000, 18000, 19000, 20000]);
  const b = new q.QualityEvaluator();
  b.adicionar(amostra(0));
  b.adicionar(amostra(60000));
  assert.equal(b.janela.length, 2);
});

test('aviso de conexão lenta: uma vez por trecho lento, rearmado só por uma nota boa', () => {
  const a = new q.QualityEvaluator();
  const rtt = { boa: 20, instavel: 200, lenta: 400 };
  let t = 0;
  // Each step is sixteen seconds of one figure, one sample a second (the rating follows the
  // five-second mean, so each step holds ten seconds of its own rating); the warnings seen in it.
  const passo = (nota) => {
    const avisos = [];
    for (let i = 0; i < 16; i++) {
      const r = a.adicionar(amostra((t += 1000), { rttMs: rtt[nota] }));
      if (r?.avisarLenta) avisos.push(t);
    }
    return avisos.length;
  };
  assert.deepEqual(['lenta', 'instavel', 'lenta', 'boa', 'lenta'].map(passo), [1, 0, 0, 0, 1]);
  a.limpar();
  assert.deepEqual([a.janela, a.lentaDesde, a.avisou], [[], null, false]);
});

test('perfis de qualidade: texto de quality.set e leitura do guardado', () => {
  assert.equal(q.mensagemQualidade('equilibrada'), '{"type":"quality.set","max_fps":0,"max_bitrate_kbps":0}');
  assert.equal(q.mensagemQualidade('velocidade'), '{"type":"quality.set","max_fps":0,"max_bitrate_kbps":3000}');
  assert.equal(q.mensagemQualidade('nitidez'), '{"type":"quality.set","max_fps":30,"max_bitrate_kbps":12000}');
  for (const v of ['nitidez', 'velocidade']) assert.equal(q.lerPerfilQualidade(v), v);
  for (const v of [null, '', 'Nitidez', 'toString', '__proto__']) assert.equal(q.lerPerfilQualidade(v), 'equilibrada');
});

test('amostra das estatísticas: par escolhido, caminho e valores ausentes', () => {
  const rel = (lista) => new Map(lista.map((r) => [r.id, r]));
  const video = { id: 'v', type: 'inbound-rtp', kind: 'video', jitter: 0.004, packetsLost: 2, packetsReceived: 100, bytesReceived: 5000, framesDecoded: 9, frameWidth: 1920, frameHeight: 1080, pliCount: 3, firCount: 1 };
  const base = [
    { id: 'l1', type: 'local-candidate', candidateType: 'host' },
    { id: 'r1', type: 'remote-candidate', candidateType: 'host' },
    { id: 'l2', type: 'local-candidate', candidateType: 'relay' },
    { id: 'p1', type: 'candidate-pair', state: 'succeeded', nominated: true, localCandidateId: 'l1', remoteCandidateId: 'r1', currentRoundTripTime: 0.012 },
    { id: 'p2', type: 'candidate-pair', state: 'succeeded', nominated: true, localCandidateId: 'l2', remoteCandidateId: 'r1', currentRoundTripTime: 0.08 },
  ];
  // The transport names the pair: direct; without a transport the last nominated succeeded pair: relay.
  const direto = amostraDeRelatorios(rel([...base, video, { id: 't', type: 'transport', selectedCandidatePairId: 'p1' }]), 7);
  assert.equal(direto.caminho, 'direto');
  assert.deepEqual(direto.amostra, { t: 7, rttMs: 12, jitterMs: 4, perdidos: 2, recebidos: 100, bytes: 5000, quadros: 9, pedidosChave: 4, largura: 1920, altura: 1080 });
  const relay = amostraDeRelatorios(rel([...base, { id: 't', type: 'transport', selectedCandidatePairId: 'sumiu' }]), 8);
  assert.equal(relay.caminho, 'relay');
  assert.deepEqual(relay.amostra, { t: 8, rttMs: 80, jitterMs: null, perdidos: 0, recebidos: 0, bytes: 0, quadros: 0, pedidosChave: 0 });
  assert.equal(amostraDeRelatorios(rel([base[0], { ...base[3], state: 'in-progress' }]), 9), null);
});

// A backend that records commands and can hold its answers to relayed control texts.
function backendFalso({ segurar = false } = {}) {
  const ouvintes = new Map();
  const chamadas = [];
  return {
    chamadas,
    on(nome, f) {
      ouvintes.set(nome, f);
      return () => ouvintes.delete(nome);
    },
    emitir: (nome, e) => ouvintes.get(nome)?.(e),
    controlRecebido: (...a) => {
      chamadas.push(['controlRecebido', ...a]);
      return segurar ? new Promise(() => {}) : Promise.resolve(null);
    },
    webrtcEstado: (...a) => (chamadas.push(['webrtcEstado', ...a]), Promise.resolve(null)),
    encerrarSessao: (...a) => (chamadas.push(['encerrarSessao', ...a]), Promise.resolve(null)),
    cancelarChamada: () => Promise.resolve(null),
  };
}

// The host's "control" as the page sees it: announced open, with its stream number.
function canalFalso(id = 1) {
  return { label: 'control', id, readyState: 'open', enviados: [], send(x) { this.enviados.push(x); } };
}

// A peer connection whose statistics give "control" (stream 1) the state `estado` of the
// browser's own transport, or do not name it (null); `pedidos` counts the reads.
function pcFalso(estado = 'open') {
  return {
    estado,
    pedidos: 0,
    close() {},
    async getStats() {
      this.pedidos += 1;
      const relatorios = [
        ['d3', { id: 'd3', type: 'data-channel', label: 'pointer', dataChannelIdentifier: 3, state: 'open' }],
        // Another "control" stream than the page's channel: not the one asked about.
        ['d7', { id: 'd7', type: 'data-channel', label: 'control', dataChannelIdentifier: 7, state: 'open' }],
      ];
      if (this.estado) relatorios.push(['d1', { id: 'd1', type: 'data-channel', label: 'control', dataChannelIdentifier: 1, state: this.estado }]);
      return new Map(relatorios);
    },
  };
}

// Whatever the page does on resolved promises has run.
const assentar = () => new Promise((resolve) => setImmediate(resolve));

// A connection taken over as the offer would leave it, without a real peer connection, its
// "control" opened.
async function conectado(backend, perfil, eventos) {
  const v = new ViewerConnection(backend, eventos);
  if (perfil) v.definirPerfilQualidade(perfil);
  v.sessionId = 'ab000000-0000-4000-8000-000000000001';
  v.pc = pcFalso();
  const canal = canalFalso();
  v.prepararControl(canal);
  canal.onopen();
  await assentar();
  return { v, canal };
}

test('o que vai por "control" antes de o canal abrir espera por ele, e vai na ordem', async () => {
  const v = new ViewerConnection(backendFalso());
  v.sessionId = 'ab000000-0000-4000-8000-000000000003';
  v.pc = pcFalso();
  v.enviarControl('antes do canal');
  // The host's channel comes announced as open; its event follows.
  const anterior = canalFalso();
  v.prepararControl(anterior);
  const canal = canalFalso();
  v.prepararControl(canal);
  v.enviarControl('antes do evento');
  assert.deepEqual(canal.enviados, [], 'nada antes do evento');
  anterior.onopen();
  await assentar();
  assert.deepEqual([anterior.enviados, canal.enviados], [[], []], 'o evento de um canal substituído não vale');
  canal.onopen();
  await assentar();
  assert.deepEqual(canal.enviados, ['antes do canal', 'antes do evento']);
  v.enviarControl('depois do evento');
  assert.equal(canal.enviados.at(-1), 'depois do evento');
  v.destruir();
});

// Chromium's order under load: the channel announced, its "open" event and readyState "open",
// while its own transport has not opened it yet — a text sent then is lost in the browser.
test('um canal anunciado aberto antes de o transporte do navegador o abrir: nada sai antes de as estatísticas dizerem "open"', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const v = new ViewerConnection(backendFalso());
  v.sessionId = 'ab000000-0000-4000-8000-000000000004';
  const pc = pcFalso('connecting');
  v.pc = pc;
  const canal = canalFalso();
  v.prepararControl(canal);
  v.enviarControl('pake.msg');
  canal.onopen();
  for (let i = 0; i < 3; i++) {
    await assentar();
    assert.deepEqual(canal.enviados, [], `nada enquanto o transporte abre (leitura ${i + 1})`);
    t.mock.timers.tick(ABERTURA_A_CADA_MS);
  }
  assert.equal(pc.pedidos, 3);
  v.enviarControl('pake.confirm');
  pc.estado = 'open';
  await assentar();
  assert.deepEqual(canal.enviados, ['pake.msg', 'pake.confirm'], 'tudo, na ordem, quando o transporte abriu');
  // Opened once: no more reads.
  t.mock.timers.tick(ABERTURA_A_CADA_MS);
  await assentar();
  assert.equal(pc.pedidos, 4);
  v.enviarControl('depois');
  assert.equal(canal.enviados.at(-1), 'depois');
  v.destruir();
});

test('estatísticas que ainda não nomeiam o canal fazem esperar; as que nunca o nomeiam, não para sempre', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  // [reads that do not name it before it shows as open (null: never), reads until the text goes]
  for (const [semNome, leituras] of [[2, 3], [null, ABERTURA_SEM_RELATORIO_MAX]]) {
    const v = new ViewerConnection(backendFalso());
    v.sessionId = 'ab000000-0000-4000-8000-000000000007';
    const pc = pcFalso(null);
    v.pc = pc;
    const canal = canalFalso();
    v.prepararControl(canal);
    v.enviarControl('pake.msg');
    canal.onopen();
    for (let i = 1; canal.enviados.length === 0 && i <= ABERTURA_SEM_RELATORIO_MAX + 1; i++) {
      await assentar();
      if (i === semNome) pc.estado = 'open';
      if (canal.enviados.length === 0) t.mock.timers.tick(ABERTURA_A_CADA_MS);
    }
    await assentar();
    assert.deepEqual(canal.enviados, ['pake.msg'], `sem nome: ${semNome}`);
    assert.equal(pc.pedidos, leituras, `sem nome: ${semNome}`);
    v.destruir();
  }
});

test('um canal que o transporte fecha, ou que a conexão troca, enquanto abre não recebe nada', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  // [what happens while the transport opens it, reads of the statistics after it]
  for (const [nome, acontece] of [
    ['o transporte o fecha', (v, pc) => { pc.estado = 'closed'; }],
    ['a conexão acaba', (v) => v.fecharConexao()],
    ['outro canal o substitui', (v) => v.prepararControl(canalFalso(5))],
  ]) {
    const v = new ViewerConnection(backendFalso());
    v.sessionId = 'ab000000-0000-4000-8000-000000000005';
    const pc = pcFalso('connecting');
    v.pc = pc;
    const canal = canalFalso();
    v.prepararControl(canal);
    v.enviarControl('pake.msg');
    canal.onopen();
    await assentar();
    acontece(v, pc);
    pc.estado = pc.estado === 'connecting' ? 'open' : pc.estado;
    t.mock.timers.tick(ABERTURA_A_CADA_MS);
    await assentar();
    t.mock.timers.tick(ABERTURA_A_CADA_MS);
    await assentar();
    assert.deepEqual(canal.enviados, [], nome);
    assert.ok(pc.pedidos <= 2, `${nome}: leituras ${pc.pedidos}`);
    v.destruir();
  }
});

test('o que chega por "control" prova que o transporte o abriu', async () => {
  const v = new ViewerConnection(backendFalso());
  v.sessionId = 'ab000000-0000-4000-8000-000000000006';
  v.pc = pcFalso('connecting');
  const canal = canalFalso();
  v.prepararControl(canal);
  v.enviarControl('pake.msg');
  canal.onmessage({ data: '{"type":"pake.msg"}' });
  assert.deepEqual(canal.enviados, ['pake.msg']);
  v.destruir();
});

test('o perfil vai ao parceiro: o guardado logo após a autenticação, o padrão só quando escolhido', async () => {
  for (const [perfil, primeiro] of [['nitidez', '{"type":"quality.set","max_fps":30,"max_bitrate_kbps":12000}'], ['equilibrada', undefined]]) {
    const backend = backendFalso();
    const { v, canal } = await conectado(backend, perfil);
    assert.deepEqual(canal.enviados, [], 'nada antes da autenticação');
    backend.emitir('sessao', { tipo: 'iniciada', papel: 'controller', sessionId: v.sessionId });
    assert.equal(canal.enviados.find((x) => x.includes('quality.set')), primeiro, perfil);
    canal.enviados.length = 0;
    v.definirPerfilQualidade('equilibrada');
    assert.deepEqual(canal.enviados, ['{"type":"quality.set","max_fps":0,"max_bitrate_kbps":0}']);
    v.destruir();
  }
});

test('um parceiro que inunda "control" encerra a sessão uma vez, sem crescer a memória', async () => {
  for (const [tamanho, quantas] of [[10, CONTROL_EM_VOO_MAX + 1], [1024 * 1024, 9]]) {
    const backend = backendFalso({ segurar: true });
    const { v, canal } = await conectado(backend);
    const texto = 'x'.repeat(tamanho);
    for (let i = 0; i < quantas + 50; i++) canal.onmessage?.({ data: texto });
    const relayed = backend.chamadas.filter((c) => c[0] === 'controlRecebido');
    assert.equal(relayed.length, quantas - 1, `${tamanho}`);
    assert.deepEqual(relayed.map((c) => c[3]), relayed.map((_, i) => i));
    assert.equal(backend.chamadas.filter((c) => c[0] === 'encerrarSessao').length, 1);
    assert.deepEqual(backend.chamadas.find((c) => c[0] === 'webrtcEstado').slice(2), ['failed', null]);
    assert.equal(v.pc, null);
    v.destruir();
  }
});

test('um host que manda milhares de candidatos: só os primeiros distintos chegam à conexão, antes e depois da oferta', async () => {
  for (const antes of [true, false]) {
    const v = new ViewerConnection(backendFalso());
    v.sessionId = 'ab000000-0000-4000-8000-000000000002';
    const tomados = [];
    const pc = { close() {}, addIceCandidate: async (c) => { tomados.push(c); } };
    const definir = () => {
      v.pc = pc;
      v.remotaDefinida = true;
      for (const c of v.candidatosPendentes.splice(0)) pc.addIceCandidate(c ?? undefined);
    };
    if (!antes) definir();
    for (let i = 0; i < 2000; i++) {
      const candidate = i % 2 ? 'candidate:1 1 udp 1 127.0.0.1 9 typ host' : `candidate:${i} 1 udp 1 127.0.0.1 ${1000 + i} typ host`;
      v.adicionarCandidato({ candidate, sdpMid: '0', sdpMLineIndex: 0 });
      v.adicionarCandidato(null);
    }
    if (antes) definir();
    assert.equal(tomados.length, CANDIDATOS_MAX, `antes da oferta: ${antes}`);
    assert.equal(new Set(tomados.map((c) => c?.candidate ?? null)).size, CANDIDATOS_MAX);
    // A new connection starts counting again.
    v.fecharConexao();
    assert.equal(v.candidatosVistos.size, 0);
    v.destruir();
  }
});

test('a lista de monitores de um host não autenticado não é aplicada; a que espera vale só com a autenticação', async () => {
  const lista = JSON.stringify({ type: 'displays.list', displays: [{ id: 1, width: 800, height: 600, scale: 1, primary: true }, { id: 2, width: 640, height: 480, scale: 1, primary: false }] });
  // [authentication comes, lists applied]
  for (const [autentica, esperado] of [[true, [[1, 2]]], [false, []]]) {
    const backend = backendFalso();
    const aplicadas = [];
    const { v, canal } = await conectado(backend, undefined, { onMonitores: (l) => aplicadas.push(l.map((d) => d.id)) });
    canal.onmessage({ data: lista });
    assert.deepEqual(aplicadas, [], 'nada antes da autenticação');
    assert.deepEqual(v.monitoresAtuais, []);
    // The text still goes to the backend, which runs the authentication and judges it.
    assert.equal(backend.chamadas.filter((c) => c[0] === 'controlRecebido').length, 1);
    if (autentica) backend.emitir('sessao', { tipo: 'iniciada', papel: 'controller', sessionId: v.sessionId });
    else v.fecharConexao();
    assert.deepEqual(aplicadas, esperado, `autentica: ${autentica}`);
    v.destruir();
  }
});

test('o que a lista de monitores diz além dos monitores: o motivo de não haver imagem e a sessão só de visualização', async () => {
  const um = [{ id: 1, width: 800, height: 600, scale: 1, primary: true }];
  const nada = { motivo: null, soVisualizacao: false };
  // [what the host adds to the list, what the page reads beside the displays]
  const casos = [
    [{ displays: [] }, nada],
    [{ displays: um }, nada],
    [{ displays: [], unavailable: 'permission' }, { motivo: 'permission', soVisualizacao: false }],
    [{ displays: [], unavailable: 'unsupported' }, { motivo: 'unsupported', soVisualizacao: false }],
    [{ displays: [], unavailable: 'ended' }, { motivo: 'ended', soVisualizacao: false }],
    [{ displays: um, view_only: true }, { motivo: null, soVisualizacao: true }],
    // What the page does not know, or that does not fit the list, is read as nothing.
    [{ displays: [], unavailable: 'bateria' }, nada],
    [{ displays: [], unavailable: { ended: null } }, nada],
    [{ displays: [], unavailable: 'toString' }, nada],
    [{ displays: um, unavailable: 'permission' }, nada],
    [{ displays: um, view_only: 'true' }, nada],
    [{ displays: um, view_only: 1 }, nada],
    [{ displays: [], view_only: true }, nada],
  ];
  for (const [lista, esperado] of casos) {
    const backend = backendFalso();
    const vistas = [];
    const { v, canal } = await conectado(backend, undefined, { onMonitores: (l, tela) => vistas.push([l.length, tela]) });
    // Read when it arrives before the authentication too, and applied with it.
    canal.onmessage({ data: JSON.stringify({ type: 'displays.list', ...lista }) });
    backend.emitir('sessao', { tipo: 'iniciada', papel: 'controller', sessionId: v.sessionId });
    assert.deepEqual(vistas, [[lista.displays.length, esperado]], JSON.stringify(lista));
    assert.deepEqual(v.telaRemotaAtual, esperado);
    // A new connection forgets it.
    v.fecharConexao();
    assert.deepEqual(v.telaRemotaAtual, nada);
    v.destruir();
  }
});
