// The recording commands over the bridge of a real program: B controls A and records through its
// page's raw calls, as the session recorder does. Chunks of a recording Chromium's MediaRecorder
// made (split where the recorder splits, mid-box) become a progressive MP4 in B's videos folder;
// the `x-ox-gravacao` header's forms; a recording without chunks is "vazia"; on a small disk the
// 64 MiB check answers "disco_cheio" and keeps answering it; B killed (-9) while recording leaves
// a ".part" that B's next start names "(incompleta)". Every failure is the one-member {codigo}.
// Before all that, B's "session.recording" messages turn the notice on A's indicator on and off.
import { after, before, test as testeNode } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { abrirNavegador, ate, capturar, removerAoFim } from '../interface/comum.mjs';
import {
  chamarEAceitar, comRegistros, encerrarProgramas, idDe, iniciarPrograma as iniciar, iniciarServico,
} from '../interface/programas.mjs';

const { t: texto } = await import(pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src', 'textos.js')).href);

const ESPERA = 60000;
const AMOSTRA = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'app', 'gravacao', 'amostras', 'mediarecorder.mp4'));
const DATA = '2025-01-31 14h05';

let navegador;
let servico;
let a;
let b;
// A failing case also shows the end of A's and B's logs.
const test = (nome, ...resto) => {
  const corpo = resto.pop();
  return testeNode(nome, ...resto, comRegistros(() => [a, b], corpo));
};
let idA;

const iniciarPrograma = (perfil, porta, anterior) => iniciar({
  perfil, porta, navegador, anterior, prefixo: 'ondix-gravacao', casa: true, espera: ESPERA,
});
const pastaGravacoes = () => join(b.casa, 'Videos', 'Ondix Viewer');

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
  [a, b] = await Promise.all([iniciarPrograma('gravacao-a', servico.porta), iniciarPrograma('gravacao-b', servico.porta)]);
  idA = Number(await idDe(a));
});

after(async () => {
  await encerrarProgramas([a, b], [navegador]);
  for (const i of [a, b]) if (i) assert.deepEqual(i.erros, [], `erros de script na página de ${i.perfil}`);
});

async function conectar() {
  await chamarEAceitar(a, b);
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
}

// Runs the calls in B's page through its bridge module; each call's outcome is {ok} or {erro}.
// `chamadas`: [command, args] for JSON calls, [command, {bytes: [start, end] of the sample or
// n: bytes of filler}, headers] for raw ones.
function chamar(chamadas) {
  return b.pagina.evaluate(async ([lista, amostra]) => {
    const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
    const ponte = await import(href);
    const dados = Uint8Array.from(atob(amostra), (c) => c.charCodeAt(0));
    const saida = [];
    for (const [cmd, args, cabecalhos] of lista) {
      try {
        let corpo = args;
        if (args?.bytes) corpo = dados.subarray(args.bytes[0], args.bytes[1]);
        if (args?.n) corpo = new Uint8Array(args.n).fill(7);
        const ok = cabecalhos === undefined && !args?.bytes && !args?.n && !args?.json
          ? await ponte.invoke(cmd, args ?? {})
          : await ponte.invokeBinario(cmd, args?.json ?? corpo, cabecalhos ?? {});
        saida.push({ ok });
      } catch (erro) {
        saida.push({ erro });
      }
    }
    return saida;
  }, [chamadas, AMOSTRA.toString('base64')]);
}

async function iniciarGravacao(extensao = 'mp4') {
  const { sessao } = await b.pagina.evaluate(async () => {
    const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
    return (await import(href)).invoke('ox_obter_estado', {});
  });
  const [r] = await chamar([['ox_gravacao_iniciar', { sessionId: sessao.sessionId, parceiro: idA, dataHora: DATA, extensao }]]);
  assert.ok(typeof r.ok === 'number', JSON.stringify(r));
  return r.ok;
}

const nomeBase = () => `Sessão ${String(idA).padStart(9, '0').replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3')} - ${DATA}`;

function caixasDoTopo(caminho) {
  const d = readFileSync(caminho);
  const tipos = [];
  for (let at = 0; at + 8 <= d.length;) {
    let tam = d.readUInt32BE(at);
    if (tam === 1) tam = Number(d.readBigUInt64BE(at + 8));
    tipos.push(d.toString('latin1', at + 4, at + 8));
    if (tam < 8) break;
    at += tam;
  }
  return tipos;
}

// B's page sends "session.recording" on its control channel as the session recorder does: A's
// indicator shows the notice on each change only, ignores junk, and the end of the session turns
// it off. The channel is taken from the page's peer connection by a script put in before it loads.
test('o aviso de gravação no indicador de A segue o controlador e some no fim da sessão', async () => {
  await b.contexto.addInitScript(() => {
    const Original = window.RTCPeerConnection;
    window.oxCanaisTeste = [];
    window.RTCPeerConnection = class extends Original {
      constructor(...args) {
        super(...args);
        this.addEventListener('datachannel', (e) => window.oxCanaisTeste.push(e.channel));
      }
    };
  });
  await b.pagina.reload();
  const janelas = () => a.linhas().filter((u) => u.includes('indicador'));
  const antes = janelas().length;
  await chamarEAceitar(a, b);
  const url = await ate(() => janelas().length > antes && janelas().pop(), 90000, 'a janela do indicador de A');
  const contexto = await navegador.newContext({ viewport: { width: 380, height: 300 }, locale: 'pt-BR' });
  let terminou = false;
  try {
    const ind = await contexto.newPage();
    ind.setDefaultTimeout(ESPERA);
    await ind.goto(url);
    // Authenticated: the indicator shows the partner (a notice before that would end the session).
    await ind.locator('.indicador-nome', { hasText: 'está conectado' }).waitFor({ timeout: 90000 });
    const enviar = (texto) => b.pagina.evaluate((t) => {
      window.oxCanaisTeste.find((c) => c.label === 'control' && c.readyState === 'open').send(t);
    }, texto);
    const aviso = (ativa) => JSON.stringify({ type: 'session.recording', active: ativa });
    const mudancas = (ativa) => a.log().split('\n').filter((l) => l.includes('gravação da sessão') && l.includes(`ativa=${ativa}`)).length;
    const selo = ind.locator('.indicador-gravando');
    const linha = ind.locator('.indicador-gravando-linha');

    await enviar(aviso(true));
    await selo.waitFor({ state: 'visible' });
    assert.equal(await selo.textContent(), texto('indicador.gravando'));
    assert.equal(await linha.textContent(), texto('indicador.gravando.linha'));
    assert.equal(await ind.locator('.indicador > [role=status]').textContent(), texto('indicador.gravando.anuncio'));
    await capturar(ind, 'gravacao-indicador-aviso');
    // A repeat and junk change nothing; the session goes on.
    await enviar(aviso(true));
    await enviar(JSON.stringify({ type: 'session.recording', active: 'sim' }));
    await ate(() => a.log().includes('mensagem inválida no control'), ESPERA, 'a mensagem inválida no registro de A');
    await enviar(aviso(false));
    await selo.waitFor({ state: 'hidden' });
    assert.equal(await linha.isHidden(), true);
    assert.equal(mudancas(true), 1);
    await enviar(aviso(true));
    await selo.waitFor({ state: 'visible' });
    // The controller ends the session while recording: on A the notice goes off with it.
    await b.pagina.getByRole('button', { name: texto('sessao.encerrar'), exact: true }).click();
    await ate(() => mudancas(false) === 2, ESPERA, 'o aviso desligado no fim da sessão');
    assert.equal(mudancas(true), 2);
    await ind.locator('.indicador-selo', { hasText: texto('indicador.fim.selo') }).waitFor();
    assert.equal(await selo.isHidden(), true);
    terminou = true;
  } finally {
    // The next tests start from B's home screen. When the case itself failed, its own error is the
    // one to see, not this cleanup's.
    try {
      // A case that ended the session only waits for its screen to go. One that failed may have
      // left it open: its "Encerrar" is pressed, briefly, as the screen may go with it meanwhile.
      if (!terminou) {
        const barra = b.pagina.getByRole('button', { name: texto('sessao.encerrar'), exact: true });
        if (await barra.isVisible()) await barra.click({ timeout: 5000 }).catch(() => {});
      }
      await b.pagina.locator('.tela-sessao').waitFor({ state: 'hidden' });
      await contexto.close();
    } catch (e) {
      if (terminou) throw e;
    }
  }
});

test('uma gravação do MediaRecorder em blocos vira um MP4 progressivo; formas do cabeçalho; vazia', async (t) => {
  await conectar();
  const sem = { erro: { codigo: 'sem_gravacao' } };
  // No chunk: "vazia", and no file.
  const vazia = await iniciarGravacao();
  assert.deepEqual(await chamar([['ox_gravacao_finalizar', { id: vazia }]]), [{ erro: { codigo: 'vazia' } }]);

  const id = await iniciarGravacao();
  assert.equal(id, vazia + 1);
  // The recorder's own chunking: the first chunk is ftyp + moov, later ones end mid-box.
  const cortes = [0, 1221, 5000, 20000, 33333, AMOSTRA.length];
  const blocos = cortes.slice(1).map((fim, i) => ['ox_gravacao_bloco', { bytes: [cortes[i], fim] },
    { 'x-ox-gravacao': i === 2 ? `+${id}` : String(id) }]);
  const recusados = [
    ['ox_gravacao_bloco', { bytes: [0, 10] }, { 'x-ox-gravacao': `-${id}` }],
    ['ox_gravacao_bloco', { bytes: [0, 10] }, { 'x-ox-gravacao': `${id}.0` }],
    ['ox_gravacao_bloco', { bytes: [0, 10] }, { 'x-ox-gravacao': '' }],
    ['ox_gravacao_bloco', { bytes: [0, 10] }, {}],
    ['ox_gravacao_bloco', { bytes: [0, 10] }, { 'x-ox-gravacao': String(id + 1) }],
    ['ox_gravacao_bloco', { json: { id } }, { 'x-ox-gravacao': String(id) }],
    // Past the bridge's 32 MiB body limit: answered, not reset, and the recording goes on.
    ['ox_gravacao_bloco', { n: 32 * 1024 * 1024 + 1 }, { 'x-ox-gravacao': String(id) }],
  ];
  const r = await chamar([...blocos.slice(0, 2), ...recusados, ...blocos.slice(2)]);
  assert.deepEqual(r.slice(0, 2), [{ ok: null }, { ok: null }]);
  assert.deepEqual(r.slice(2, 7), [sem, sem, sem, sem, sem]);
  assert.deepEqual(r.slice(7, 9), [{ erro: { codigo: 'invalido' } }, { erro: { codigo: 'invalido' } }]);
  assert.deepEqual(r.slice(9), [{ ok: null }, { ok: null }, { ok: null }]);

  const [fim] = await chamar([['ox_gravacao_finalizar', { id }]]);
  assert.equal(fim.ok, `${nomeBase()}.mp4`);
  const arquivo = join(pastaGravacoes(), fim.ok);
  assert.deepEqual(caixasDoTopo(arquivo), ['ftyp', 'moov', 'mdat']);
  const pacotes = (f) => spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'packet=stream_index,pts,dts,size', '-of', 'csv=p=0', f], { encoding: 'utf8' }).stdout;
  const original = join(removerAoFim(t, mkdtempSync(join(tmpdir(), 'ondix-gravacao-'))), 'amostra.mp4');
  writeFileSync(original, AMOSTRA);
  const ordenar = (t) => t.trim().split('\n').sort().join('\n');
  assert.equal(ordenar(pacotes(arquivo)), ordenar(pacotes(original)));
  assert.equal(statSync(arquivo).mode & 0o777, 0o600);
  assert.deepEqual(readdirSync(pastaGravacoes()), [fim.ok]);

  // Only a plain name of this run's recordings is shown.
  assert.deepEqual(await chamar([['ox_gravacao_mostrar', { nome: `../${fim.ok}` }], ['ox_gravacao_mostrar', { nome: 'outro.mp4' }]]),
    [sem, sem]);
  // The controlled side's notice flag, asked on the controller: nobody records this computer.
  assert.deepEqual(await chamar([['ox_gravacao_estado', {}]]), [{ ok: false }]);
});

// A disk with room for the start (500 MiB) but not for 64 MiB more.
test('disco pequeno: o bloco que passa de 64 MiB é gravado e responde disco_cheio, e os seguintes também', async (t) => {
  const ponto = mkdtempSync(join(tmpdir(), 'ondix-gravacao-disco-'));
  const montado = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=560m,mode=0700', 'tmpfs', ponto]).status === 0;
  if (!montado) {
    t.skip('sem permissão para montar um tmpfs');
    return;
  }
  const config = join(b.pasta, 'config');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'user-dirs.dirs'), `XDG_VIDEOS_DIR="${ponto}"\n`);
  try {
    const id = await iniciarGravacao('webm');
    const MiB = 1 << 20;
    const bloco = ['ox_gravacao_bloco', { n: 8 * MiB }, { 'x-ox-gravacao': String(id) }];
    const r = await chamar(Array(9).fill(bloco));
    assert.deepEqual(r.slice(0, 7), Array(7).fill({ ok: null }));
    // The eighth chunk reaches 64 MiB: written, then the check finds less than 500 MiB free.
    assert.deepEqual(r.slice(7), Array(2).fill({ erro: { codigo: 'disco_cheio' } }));
    const part = join(ponto, 'Ondix Viewer', `${nomeBase()}.webm.part`);
    assert.equal(statSync(part).size, 64 * MiB);
    const [fim] = await chamar([['ox_gravacao_finalizar', { id }]]);
    assert.equal(fim.ok, `${nomeBase()}.webm`);
    assert.equal(statSync(join(ponto, 'Ondix Viewer', fim.ok)).size, 64 * MiB);
  } finally {
    rmSync(join(config, 'user-dirs.dirs'), { force: true });
    spawnSync('umount', [ponto]);
    rmSync(ponto, { recursive: true, force: true });
  }
});

test('B morto com kill -9 durante os blocos: no reinício a gravação vira "(incompleta)"', async () => {
  const id = await iniciarGravacao();
  assert.deepEqual(await chamar([
    ['ox_gravacao_bloco', { bytes: [0, 1221] }, { 'x-ox-gravacao': String(id) }],
    ['ox_gravacao_bloco', { bytes: [1221, 30000] }, { 'x-ox-gravacao': String(id) }],
  ]), [{ ok: null }, { ok: null }]);
  const part = join(pastaGravacoes(), `${nomeBase()}.mp4.part`);
  b.processo.kill('SIGKILL');
  await new Promise((r) => b.processo.once('exit', r));
  await b.contexto.close();
  assert.ok(existsSync(part));
  b = await iniciarPrograma('gravacao-b', servico.porta, b);
  const incompleta = join(pastaGravacoes(), `${nomeBase()} (incompleta).mp4`);
  await ate(() => existsSync(incompleta), ESPERA, 'a gravação marcada como incompleta');
  assert.ok(!existsSync(part));
  assert.ok(readFileSync(incompleta).equals(AMOSTRA.subarray(0, 30000)));
  await ate(() => b.log().includes('gravações incompletas marcadas n=1'), ESPERA, 'o registro da marcação');
});

