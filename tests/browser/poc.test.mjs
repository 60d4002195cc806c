// The streaming test page in Chromium against the real program: the test pattern is streamed
// over a local WebRTC connection, decoded by the page at its real size, and stopped again.
//
// Needs: ONDIX_VIEWER_BIN, ONDIX_UI_DIR, ONDIX_ARTEFATOS (folder for the screenshot), a display.
// Runs in a network namespace of its own with only loopback up, so the program's probed local
// address (no route: 127.0.0.1) and every candidate stay on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { comandoDoNavegador } from '../double/navegador.mjs';
import { SEM_OMNIBOX, removerAoFim } from '../interface/comum.mjs';

const programa = process.env.ONDIX_VIEWER_BIN;
const require = createRequire(join(process.env.ONDIX_UI_DIR, 'package.json'));
const { chromium } = require('playwright-core');
const comoRoot = process.getuid?.() === 0;

async function ate(cond, ms, oque) {
  const fim = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > fim) throw new Error(`tempo esgotado esperando ${oque}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('a página de teste recebe e decodifica o padrão de teste', async (t) => {
  const pasta = mkdtempSync(join(tmpdir(), 'ondix-poc-'));
  const bin = join(pasta, 'bin');
  mkdirSync(bin, { recursive: true });
  const urls = join(pasta, 'urls');
  // A stand-in "chromium" hands the launch URL to the test instead of opening a window, and ends.
  writeFileSync(join(bin, 'chromium'), `#!/bin/sh\n${comandoDoNavegador({ urls, sai: true })}\n`);
  chmodSync(join(bin, 'chromium'), 0o755);
  let saida = '';
  const filho = spawn(programa, [], {
    env: {
      ...process.env,
      NO_COLOR: '1',
      PATH: `${bin}:${process.env.PATH}`,
      XDG_DATA_HOME: join(pasta, 'data'),
      XDG_CACHE_HOME: join(pasta, 'cache'),
      XDG_STATE_HOME: join(pasta, 'state'),
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
      ONDIX_PERFIL: 'teste-poc',
      ONDIX_SERVIDOR: 'http://127.0.0.1:1/',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  filho.stdout.on('data', (d) => (saida += d));
  filho.stderr.on('data', (d) => (saida += d));
  t.after(() => filho.kill('SIGKILL'));
  removerAoFim(t, pasta);
  // The program's output stays next to the screenshot, and goes into the test's own output when
  // the test did not reach its end (a rerun overwrites the file).
  let chegouAoFim = false;
  t.after(() => {
    if (!chegouAoFim) console.error(`saída do programa:\n${saida.slice(-30000)}`);
    if (!process.env.ONDIX_ARTEFATOS) return;
    mkdirSync(process.env.ONDIX_ARTEFATOS, { recursive: true });
    writeFileSync(join(process.env.ONDIX_ARTEFATOS, 'poc-programa.log'), saida);
  });

  const url = await ate(() => existsSync(urls) && readFileSync(urls, 'utf8').split('\n')[0], 20000, 'a URL de início');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      '--allow-loopback-in-peer-connection', `--disable-features=WebRtcHideLocalIpsWithMdns,${SEM_OMNIBOX}`,
      ...(comoRoot ? ['--no-sandbox'] : [])],
  });
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  assert.equal((await page.goto(url)).status(), 200);
  // The launch opened the main page; the test page lives in the same origin and window.
  await page.goto(new URL('/poc.html?janela=main', url).href);
  assert.equal(await page.textContent('#status'), '● Parado');

  await page.selectOption('#fonte', 'padrao');
  await page.click('#iniciar');
  // The program's first offer also loads GStreamer and has webrtcbin generate its DTLS certificate:
  // the wait is above the program's own bounds on webrtcbin.
  await ate(async () => (await page.textContent('#status')) === '● Recebendo vídeo', 90000,
    `a conexão (status: ${await page.textContent('#status')})\n${saida}`);
  const medida = async (rotulo) =>
    page.evaluate((r) => {
      const dts = [...document.querySelectorAll('#medidas dt')];
      const dt = dts.find((d) => d.textContent === r);
      return dt ? dt.nextElementSibling.textContent : null;
    }, rotulo);
  await ate(async () => Number(await medida('Quadros')) > 10, 20000, 'quadros decodificados');
  assert.equal(await medida('Resolução'), '1280×720');
  assert.equal(await medida('Codec'), 'video/H264');
  assert.match(await medida('Encoder no host'), /openh264/i);
  const tamanho = await page.evaluate(() => [document.getElementById('video').videoWidth, document.getElementById('video').videoHeight]);
  assert.deepEqual(tamanho, [1280, 720]);
  const artefatos = process.env.ONDIX_ARTEFATOS;
  if (artefatos) {
    mkdirSync(artefatos, { recursive: true });
    await page.screenshot({ path: join(artefatos, 'poc-padrao.png') });
  }
  assert.match(saida, /conectado; enviando vídeo/);

  await page.click('#parar');
  await ate(async () => (await page.textContent('#status')) === '● Parado', 10000, 'a parada');
  assert.equal(await page.isHidden('#vazio'), false);
  await ate(() => saida.includes('envio de vídeo encerrado'), 10000, 'o fim do envio');
  // A second start after the stop works again.
  await page.click('#iniciar');
  // The program's first offer also loads GStreamer and has webrtcbin generate its DTLS certificate:
  // the wait is above the program's own bounds on webrtcbin.
  await ate(async () => (await page.textContent('#status')) === '● Recebendo vídeo', 90000, 'a segunda conexão')
    .catch(async (e) => {
      throw new Error(`${e.message}: ${await page.textContent('#status')}\n${saida.slice(-30000)}`);
    });
  await page.click('#parar');
  await ate(async () => (await page.textContent('#status')) === '● Parado', 10000, 'a segunda parada');
  chegouAoFim = true;
});
