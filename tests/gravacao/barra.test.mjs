// A person records a real session from the toolbar: B controls A, clicks the recording button,
// lets it run a few seconds and stops it. The page's MediaRecorder (with Chromium's fake
// microphone) sends its chunks to B, A's recording notice is on while it runs, and B's videos
// folder then holds a progressive MP4 of the recording's length with the picture (a key frame at
// least every 2 s) and the sound.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { abrirNavegador, ate, capturar } from '../interface/comum.mjs';
import { chamarEAceitar, encerrarProgramas, iniciarPrograma, iniciarServico } from '../interface/programas.mjs';

const ESPERA = 60000;
let navegador;
let servico;
let a;
let b;

before(async () => {
  navegador = await abrirNavegador(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
  servico = await iniciarServico();
  const iniciar = (perfil) => iniciarPrograma({ perfil, porta: servico.porta, navegador, prefixo: 'ondix-gravacao-barra', casa: true, espera: ESPERA });
  [a, b] = await Promise.all([iniciar('barra-a'), iniciar('barra-b')]);
});

after(async () => {
  await encerrarProgramas([a, b], [navegador]);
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

test('gravar pela barra da sessão deixa um MP4 progressivo com imagem e som na pasta de vídeos', async () => {
  await chamarEAceitar(a, b);
  const p = b.pagina;
  await p.locator('.tela-sessao').waitFor({ timeout: 90000 });
  await p.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0, null, { timeout: ESPERA });
  const botao = p.locator('.sessao-gravar');
  await p.waitForFunction(() => !document.querySelector('.sessao-gravar').disabled);

  // A's desktop changes colour four times a second, so that the picture keeps coming.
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
    // The button's clock reaches 5 s.
    await p.waitForFunction(() => document.querySelector('.sessao-gravacao-tempo')?.textContent === '00:05', null, { timeout: ESPERA });
    await capturar(p, 'gravacao-programa-gravando');
    await botao.click();
    duracao = (Date.now() - inicio) / 1000;
  } finally {
    clearInterval(mudar);
  }
  await ate(async () => (await avisoEmA()) === false, ESPERA, 'o aviso de gravação desligado em A');
  await p.waitForFunction(() => [...document.querySelectorAll('.toast-titulo')].some((e) => e.textContent === 'Gravação salva'),
    null, { timeout: ESPERA });
  const titulos = await p.locator('.toast-titulo').allTextContents();
  assert.deepEqual(titulos, ['Gravação salva'], 'nem aviso de falta de áudio nem de falha');
  const texto = await p.locator('.toast-texto').textContent();
  const nome = texto.replace(/ em Vídeos › Ondix Viewer\.$/, '');
  assert.match(nome, /^Sessão \d{3} \d{3} \d{3} - \d{4}-\d{2}-\d{2} \d{2}h\d{2}\.mp4$/);

  const pasta = join(b.casa, 'Videos', 'Ondix Viewer');
  assert.deepEqual(readdirSync(pasta), [nome]);
  const arquivo = join(pasta, nome);
  assert.deepEqual(caixasDoTopo(arquivo), ['ftyp', 'moov', 'mdat']);
  const sonda = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name:format=duration', '-of', 'json', arquivo],
    { encoding: 'utf8' });
  assert.equal(sonda.status, 0, sonda.stderr);
  const info = JSON.parse(sonda.stdout);
  const fluxos = info.streams.map((s) => `${s.codec_type}:${s.codec_name}`).sort();
  assert.deepEqual(fluxos, ['audio:opus', 'video:h264']);
  const segundos = Number(info.format.duration);
  assert.ok(segundos > duracao - 1.5 && segundos < duracao + 1.5, `${segundos} s gravados em ${duracao} s`);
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
