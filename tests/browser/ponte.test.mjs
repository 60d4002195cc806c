// The real program against a real Chromium: the page opens through the launch URL, calls
// commands over the bridge, receives events, posts a raw body; and the program started with the
// system's Chromium opens its main window.
//
// Needs: ONDIX_VIEWER_BIN (the program), ONDIX_UI_DIR (ui/, for playwright-core), a display
// (run under xvfb-run) and /usr/bin/chromium.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { comandoDoNavegador } from '../double/navegador.mjs';
import { SEM_OMNIBOX, fatorDeCarga, removerAoFim } from '../interface/comum.mjs';

const programa = process.env.ONDIX_VIEWER_BIN;
const require = createRequire(join(process.env.ONDIX_UI_DIR, 'package.json'));
const { chromium } = require('playwright-core');
const comoRoot = process.getuid?.() === 0;

// Waits for `cond()` to hold, checking after each event of the program's output or every 50 ms,
// up to `ms` (stretched by fatorDeCarga).
async function ate(cond, ms, oque) {
  const fim = Date.now() + ms * fatorDeCarga();
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > fim) throw new Error(`tempo esgotado esperando ${oque}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The program is killed when the test ends, and then its folder goes unless the test failed.
function iniciar(t, env) {
  const pasta = mkdtempSync(join(tmpdir(), 'ondix-ponte-programa-'));
  const filho = spawn(programa, [], {
    env: {
      ...process.env,
      NO_COLOR: '1',
      XDG_DATA_HOME: join(pasta, 'data'),
      XDG_CACHE_HOME: join(pasta, 'cache'),
      XDG_STATE_HOME: join(pasta, 'state'),
      // No session bus: the device key goes to the profile's key file instead of a keyring that
      // a virtual display cannot unlock.
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
      ...env(pasta),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let saida = '';
  filho.stdout.on('data', (d) => (saida += d));
  filho.stderr.on('data', (d) => (saida += d));
  const fim = new Promise((r) => filho.on('exit', (code, sinal) => r({ code, sinal })));
  t.after(() => filho.kill('SIGKILL'));
  removerAoFim(t, pasta);
  return { filho, pasta, fim, saida: () => saida };
}

async function terminou(p, ms) {
  return Promise.race([p.fim, new Promise((r) => setTimeout(() => r(null), ms))]);
}

// The cases start programs of their own (own folders, profiles and window names) and wait on them
// most of the time, one on a browser that starts late on purpose: they run side by side.
describe('o programa e o Chromium', { concurrency: true }, () => {
  test('a página principal fala com o programa pela ponte', async (t) => {
    // A stand-in "chromium" first on PATH hands the launch URL it is sent to over its DevTools
    // connection to the test instead of opening it.
    let urls;
    const p = iniciar(t, (pasta) => {
      const bin = join(pasta, 'bin');
      mkdirSync(bin, { recursive: true });
      urls = join(pasta, 'urls');
      // It stays up, as a browser does while its windows are open.
      writeFileSync(join(bin, 'chromium'), `#!/bin/sh\n${comandoDoNavegador({ urls })}\n`);
      chmodSync(join(bin, 'chromium'), 0o755);
      // The service is a loopback port where nothing listens: registering fails at once as
      // unreachable, and the program retries on its own schedule or when asked.
      return { PATH: `${bin}:${process.env.PATH}`, ONDIX_PERFIL: 'teste-navegador', ONDIX_SERVIDOR: 'http://127.0.0.1:1/' };
    });

    const url = await ate(() => existsSync(urls) && readFileSync(urls, 'utf8').split('\n')[0], 20000, 'a URL de início');
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/_inicio\?codigo=[0-9a-f]{64}&pagina=index\.html&janela=main$/);
    assert.ok(!p.saida().includes(url.split('codigo=')[1].split('&')[0]), 'o código de início não vai para o log');

    const browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
        `--disable-features=${SEM_OMNIBOX}`, ...(comoRoot ? ['--no-sandbox'] : [])],
    });
    t.after(() => browser.close());
    const page = await (await browser.newContext()).newPage();
    // Every bridge connection of the page passes through the test, which can drop it.
    const conexoes = [];
    await page.routeWebSocket(/\/ipc\/ws/, (ws) => {
      conexoes.push({ pagina: ws, programa: ws.connectToServer() });
    });
    const resp = await page.goto(url);
    assert.equal(resp.status(), 200);
    assert.match(page.url(), /\/index\.html\?janela=main$/);
    const csp = resp.headers()['content-security-policy'];
    assert.match(csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+/);
    assert.ok(csp.includes(`connect-src ${new URL(url).origin} ws://${new URL(url).host}`));
    assert.equal(Object.keys(resp.headers()).filter((h) => h.startsWith('access-control-')).length, 0);
    await ate(async () => (await page.title()) === 'Ondix Viewer (teste-navegador)', 10000, 'o título da janela');

    // The same code again is refused.
    const again = await page.request.get(url, { maxRedirects: 0 });
    assert.equal(again.status(), 401);

    const r = await page.evaluate(async () => {
      const href = document.querySelector('link[rel=modulepreload]').href;
      const ponte = await import(href);
      window.ponteDoTeste = ponte;
      const out = { dentro: await ponte.emShell() };
      out.estado = await ponte.invoke('ox_obter_estado');
      const eventos = [];
      ponte.listen('ox:servidor', (p) => eventos.push(p));
      out.tentar = await ponte.invoke('ox_tentar_novamente');
      // The retry registers again: "registrando", then "offline" once the attempt failed.
      const tentouDeNovo = () => {
        const i = eventos.findIndex((e) => e.fase === 'registrando');
        return i >= 0 && eventos.slice(i + 1).some((e) => e.fase === 'offline');
      };
      const limite = Date.now() + 10000;
      while (!tentouDeNovo() && Date.now() < limite) await new Promise((ok) => setTimeout(ok, 20));
      out.eventos = eventos;
      out.bruto = await ponte
        .invokeBinario('ox_teste_relatorio', new Uint8Array([1, 2, 3]), { 'x-ox-sessao': 'abc' })
        .then((v) => ({ ok: v }), (e) => ({ err: e }));
      out.json = await ponte.invokeBinario('poc_relatorio', { medidas: { fps: 60 } });
      out.desconhecido = await ponte.invoke('ox_nao_existe').then((v) => ({ ok: v }), (e) => ({ err: e }));
      out.fechar = await ponte.janela.fechar().then(() => 'fechou', (e) => e);
      out.versao = await ponte.janela.versao();
      return out;
    });
    assert.equal(r.dentro, true);
    // Without a device ID yet there is no identity; the server phase depends on how far the first
    // registration got.
    assert.ok(['conectando', 'registrando', 'offline'].includes(r.estado.servidor.fase), JSON.stringify(r.estado));
    assert.deepEqual({ ...r.estado, servidor: null }, { servidor: null, identidade: null, pedido: null, sessao: null });
    assert.equal(r.tentar, null);
    const depois = r.eventos.slice(r.eventos.findIndex((e) => e.fase === 'registrando'));
    assert.deepEqual(depois[0], { fase: 'registrando' }, JSON.stringify(r.eventos));
    const falhou = depois.find((e) => e.fase === 'offline');
    assert.deepEqual(falhou.erro, { tipo: 'inacessivel' }, JSON.stringify(r.eventos));
    assert.ok(Number.isInteger(falhou.proximaTentativa) && falhou.proximaTentativa > Date.now() - 60000,
      JSON.stringify(r.eventos));
    assert.match(r.bruto.err, /^invalid args `medidas` for command `ox_teste_relatorio`: expected a value/);
    assert.equal(r.json, null);
    assert.deepEqual(r.desconhecido, { err: 'command ox_nao_existe not found' });
    assert.equal(r.fechar, 'Command janela.fechar not allowed by ACL');
    assert.equal(typeof r.versao, 'string');
    assert.match(p.saida(), /relatório do PoC 1 medidas=\{"fps":60\}/);

    // A dropped connection is not a closed window: the page joins the bridge again by itself.
    const antes = conexoes.length;
    conexoes.at(-1).programa.close();
    conexoes.at(-1).pagina.close();
    await ate(() => conexoes.length > antes, 10000, 'a página reconectar');
    const depoisDaQueda = await ate(
      () => page.evaluate(() => window.ponteDoTeste.invoke('ox_obter_estado').then((v) => v, () => null)),
      10000, 'uma resposta depois de reconectar');
    assert.ok('servidor' in depoisDaQueda);

    // Nor is a crashed renderer: the program waits, and the reloaded page is served.
    const cdp = await page.context().newCDPSession(page);
    const caiu = new Promise((r) => page.once('crash', r));
    cdp.send('Page.crash').catch(() => {});  // never answered: the renderer is gone
    await Promise.race([caiu, new Promise((_, falha) => setTimeout(() => falha(new Error('a página não caiu')), 10000))]);
    assert.equal(await terminou(p, 3000), null, p.saida());
    assert.match(p.saida(), /conexão da janela perdida; aguardando a página rotulo=main/);
    const paginaDaJanela = page.url();
    await page.close();
    const recarregada = await page.context().newPage();
    // Its bridge connection passes through the test, which loses what the page says on it as it
    // goes away, as a busy machine can: the page's notice must reach the program another way.
    await recarregada.routeWebSocket(/\/ipc\/ws/, (ws) => {
      const programa = ws.connectToServer();
      ws.onMessage((m) => {
        if (!String(m).includes('"fechando"')) programa.send(m);
      });
    });
    await recarregada.goto(paginaDaJanela);
    await ate(async () => (await recarregada.title()) === 'Ondix Viewer (teste-navegador)', 10000, 'a página recarregada');
    assert.equal(await terminou(p, 0), null, p.saida());

    // Closing the only window (no tray here) ends the program.
    await recarregada.close();
    const fim = await terminou(p, 15000);
    assert.deepEqual(fim, { code: 0, sinal: null }, p.saida());
  });

  // The program started with the system's Chromium opens its main window: at once, and also when
  // the browser takes longer to ask for its page than a launch code once lived (a first start on a
  // busy machine); such a window used to stay blank for good.
  for (const [nome, atraso] of [['o programa abre a janela principal no Chromium do sistema', 0],
    ['a janela principal abre também quando o Chromium demora a iniciar', 35]]) {
    test(nome, { skip: !process.env.DISPLAY }, async (t) => {
      // A profile and so a window name of its own: the two cases share the display.
      const perfil = atraso ? 'teste-janela-lenta' : 'teste-janela';
      const p = iniciar(t, (pasta) => {
        if (!atraso) return { ONDIX_PERFIL: perfil, ONDIX_SERVIDOR: 'http://127.0.0.1:1/' };
        // The slow start itself: the browser the program launches only begins after `atraso` s.
        const bin = join(pasta, 'bin');
        mkdirSync(bin, { recursive: true });
        writeFileSync(join(bin, 'chromium'), `#!/bin/sh\nsleep ${atraso}\nexec /usr/bin/chromium "$@"\n`);
        chmodSync(join(bin, 'chromium'), 0o755);
        return { PATH: `${bin}:${process.env.PATH}`, ONDIX_PERFIL: perfil, ONDIX_SERVIDOR: 'http://127.0.0.1:1/' };
      });
      let janela;
      try {
        janela = await ate(() => {
          const r = spawnSync('xdotool', ['search', '--name', `^Ondix Viewer \\(${perfil}\\)$`], { encoding: 'utf8' });
          return r.status === 0 && r.stdout.trim();
        }, 60000 + atraso * 1000, 'a janela principal');
      } catch (e) {
        // What the browser's windows are called instead, and what the program said meanwhile.
        const nomes = spawnSync('xdotool', ['search', '--class', 'ondix-viewer', 'getwindowname', '%@'], { encoding: 'utf8' }).stdout;
        e.message += `\njanelas: ${JSON.stringify(nomes.trim().split('\n'))}\n${p.saida().slice(-4000)}`;
        throw e;
      }
      assert.ok(janela);
      // Every local user can read a process's command line: the browser's carry neither a launch
      // code nor the cookie. (Chromium rewrites its own into one line.)
      const linhas = spawnSync('pgrep', ['-f', join(p.pasta, 'cache')], { encoding: 'utf8' }).stdout.trim().split('\n')
        .filter(Boolean).map((pid) => {
          try {
            return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
          } catch {
            return ''; // gone meanwhile
          }
        });
      assert.ok(linhas.some((l) => l.includes(' --app=http://127.0.0.1:')), 'o processo do navegador');
      for (const l of linhas) assert.ok(!/[0-9a-f]{64}|ox_sessao/.test(l), `segredo na linha de comando: ${l}`);
      p.filho.kill('SIGTERM');
      const fim = await terminou(p, 15000);
      assert.deepEqual(fim, { code: 0, sinal: null }, p.saida());
      // The browser's helper processes follow its main process out.
      const restos = () => spawnSync('pgrep', ['-f', join(p.pasta, 'cache')], { encoding: 'utf8' });
      if (!restos().error) await ate(() => restos().stdout.trim() === '', 10000, 'o fim do navegador');
    });
  }

  // The program's whole log holds none of the secrets it was given or made. Each entry is a secret
  // and the forms it could be written in.
  test('o log do programa não traz nenhum segredo', async (t) => {
    let urls;
    const senhaDaUrl = 'senha-da-url-7Qx';
    const p = iniciar(t, (pasta) => {
      const bin = join(pasta, 'bin');
      mkdirSync(bin, { recursive: true });
      urls = join(pasta, 'urls');
      writeFileSync(join(bin, 'chromium'), `#!/bin/sh\n${comandoDoNavegador({ urls })}\n`);
      chmodSync(join(bin, 'chromium'), 0o755);
      return {
        PATH: `${bin}:${process.env.PATH}`,
        ONDIX_PERFIL: 'teste-segredos',
        ONDIX_SERVIDOR: `http://ana:${senhaDaUrl}@127.0.0.1:1/`,
        SPDLOG_LEVEL: 'trace',
      };
    });

    const url = await ate(() => existsSync(urls) && readFileSync(urls, 'utf8').split('\n')[0], 20000, 'a URL de início');
    const codigo = url.split('codigo=')[1].split('&')[0];
    const resp = await fetch(url, { redirect: 'manual' });
    assert.equal(resp.status, 302);
    const cookie = resp.headers.get('set-cookie').split(';')[0];
    const segredoDoCookie = cookie.split('=')[1];
    // A page with the cookie reaches the program (the secret is in use, not only issued).
    const pagina = await fetch(new URL(resp.headers.get('location'), url), { headers: { cookie } });
    assert.equal(pagina.status, 200);

    // The device key is made at start; without a session bus it lives in the profile's key file.
    const chave = await ate(() => {
      const achar = spawnSync('find', [p.pasta, '-name', '*.key', '-type', 'f'], { encoding: 'utf8' });
      const arquivo = achar.stdout.trim().split('\n')[0];
      return arquivo && readFileSync(arquivo);
    }, 20000, 'a chave do dispositivo');
    assert.ok(chave.length >= 32);
    await ate(() => /fase=offline/.test(p.saida()), 20000, 'a primeira tentativa de registro');

    const segredos = [
      ['senha da URL do servidor', [senhaDaUrl]],
      ['código de início', [codigo]],
      ['segredo do cookie', [segredoDoCookie]],
      ['chave do dispositivo', [chave.toString('hex'), chave.toString('base64'), chave.toString('base64url')]],
      // Credenciais TURN: acrescentar aqui [nome, [formas]] quando o programa as receber.
    ];
    p.filho.kill('SIGTERM');
    const fim = await terminou(p, 15000);
    assert.deepEqual(fim, { code: 0, sinal: null }, p.saida());
    const log = p.saida();
    assert.ok(log.includes('dados do app'), log);
    for (const [nome, formas] of segredos) {
      for (const forma of formas) assert.ok(!log.includes(forma), `${nome} no log`);
    }
  });
});
