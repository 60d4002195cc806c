// Web UI figures: the Brotli size of each page's scripts and style sheets as the program embeds
// them (quality 11), and the time from starting the program to its home screen showing the device
// ID (service double already running), median of 5 runs.
//
//   node bench/interface/interface.bench.mjs <built ui folder> <ondix-viewer> <ondix-service-double>
//
// The program hands its launch URL to a stand-in "chromium" on PATH; the page is opened in the
// system's Chromium through playwright-core; the clock stops when the ID shows.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

import { comandoDoNavegador } from '../../tests/double/navegador.mjs';

const [pasta, programa, dublê] = process.argv.slice(2);
const raiz = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(raiz, 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const brotli = (b) => brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

// What each page loads: its scripts (entry, preloads, and the chunks those import) and sheets.
function tamanhos() {
  const linhas = [];
  for (const pagina of readdirSync(pasta).filter((n) => n.endsWith('.html'))) {
    const html = readFileSync(join(pasta, pagina), 'utf8');
    const refs = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
    const scripts = new Set();
    const fila = refs.filter((r) => r.endsWith('.js'));
    while (fila.length) {
      const r = fila.pop();
      if (scripts.has(r)) continue;
      scripts.add(r);
      const texto = readFileSync(join(pasta, r), 'utf8');
      for (const m of texto.matchAll(/["'`]\.\/([\w.-]+\.js)["'`]/g)) fila.push(`assets/${m[1]}`);
    }
    const soma = (lista) => lista.reduce((n, r) => n + brotli(readFileSync(join(pasta, r))), 0);
    const cru = (lista) => lista.reduce((n, r) => n + readFileSync(join(pasta, r)).length, 0);
    const css = refs.filter((r) => r.endsWith('.css'));
    linhas.push({ pagina, scripts: [...scripts], js: cru([...scripts]), jsBr: soma([...scripts]), css: cru(css), cssBr: soma(css) });
  }
  return linhas;
}

function esperarSaida(p, re) {
  return new Promise((resolve, reject) => {
    let s = '';
    p.stdout.on('data', (d) => {
      s += d;
      const m = s.match(re);
      if (m) resolve(m);
    });
    p.on('exit', () => reject(new Error('terminou cedo')));
  });
}

// `base`: the profile's folders (kept between runs for a start with an existing identity).
const tUrl = [];
async function tempoAteId(porta, navegador, i, base = mkdtempSync(join(tmpdir(), 'ondix-bench-ui-')), manter = false) {
  const bin = join(base, 'bin');
  mkdirSync(bin, { recursive: true });
  rmSync(join(base, 'urls'), { force: true });
  const urls = join(base, 'urls');
  writeFileSync(join(bin, 'chromium'), `#!/bin/sh\n${comandoDoNavegador({ urls, sai: true })}\n`);
  chmodSync(join(bin, 'chromium'), 0o755);
  const t0 = performance.now();
  const p = spawn(programa, [], {
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, XDG_DATA_HOME: join(base, 'd'), XDG_CACHE_HOME: join(base, 'c'),
      XDG_STATE_HOME: join(base, 's'), DBUS_SESSION_BUS_ADDRESS: 'disabled:', ONDIX_PERFIL: `bench-${i}`,
      ONDIX_SERVIDOR: `http://127.0.0.1:${porta}/` },
    stdio: 'ignore',
  });
  try {
    let url = null;
    while (!url) {
      if (existsSync(urls)) url = readFileSync(urls, 'utf8').split('\n')[0] || null;
      if (!url) await new Promise((r) => setTimeout(r, 5));
    }
    tUrl.push(performance.now() - t0);
    const contexto = await navegador.newContext();
    const pagina = await contexto.newPage();
    await pagina.goto(url);
    await pagina.locator('.id-proprio').waitFor({ timeout: 60000 });
    const ms = performance.now() - t0;
    await contexto.close();
    return ms;
  } finally {
    p.kill('SIGTERM');
    await new Promise((r) => (p.exitCode !== null ? r() : p.on('exit', r)));
    if (!manter) rmSync(base, { recursive: true, force: true });
  }
}

for (const l of tamanhos()) {
  console.log(`${l.pagina}: scripts ${l.js} B -> brotli ${l.jsBr} B (${l.scripts.length} files); styles ${l.css} B -> brotli ${l.cssBr} B`);
}
if (programa && dublê) {
  const d = spawn(dublê, ['--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const porta = Number((await esperarSaida(d, /PORT=(\d+)/))[1]);
  const navegador = await chromium.launch({ executablePath: '/usr/bin/chromium', args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  const mediana = (v) => [...v].sort((a, b) => a - b)[2];
  const novos = [];
  for (let i = 0; i < 5; i++) novos.push(await tempoAteId(porta, navegador, i));
  const perfil = mkdtempSync(join(tmpdir(), 'ondix-bench-ui-'));
  await tempoAteId(porta, navegador, 9, perfil, true);
  const existentes = [];
  for (let i = 0; i < 5; i++) existentes.push(await tempoAteId(porta, navegador, 9, perfil, true));
  rmSync(perfil, { recursive: true, force: true });
  await navegador.close();
  d.kill('SIGTERM');
  const linha = (v) => `median ${mediana(v).toFixed(0)} ms (runs: ${v.map((t) => t.toFixed(0)).join(', ')})`;
  console.log(`start to home screen with the device ID, first run (registration): ${linha(novos)}`);
  console.log(`start to home screen with the device ID, existing identity: ${linha(existentes)}`);
  console.log(`of which start to the window's launch URL: ${linha(tUrl.slice(-5))}`);
}
