// A person records a real session from the toolbar: B controls A, clicks the recording button,
// lets it run a few seconds and stops it, three times in one run of B. B's pages are in B's own
// Chromium (with the fake media devices but no fake prompt answer), so the microphone comes
// through the program's own permission pipe. The page's MediaRecorder sends its chunks to B, A's
// recording notice is on while it runs, and B's videos folder then holds a progressive MP4 of each
// recording's length with the picture (a key frame at least every 2 s) and the sound from start
// to end; B lives through every recording (a sanitizer build: a bad free ends it).
import { after, before, test as testeNode } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { abrirNavegador, ate, capturar } from '../interface/comum.mjs';
import {
  chamarEAceitar, comRegistros, encerrarProgramas, iniciarPrograma, iniciarServico,
} from '../interface/programas.mjs';

const ESPERA = 60000;
let navegador;
let servico;
let a;
let b;
// A failing case also shows the end of A's and B's logs.
const test = (nome, ...resto) => {
  const corpo = resto.pop();
  return testeNode(nome, ...resto, comRegistros(() => [a, b], corpo));
};

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
  const iniciar = (perfil, extra) => iniciarPrograma({
    perfil, porta: servico.porta, navegador, prefixo: 'ondix-gravacao-barra', casa: true, espera: ESPERA, ...extra,
  });
  [a, b] = await Promise.all([
    iniciar('barra-a'),
    iniciar('barra-b', { chromiumProprio: ['--use-fake-device-for-media-stream'] }),
  ]);
});

after(async () => {
  await encerrarProgramas([a, b], [navegador, b?.navegador]);
  for (const i of [a, b]) if (i) assert.deepEqual(i.erros, [], `erros de script na página de ${i.perfil}`);
});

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

// The controlled side's recording notice flag, asked through A's own page.
const avisoEmA = () => a.pagina.evaluate(async () => {
  const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
  return (await import(href)).invoke('ox_gravacao_estado', {});
});

const pastaGravacoes = () => join(b.casa, 'Videos', 'Ondix Viewer');
const gravacoes = () => (existsSync(pastaGravacoes()) ? readdirSync(pastaGravacoes()).filter((n) => n.endsWith('.mp4')).sort() : []);

// One recording from the toolbar, `segundos` long on the button's clock, with A's desktop
// changing colour four times a second so that the picture keeps coming. Resolves with the saved
// file's name and the wall-clock length, once the page has shown the saved notice for it.
async function gravar(segundos, { captura } = {}) {
  const p = b.pagina;
  const botao = p.locator('.sessao-gravar');
  await p.waitForFunction(() => !document.querySelector('.sessao-gravar').disabled);
  const antes = gravacoes();
  let cor = 0;
  let duracao;
  const mudar = setInterval(() => {
    cor = (cor + 1) % 4;
    spawnSync('xsetroot', ['-solid', ['#1d4ed8', '#16a34a', '#dc2626', '#f59e0b'][cor]], { env: { ...process.env, DISPLAY: a.display } });
  }, 250);
  try {
    await botao.click();
    await p.locator('.sessao-gravar.gravando').waitFor();
    const inicio = Date.now();
    // A is told: its notice is on.
    await ate(avisoEmA, ESPERA, 'o aviso de gravação ligado em A');
    // The clock ticks once a second from the wall clock: on a busy machine a late tick skips a
    // second, so the wait is for the clock to have reached `segundos`, not to show it exactly;
    // and it looks on a timer, not on frames, which a busy or covered window may not draw.
    await p.waitForFunction((s) => {
      const m = /^(\d+):(\d+)$/.exec(document.querySelector('.sessao-gravacao-tempo')?.textContent ?? '');
      return m && Number(m[1]) * 60 + Number(m[2]) >= s;
    }, segundos, { timeout: ESPERA, polling: 250 });
    if (captura) await capturar(p, captura);
    await botao.click();
    duracao = (Date.now() - inicio) / 1000;
  } catch (e) {
    // Said plainly when the program died under the recording (the case adds the end of its log).
    if (b.processo.exitCode !== null || b.processo.signalCode !== null) {
      throw new Error(`o programa de B terminou (${b.processo.exitCode ?? b.processo.signalCode}): ${e.message}`);
    }
    throw e;
  } finally {
    clearInterval(mudar);
  }
  await ate(async () => (await avisoEmA()) === false, ESPERA, 'o aviso de gravação desligado em A');
  const nome = await ate(() => gravacoes().find((n) => !antes.includes(n)), ESPERA, 'o arquivo da gravação');
  const aviso = `${nome} em Vídeos › Ondix Viewer.`;
  await p.waitForFunction((t) => [...document.querySelectorAll('.toast-texto')].some((e) => e.textContent === t), aviso,
    { timeout: ESPERA });
  const titulos = await p.locator('.toast-titulo').allTextContents();
  assert.deepEqual([...new Set(titulos)], ['Gravação salva'], 'nem aviso de falta de áudio nem de falha');
  assert.equal(b.processo.exitCode, null, 'o programa de B terminou');
  assert.equal(b.processo.signalCode, null, 'o programa de B terminou');
  return { nome, duracao };
}

// The file's streams and its length (s).
function sondar(arquivo) {
  const sonda = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name:format=duration', '-of', 'json', arquivo],
    { encoding: 'utf8' });
  assert.equal(sonda.status, 0, sonda.stderr);
  const info = JSON.parse(sonda.stdout);
  return { fluxos: info.streams.map((s) => `${s.codec_type}:${s.codec_name}`).sort(), segundos: Number(info.format.duration) };
}

// The microphone's sound lasts the whole recording: Opus packets from the start to the end
// without a gap, and the fake microphone's beeps are heard in them.
function verificarSom(arquivo) {
  const { fluxos, segundos } = sondar(arquivo);
  assert.deepEqual(fluxos, ['audio:opus', 'video:h264']);
  const tempos = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'a', '-show_entries', 'packet=pts_time', '-of', 'csv=p=0',
    arquivo], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean).map(Number);
  assert.ok(tempos.length > 0, 'nenhum pacote de som');
  assert.ok(tempos[0] < 0.5, `o som começa em ${tempos[0]} s`);
  assert.ok(tempos.at(-1) > segundos - 1, `o som acaba em ${tempos.at(-1)} s de ${segundos} s`);
  for (let i = 1; i < tempos.length; i++) {
    assert.ok(tempos[i] - tempos[i - 1] < 0.5, `som interrompido entre ${tempos[i - 1]} s e ${tempos[i]} s de ${segundos} s`);
  }
  const volume = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', arquivo, '-map', '0:a', '-af', 'volumedetect', '-f', 'null', '-'],
    { encoding: 'utf8' }).stderr.match(/max_volume: (-?[\d.]+) dB/);
  assert.ok(volume && Number(volume[1]) > -40, `volume máximo ${volume?.[1]} dB`);
}

test('gravar pela barra da sessão deixa um MP4 progressivo com imagem e som na pasta de vídeos', async () => {
  await chamarEAceitar(a, b);
  const p = b.pagina;
  await p.locator('.tela-sessao').waitFor({ timeout: 90000 });
  await p.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0, null, { timeout: ESPERA });

  const { nome, duracao } = await gravar(5, { captura: 'gravacao-programa-gravando' });
  assert.match(nome, /^Sessão \d{3} \d{3} \d{3} - \d{4}-\d{2}-\d{2} \d{2}h\d{2}\.mp4$/);
  assert.deepEqual(readdirSync(pastaGravacoes()), [nome]);
  const arquivo = join(pastaGravacoes(), nome);
  assert.deepEqual(caixasDoTopo(arquivo), ['ftyp', 'moov', 'mdat']);
  const { segundos } = sondar(arquivo);
  assert.ok(segundos > duracao - 1.5 && segundos < duracao + 1.5, `${segundos} s gravados em ${duracao} s`);
  verificarSom(arquivo);
  // A key frame at least every 2 s: the first frame is one, and no frame comes 2 s or more after
  // the last key frame without being one itself (the picture comes only when the screen changes).
  const pacotes = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=pts_time,flags', '-of', 'csv=p=0',
    arquivo], { encoding: 'utf8' }).stdout.trim().split('\n').map((l) => l.split(','));
  assert.ok(pacotes.length >= 10, `${pacotes.length} quadros`);
  assert.ok(pacotes[0][1].startsWith('K'));
  let chave = Number(pacotes[0][0]);
  for (const [pts, marcas] of pacotes) {
    if (marcas.startsWith('K')) chave = Number(pts);
    else assert.ok(Number(pts) - chave < 2.05, `quadro em ${pts} s, última chave em ${chave} s`);
  }
  // Every packet of both streams decodes. The frames keep the file's own time base: the picture
  // comes at a variable rate, which a guessed constant rate would squeeze into equal times.
  const leitura = spawnSync('ffmpeg', ['-v', 'error', '-i', arquivo, '-map', '0', '-enc_time_base', '-1', '-f', 'null', '-'],
    { encoding: 'utf8' });
  assert.equal(leitura.status, 0, leitura.stderr);
  assert.equal(leitura.stderr.trim(), '');
});

test('uma segunda e uma terceira gravação na mesma execução também guardam imagem e som do começo ao fim', async () => {
  const nomes = [(await gravar(3)).nome, (await gravar(3)).nome];
  for (const nome of nomes) verificarSom(join(pastaGravacoes(), nome));
  assert.equal(gravacoes().length, 3);
  assert.doesNotMatch(b.log(), /AddressSanitizer|runtime error/);
});
