// The real program: two instances (separate profiles, folders and X displays) on one service
// double, each main page driven through its launch URL. A's home shows its ID; B calls A from
// its home screen with the keyboard only; A's request dialog appears; A's refusal and A's
// acceptance both reach B's dialog; B sees A's screen and drives a window on A's display.
import { after, before, test as testeNode } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, rmdirSync } from 'node:fs';
import { join } from 'node:path';
import { abrirNavegador, ate, capturar } from './comum.mjs';
import {
  adotar, chamarEAceitar, comRegistros, encerrarProgramas, idDe, iniciarPrograma as iniciar, iniciarServico,
} from './programas.mjs';

const ESPERA = 30000;
let navegador;
let servico;

// The service hands both sides a TURN server with credentials (nothing listens there: the
// session still connects directly); the last test looks for them in both programs' logs.
const TURN = { usuario: 'ondix-turn-usuario-4Kd', senha: 'ondix-turn-senha-Wq7' };
const ICE = JSON.stringify([{ urls: ['turn:127.0.0.1:9?transport=udp'], username: TURN.usuario, credential: TURN.senha }]);

const iniciarPrograma = (perfil, porta) => iniciar({
  perfil, porta, navegador, prefixo: 'ondix-interface', viewport: { width: 1100, height: 720 }, espera: ESPERA,
});

let a;
let b;
// Every case here drives A and B (with a fixed password, a third program of its own, below).
const test = (nome, ...resto) => {
  const corpo = resto.pop();
  return testeNode(nome, ...resto, comRegistros(() => [a, b], corpo));
};

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico({ argumentos: ['--ice-servers', ICE] });
  [a, b] = await Promise.all([iniciarPrograma('interface-a', servico.porta), iniciarPrograma('interface-b', servico.porta)]);
});

after(async () => {
  await encerrarProgramas([a, b], [navegador]);
  for (const i of [a, b]) if (i) assert.deepEqual(i.erros, [], `erros de script na página de ${i.perfil}`);
});

const tituloChamada = (pagina) => pagina.locator('.modal-chamada .modal-titulo').textContent();

test('a tela inicial mostra o ID do computador e o servidor online', async () => {
  const idA = await idDe(a);
  assert.match(idA, /^[1-9]\d{8}$/);
  await a.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  assert.equal(await a.pagina.title(), 'Ondix Viewer (interface-a)');
  assert.equal(await a.pagina.evaluate(() => document.documentElement.getAttribute('translate')), 'no');
  await capturar(a.pagina, 'programa-inicio');
});

test('B chama A só com o teclado; A recusa, depois aceita; a sessão abre e B a encerra', async () => {
  const idA = await idDe(a);
  const idB = await idDe(b);
  await b.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  await a.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();

  // Every call stage B's page receives, through the bridge module the page itself uses.
  await b.pagina.evaluate(async () => {
    const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
    const ponte = await import(href);
    window.etapasVistas = [];
    ponte.listen('ox:chamada', (p) => window.etapasVistas.push(p.etapa));
  });

  // B: the ID field has the focus at start; type, Enter.
  assert.equal(await b.pagina.evaluate(() => document.activeElement.id), 'parceiro-id');
  await b.pagina.keyboard.type(idA);
  await b.pagina.keyboard.press('Enter');
  await b.pagina.locator('.modal-chamada').waitFor();
  assert.equal(await b.pagina.evaluate(() => document.activeElement.textContent), 'Cancelar');

  // A: the request shows B's ID; refuse with Escape.
  const pedidoA = a.pagina.getByRole('alertdialog');
  await pedidoA.waitFor();
  assert.equal(await a.pagina.locator('.pedido-id').textContent(), `ID ${idB.replace(/(\d{3})(\d{3})(\d{3})/, '$1\u00a0$2\u00a0$3')}`);
  assert.match(await a.pagina.locator('.pedido-contador').innerText(), /^Recusa automática em (60|59|58) s$/);
  await capturar(a.pagina, 'programa-pedido');
  await a.pagina.keyboard.press('Escape');
  await pedidoA.waitFor({ state: 'detached' });

  // B: the refusal arrives as a failure with a retry, which has the focus.
  await b.pagina.waitForFunction(() => document.querySelector('.modal-chamada .modal-titulo')?.textContent === 'Não foi possível conectar');
  assert.equal(await b.pagina.locator('.chamada-erro .alerta-titulo').textContent(), 'Pedido recusado');
  assert.equal(await b.pagina.evaluate(() => document.activeElement.textContent), 'Tentar de novo');
  await capturar(b.pagina, 'programa-chamada-recusada');

  // B retries with Enter; A accepts with the keyboard (Tab from Refuse to Accept, Enter).
  await b.pagina.keyboard.press('Enter');
  await b.pagina.waitForFunction(() => document.querySelector('.modal-chamada .modal-titulo')?.textContent === 'Aguardando o parceiro');
  await pedidoA.waitFor();
  await a.pagina.keyboard.press('Tab');
  assert.equal(await a.pagina.evaluate(() => document.activeElement.textContent), 'Aceitar');
  await a.pagina.keyboard.press('Enter');
  await pedidoA.waitFor({ state: 'detached' });

  // B: the acceptance moves the call on; both sides authenticate over the page's control relay and
  // B's session screen opens, while A's home shows who is connected.
  // ICE, DTLS, the key exchange and the first encoded frames: slow in a sanitizer build on a busy machine.
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
  const etapas = await b.pagina.evaluate(() => window.etapasVistas);
  assert.deepEqual(etapas.slice(0, 6), ['enviando', 'aguardando_aceite', 'falhou', 'enviando', 'aguardando_aceite', 'conectando'],
    JSON.stringify(etapas));
  assert.equal(etapas[etapas.length - 1], 'autenticada', JSON.stringify(etapas));
  assert.equal(await b.pagina.locator('.modal-chamada').count(), 0);
  assert.match(await b.pagina.title(), / · Ondix Viewer \(interface-b\)$/);
  await a.pagina.locator('.inicio-avisos .alerta-warn').waitFor();
  assert.match(await a.pagina.locator('.inicio-avisos .alerta-titulo').textContent(), / está conectado a este computador$/);
  // Both users see the same verification code: B on its toolbar, A on its notice.
  const codigoB = await b.pagina.locator('.sessao-codigo [aria-hidden=true]').textContent();
  assert.match(codigoB, /^Código \d{4}$/);
  assert.equal(await a.pagina.locator('.inicio-controlado-codigo [aria-hidden=true]').textContent(), codigoB);
  // A's screen reaches B's page as video.
  await b.pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0, null, { timeout: 90000 });
  await capturar(b.pagina, 'programa-sessao');
  await capturar(a.pagina, 'programa-sessao-controlada');

  // B ends the session: back home with the notice; A's notice goes away with the end's reason.
  await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
  await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
  await b.pagina.getByText('Você encerrou a sessão.').waitFor();
  await a.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden' });
  assert.equal(await a.pagina.locator('.toast .toast-titulo').last().textContent(), 'Sessão encerrada.');
});

// An X client on A's display that reports what reaches it: a window covering the top-left of the
// screen, its key presses (by key name) and button presses (by number).
function observarX(display) {
  const x = spawn('xev', ['-geometry', '640x400+0+0', '-event', 'keyboard', '-event', 'button', '-event', 'structure'],
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  adotar(x);
  const vistos = { teclas: [], botoes: [], texto: '' };
  let resto = '';
  x.stdout.on('data', (d) => {
    resto += d;
    vistos.texto += d;
    let i;
    while ((i = resto.indexOf('\n\n')) >= 0) {
      const bloco = resto.slice(0, i);
      resto = resto.slice(i + 2);
      const tecla = bloco.match(/^KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\)/);
      if (tecla) vistos.teclas.push(tecla[1]);
      const botao = bloco.match(/^ButtonPress event[\s\S]*?button (\d+),/);
      if (botao) vistos.botoes.push(Number(botao[1]));
    }
  });
  return { processo: x, vistos };
}

test('B vê e comanda a tela de A: clique, texto e roda chegam a uma janela de A; o cursor de A aparece em B', async () => {
  const idA = await idDe(a);
  const xev = observarX(a.display);
  await ate(() => xev.vistos.texto.includes('MapNotify'), ESPERA, 'a janela do xev');
  await b.pagina.locator('#parceiro-id').fill(idA);
  await b.pagina.keyboard.press('Enter');
  const pedidoA = a.pagina.getByRole('alertdialog');
  await pedidoA.waitFor();
  await a.pagina.getByRole('button', { name: 'Aceitar' }).click();
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
  await b.pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0, null, { timeout: 90000 });
  const largura = await b.pagina.evaluate(() => [document.querySelector('.sessao-video').videoWidth, document.querySelector('.sessao-video').videoHeight]);
  assert.deepEqual(largura, [1280, 800]);

  // The point of B's page that shows A's pixel (x, y), through the picture's letterboxing.
  const pontoDe = (x, y) => b.pagina.evaluate(([px, py]) => {
    const v = document.querySelector('.sessao-video');
    const c = v.getBoundingClientRect();
    const s = Math.min(c.width / v.videoWidth, c.height / v.videoHeight);
    const ox = (c.width - v.videoWidth * s) / 2;
    const oy = (c.height - v.videoHeight * s) / 2;
    return { x: c.left + ox + (px + 0.5) * s, y: c.top + oy + (py + 0.5) * s };
  }, [x, y]);

  // Moves, then a click inside xev's window: the pointer lands there and the press reaches it.
  const alvo = await pontoDe(200, 150);
  await b.pagina.mouse.move(alvo.x - 40, alvo.y - 30);
  await b.pagina.mouse.move(alvo.x, alvo.y, { steps: 5 });
  await b.pagina.mouse.click(alvo.x, alvo.y);
  await ate(() => xev.vistos.botoes.includes(1), ESPERA, 'o clique na janela de A');
  assert.equal(await b.pagina.evaluate(() => document.activeElement.className), 'sessao-video');

  // Text typed on B arrives as key presses on A, Shift included.
  await b.pagina.keyboard.press('Shift+KeyO');
  await b.pagina.keyboard.type('la 7');
  await ate(() => xev.vistos.teclas.includes('7'), ESPERA, 'as teclas na janela de A');
  assert.deepEqual(xev.vistos.teclas.filter((k) => k !== 'Shift_L'), ['O', 'l', 'a', 'space', '7']);
  assert.ok(xev.vistos.teclas.includes('Shift_L'));

  // One wheel notch down is button 5 on X; one up is button 4.
  await b.pagina.mouse.wheel(0, 100);
  await b.pagina.mouse.wheel(0, -100);
  await ate(() => xev.vistos.botoes.includes(4) && xev.vistos.botoes.includes(5), ESPERA, 'a roda na janela de A');
  assert.ok(xev.vistos.botoes.indexOf(5) < xev.vistos.botoes.indexOf(4));

  // With the pointer over the picture, A sends its cursor and B shows it as the picture's cursor.
  await b.pagina.mouse.move(alvo.x + 5, alvo.y + 5);
  await b.pagina.waitForFunction(() => document.querySelector('.sessao-video').style.cursor.startsWith('url("data:image/png;base64,'));
  await capturar(b.pagina, 'programa-sessao-comando');

  await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
  await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
  await a.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden' });
  xev.processo.kill('SIGTERM');
});

// A program in a Wayland session that finds no way to the compositor (here: no session bus at all)
// shows no black picture: B's page says that A's screen cannot be shown, and A's page says why.
test('A numa sessão Wayland sem acesso à tela: B vê o aviso no lugar da imagem e A vê o motivo', async () => {
  const c = await iniciar({
    perfil: 'interface-wayland', porta: servico.porta, navegador, prefixo: 'ondix-interface',
    viewport: { width: 1100, height: 720 }, espera: ESPERA, ambiente: { XDG_SESSION_TYPE: 'wayland' },
  });
  try {
    await chamarEAceitar(c, b);
    await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
    const aviso = b.pagina.getByRole('alert').filter({ hasText: 'A tela do outro computador não pode ser mostrada' });
    await aviso.waitFor({ timeout: 90000 });
    assert.equal(await b.pagina.locator('.sessao-espera').isHidden(), true);
    assert.equal(await b.pagina.evaluate(() => document.querySelector('.sessao-video').videoWidth), 0);
    await c.pagina.waitForFunction(() => document.querySelector('.inicio-avisos .alerta-warn .alerta-texto')?.textContent
      .startsWith('O parceiro não vê a sua tela: esta área de trabalho não ofereceu acesso à tela para o Ondix Viewer.'),
    null, { timeout: ESPERA });
    await capturar(b.pagina, 'programa-sem-tela');
    await capturar(c.pagina, 'programa-sem-tela-controlado');
    assert.match(c.log(), /falha ao abrir a sessão do compositor .*erro=erro do sistema: /);
    await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
    await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
    await c.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden' });
  } finally {
    c.processo.kill('SIGTERM');
    await c.pagina.context().close();
    rmSync(c.pasta, { recursive: true, force: true });
  }
});

test('recarregar a página: o pedido pendente volta do estado; a chamada que a página seguia é cancelada', async () => {
  const idA = await idDe(a);
  await b.pagina.locator('#parceiro-id').fill(idA);
  await b.pagina.keyboard.press('Enter');
  await b.pagina.locator('.modal-chamada').waitFor();
  const pedidoA = a.pagina.getByRole('alertdialog');
  await pedidoA.waitFor();
  const idB = await a.pagina.locator('.pedido-id').textContent();

  // A reloads: the pending request comes back from the program's snapshot.
  await a.pagina.reload();
  await pedidoA.waitFor();
  assert.equal(await a.pagina.locator('.pedido-id').textContent(), idB);

  // B reloads: the call its page was following is cancelled, and A's request ends with it.
  await b.pagina.reload();
  await b.pagina.locator('.id-proprio').waitFor();
  assert.equal(await b.pagina.locator('.modal-chamada').count(), 0);
  await pedidoA.waitFor({ state: 'detached' });
  await a.pagina.locator('.toast .toast-titulo').waitFor();
  assert.equal(await a.pagina.locator('.toast .toast-titulo').textContent(), 'O pedido de acesso foi cancelado');
});

test('recarregar a página no meio da sessão encerra a sessão dos dois lados', async () => {
  const idA = await idDe(a);
  await b.pagina.locator('#parceiro-id').fill(idA);
  await b.pagina.keyboard.press('Enter');
  const pedidoA = a.pagina.getByRole('alertdialog');
  await pedidoA.waitFor();
  await a.pagina.getByRole('button', { name: 'Aceitar' }).click();
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
  await a.pagina.locator('.inicio-avisos .alerta-warn').waitFor();

  // The picture and channels lived in the reloaded page: the session ends instead of lingering.
  await b.pagina.reload();
  await b.pagina.getByText('Você encerrou a sessão.').waitFor();
  assert.equal(await b.pagina.locator('.tela-sessao').count(), 0);
  await a.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden' });
});

// A command of the program's bridge, called from inside one of its pages.
function invocar(pagina, comando, argumentos) {
  return pagina.evaluate(async ([c, a]) => {
    const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
    const ponte = await import(href);
    return ponte.invoke(c, a);
  }, [comando, argumentos]);
}

// A window on `display` with a text area, shown before this returns. An xmessage that ends
// before its window shows (seen once on a loaded machine) is started again.
async function janelaDeTexto(display) {
  const env = { ...process.env, DISPLAY: display };
  let janela = null;
  await ate(() => {
    if (janela?.exitCode !== null || janela?.signalCode) {
      if (janela) console.error(`xmessage terminou antes de mostrar a janela (${janela.exitCode ?? janela.signalCode}); de novo`);
      janela = adotar(spawn('xmessage', ['-geometry', '400x300+0+0', 'Ondix'], { env, stdio: ['ignore', 'ignore', 'inherit'] }));
    }
    return spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'Xmessage'], { env, timeout: 5000 }).status === 0;
  }, ESPERA, 'a janela do xmessage');
  return janela;
}

async function abrirSessaoComAceite() {
  await chamarEAceitar(a, b);
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
  await b.pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0, null, { timeout: 90000 });
}

test('o mesmo código de verificação dos dois lados; o cursor de A muda e B acompanha; A encerra e B vê o fim', async () => {
  // A window on A whose text area has its own cursor (an I-beam), beside the bare desktop.
  const xmessage = await janelaDeTexto(a.display);
  await abrirSessaoComAceite();

  // B's toolbar shows the code the program holds for the session on A's side.
  const codigoB = (await b.pagina.locator('.sessao-codigo [aria-hidden=true]').textContent()).replace(/^Código /, '');
  const estadoA = await invocar(a.pagina, 'ox_obter_estado', {});
  assert.equal(estadoA.sessao.papel, 'controlled');
  assert.match(codigoB, /^\d{4,}$/);
  assert.equal(estadoA.sessao.codigoVerificacao, codigoB);
  await b.pagina.locator('.sessao-barra .tag[data-conexao="direto"]').waitFor();
  await b.pagina.locator('.sessao-medidor').waitFor();

  // The pointer over the text window, then over the bare desktop: B's picture takes both of A's
  // cursors (which one shows at a given moment depends on when A's pointer got there, so the test
  // collects the distinct cursors B shows).
  const pontoDe = (x, y) => b.pagina.evaluate(([px, py]) => {
    const v = document.querySelector('.sessao-video');
    const c = v.getBoundingClientRect();
    const s = Math.min(c.width / v.videoWidth, c.height / v.videoHeight);
    return { x: c.left + (c.width - v.videoWidth * s) / 2 + px * s, y: c.top + (c.height - v.videoHeight * s) / 2 + py * s };
  }, [x, y]);
  await b.pagina.evaluate(() => {
    const v = document.querySelector('.sessao-video');
    window.cursoresVistos = new Set();
    const anotar = () => v.style.cursor.startsWith('url("data:image/png;base64,') && window.cursoresVistos.add(v.style.cursor);
    new MutationObserver(anotar).observe(v, { attributes: true, attributeFilter: ['style'] });
    anotar();
  });
  const texto = await pontoDe(150, 150);
  const mesa = await pontoDe(1000, 650);
  await b.pagina.mouse.move(texto.x, texto.y, { steps: 4 });
  await b.pagina.waitForFunction(() => window.cursoresVistos.size >= 1);
  await b.pagina.mouse.move(mesa.x, mesa.y, { steps: 4 });
  await b.pagina.mouse.move(texto.x, texto.y, { steps: 4 });
  await b.pagina.waitForFunction(() => window.cursoresVistos.size >= 2);
  await capturar(b.pagina, 'programa-sessao-cursor');

  // A ends from its home screen: B's screen stays with the dialog until B goes home.
  await a.pagina.locator('.inicio-avisos .btn-destructive').click();
  const fim = b.pagina.getByRole('dialog', { name: 'Sessão encerrada' });
  await fim.waitFor();
  assert.equal(await b.pagina.locator('.app-overlay .modal-corpo').innerText(), 'O parceiro encerrou a sessão.');
  assert.equal(await b.pagina.locator('.sessao-barra').isHidden(), true);
  await b.pagina.waitForFunction(() => document.getAnimations().every((x) => x.playState !== 'running'));
  await capturar(b.pagina, 'programa-fim-pelo-parceiro');
  await b.pagina.keyboard.press('Escape');
  await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
  await a.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden' });
  xmessage.kill('SIGTERM');
});

// The unattended settings are root's, in the system folder, one file per profile; a program that
// runs as root writes them itself. A third program with a profile of its own gets a fixed password;
// nobody touches its window after that (closing it would end that program), and B gets in with
// the password alone: no request ever shows there.
const ROOT = process.getuid?.() === 0;
const SEM_ROOT = !ROOT && 'só um programa que roda como root grava a senha fixa sem o pedido de administrador';
const SENHA_FIXA = 'granito-lavandas-42';

// A third program with a profile of its own and a fixed password, for `corpo` (called with it);
// its settings file (and the folders, when this made them) go afterwards.
async function comSenhaFixa(sufixo, corpo) {
  const perfil = `pap-${sufixo}-${process.pid}`;
  const pastaBase = '/etc/ondix-viewer';
  const existia = existsSync(pastaBase);
  const arquivo = join(pastaBase, 'nao-assistido', `config-${perfil}.json`);
  const c = await iniciarPrograma(perfil, servico.porta);
  try {
    await idDe(c);
    await c.pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
    const estado = await invocar(c.pagina, 'ox_nao_assistido_configurar', { ligar: true, senha: SENHA_FIXA, idsAutorizados: [] });
    assert.equal(estado.ligado, true, JSON.stringify(estado));
    assert.ok(existsSync(arquivo));
    assert.equal(readFileSync(arquivo, 'utf8').includes(SENHA_FIXA), false, 'a senha não fica no arquivo');
    await comRegistros(() => [c], corpo)(c);
  } finally {
    c.processo.kill('SIGTERM');
    await c.pagina.context().close();
    rmSync(arquivo, { force: true });
    // Unless another run has put a file there meanwhile.
    if (!existia) for (const p of [join(pastaBase, 'nao-assistido'), pastaBase]) try { rmdirSync(p); } catch { /* not empty */ }
    rmSync(c.pasta, { recursive: true, force: true });
  }
}

test('senha fixa: B entra sem ninguém do outro lado', { skip: SEM_ROOT }, async () => {
  await comSenhaFixa('certa', async (c) => {
    await b.pagina.locator('#parceiro-id').fill(await idDe(c));
    await b.pagina.keyboard.press('Enter');
    await b.pagina.locator('.modal-chamada').waitFor();
    await b.pagina.click('.chamada-tenho-senha');
    await b.pagina.fill('.chamada-form-senha input', SENHA_FIXA);
    await b.pagina.keyboard.press('Enter');
    await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
    await b.pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0, null, { timeout: 90000 });
    assert.deepEqual(await b.pagina.evaluate(() => [document.querySelector('.sessao-video').videoWidth, document.querySelector('.sessao-video').videoHeight]),
      [1280, 800]);
    assert.equal(await c.pagina.getByRole('alertdialog').count(), 0);
    await c.pagina.locator('.inicio-avisos .alerta-warn').waitFor();
    await capturar(b.pagina, 'programa-senha-fixa');
    await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
    await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
  });
});

test('os logs dos dois programas não trazem as credenciais TURN que as sessões receberam', () => {
  for (const i of [a, b]) {
    const log = i.log();
    assert.ok(log.includes('sessão'), `o log de ${i.perfil} está vazio`);
    for (const segredo of [TURN.usuario, TURN.senha]) assert.ok(!log.includes(segredo), `credencial TURN no log de ${i.perfil}`);
  }
});

// Wrong fixed passwords at a program with unattended access on: the attempts left count down
// and the fifth wrong one locks the caller out.
test('uma senha fixa errada conta até o bloqueio', { skip: SEM_ROOT }, async () => {
  await comSenhaFixa('errada', async (c) => {
    await b.pagina.fill('#parceiro-id', await idDe(c));
    await b.pagina.keyboard.press('Enter');
    await b.pagina.click('.chamada-tenho-senha');
    for (const restam of [4, 3, 2, 1]) {
      await b.pagina.fill('.chamada-form-senha input', 'senha errada demais');
      await b.pagina.keyboard.press('Enter');
      await b.pagina.waitForFunction((n) => document.querySelector('.chamada-form-senha .campo-ajuda').textContent.includes(String(n)), restam);
    }
    await b.pagina.fill('.chamada-form-senha input', 'senha errada demais');
    await b.pagina.keyboard.press('Enter');
    await b.pagina.waitForFunction(() => document.querySelector('.chamada-erro .alerta-titulo')?.textContent === 'Acesso bloqueado');
    await capturar(b.pagina, 'programa-senha-bloqueada');
    await b.pagina.keyboard.press('Escape');
    await b.pagina.locator('.modal-chamada').waitFor({ state: 'detached' });
  });
});
