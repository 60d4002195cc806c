// The program's own Chromium as a person meets it: B runs with its browser on its own X display
// (no window manager), with a TMPDIR of the test's own.
// - Root only (the fixed password is written without the administrator's prompt): B calls A, types
//   A's fixed password on "Tenho a senha de acesso" and presses Enter; the session starts, and B's
//   browser neither offers to store the password nor stores it.
// - A second start on B's profile brings B's main window forward (the keyboard focus goes to it
//   from the person's window) and ends without a failure.
// - B ended by SIGTERM leaves nothing of its browser in the temporary folder.
import { after, before, test as testeNode } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, rmdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { abrirNavegador, ate } from '../interface/comum.mjs';
import {
  adotar, comRegistros, encerrarProgramas, idDe, iniciarPrograma, iniciarServico,
} from '../interface/programas.mjs';

const ESPERA = 60000;
const ROOT = process.getuid?.() === 0;
const SENHA_FIXA = 'granito-lavandas-42';
let navegador;
let servico;
let a;
let b;
// B's TMPDIR.
const temporaria = mkdtempSync(join(tmpdir(), 'ondix-np-tmp-'));
const test = (nome, ...resto) => {
  const corpo = resto.pop();
  return testeNode(nome, ...resto, comRegistros(() => [a, b], corpo));
};

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
  const iniciar = (perfil, extra) => iniciarPrograma({
    perfil, porta: servico.porta, navegador, prefixo: 'ondix-navegador-proprio', espera: ESPERA, ...extra,
  });
  b = await iniciar(`np-b-${process.pid}`, { chromiumProprio: [], ambiente: { TMPDIR: temporaria } });
  if (ROOT) a = await iniciar(`np-a-${process.pid}`);
});

after(async () => {
  await encerrarProgramas([a, b], [navegador, b?.navegador]);
  rmSync(temporaria, { recursive: true, force: true });
});

function invocar(pagina, comando, argumentos) {
  return pagina.evaluate(async ([c, arg]) => {
    const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
    return (await import(href)).invoke(c, arg);
  }, [comando, argumentos]);
}

// Whether B's browser profile's password store (its files) names the address `origem`: a stored
// login keeps its address as it is.
function loginGuardado(origem) {
  const pasta = join(b.pasta, 'cache', 'ondix-viewer', `webview-${b.perfil}`, 'Default');
  return ['Login Data', 'Login Data-journal'].some((n) => existsSync(join(pasta, n)) && readFileSync(join(pasta, n)).includes(origem));
}

test('a senha fixa digitada no navegador do programa não é oferecida para guardar nem guardada',
  { skip: !ROOT && 'só um programa que roda como root grava a senha fixa sem o pedido de administrador' }, async () => {
    const perfilA = a.perfil;
    const arquivo = join('/etc/ondix-viewer', 'nao-assistido', `config-${perfilA}.json`);
    const existia = existsSync('/etc/ondix-viewer');
    try {
      await a.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
      const estado = await invocar(a.pagina, 'ox_nao_assistido_configurar', { ligar: true, senha: SENHA_FIXA, idsAutorizados: [] });
      assert.equal(estado.ligado, true, JSON.stringify(estado));
      // Chromium's own account of what its password manager decides, kept while this page is open.
      const registro = await b.contexto.newPage();
      await registro.goto('chrome://password-manager-internals');
      const p = b.pagina;
      await p.bringToFront();
      await p.locator('.badge-servidor[data-fase="online"]').waitFor();
      await p.locator('#parceiro-id').fill(await idDe(a));
      await p.keyboard.press('Enter');
      await p.locator('.modal-chamada').waitFor();
      await p.click('.chamada-tenho-senha');
      await p.locator('.chamada-form-senha input').pressSequentially(SENHA_FIXA);
      await p.keyboard.press('Enter');
      await p.locator('.tela-sessao').waitFor({ timeout: 90000 });
      // The browser saw the password go (the form's submission), and decided not to keep it.
      const visto = () => registro.evaluate(() => document.body.innerText);
      await ate(async () => (await visto()).includes('ProvisionallySaveForm'), ESPERA, 'o envio da senha no registro do navegador');
      await ate(async () => /Decision: |PENDING_PASSWORD_STATE/.test(await visto()), ESPERA, 'a decisão do navegador sobre a senha');
      const texto = await visto();
      assert.ok(!texto.includes('PENDING_PASSWORD_STATE'), `o navegador ofereceu guardar a senha:\n${texto.slice(-1500)}`);
      assert.match(texto, /Decision: DROP the password/);
      await p.getByRole('button', { name: 'Encerrar' }).click();
      await p.locator('.tela-inicio:not([hidden])').waitFor();
      await registro.close();
      assert.equal(loginGuardado(new URL(p.url()).host), false);
    } finally {
      rmSync(arquivo, { force: true });
      if (!existia) for (const d of [join('/etc/ondix-viewer', 'nao-assistido'), '/etc/ondix-viewer']) try { rmdirSync(d); } catch { /* not empty */ }
    }
  });

test('um segundo início no mesmo perfil traz à frente a janela principal do que já roda', async () => {
  // The person's window has the keyboard focus, over B's main window.
  const sonda = adotar(spawn(process.env.ONDIX_SONDA_FOCO, [], {
    env: { ...process.env, DISPLAY: b.display }, stdio: ['pipe', 'pipe', 'inherit'],
  }));
  let linhas = '';
  sonda.stdout.on('data', (d) => (linhas += d));
  try {
    await ate(() => linhas.includes('pronta '), ESPERA, 'a janela da pessoa com o foco');
    // The second start: B's own environment, as a launcher would give it again.
    const ambiente = Object.fromEntries(readFileSync(`/proc/${b.processo.pid}/environ`, 'utf8').split('\0').filter(Boolean)
      .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
    const segundo = adotar(spawn(process.env.ONDIX_VIEWER_BIN, [], { env: ambiente, stdio: ['ignore', 'pipe', 'pipe'] }));
    let saida = '';
    segundo.stdout.on('data', (d) => (saida += d));
    segundo.stderr.on('data', (d) => (saida += d));
    const status = await new Promise((resolve) => segundo.on('exit', (codigo) => resolve(codigo)));
    assert.equal(status, 0, saida);
    assert.ok(!saida.includes('Falha ao iniciar'), saida);
    // The focus leaves the person's window for B's main window. The window is told by its title,
    // asked again while it is awaited: a start that follows the page's load closely can give the
    // focus before the browser has put the profile into the window's title.
    const titulo = `Ondix Viewer (${b.perfil})`;
    await ate(() => linhas.includes('saiu '), ESPERA, `o foco saindo da janela da pessoa (a sonda disse: ${linhas})`);
    await ate(async () => {
      const antes = linhas.length;
      sonda.stdin.write('foco\n');
      await ate(() => linhas.slice(antes).includes('\nfoco ') || linhas.slice(antes).startsWith('foco '), ESPERA, 'a resposta da sonda');
      const resposta = linhas.slice(antes).split('\n').find((l) => l.startsWith('foco '));
      return resposta.endsWith(` ${titulo}`);
    }, ESPERA, `o foco na janela principal de B (a sonda disse: ${linhas})`);
    // B still runs, and its page is the one it was.
    assert.equal(b.processo.exitCode, null);
    assert.equal(await idDe(b) !== '', true);
  } finally {
    sonda.stdin.end();
    sonda.kill('SIGKILL');
  }
});

test('B encerrado por SIGTERM não deixa nada do seu navegador na pasta temporária', async () => {
  // B's browser keeps its files under B's TMPDIR while it runs.
  assert.notDeepEqual(readdirSync(temporaria), [], 'nada do navegador de B na pasta temporária');
  const fim = new Promise((resolve) => b.processo.on('exit', resolve));
  b.processo.kill('SIGTERM');
  await fim;
  assert.deepEqual(readdirSync(temporaria), []);
});
