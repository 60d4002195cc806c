// The real program controlled in a GNOME Wayland session. A runs inside one private headless GNOME
// session (mutter, PipeWire, Xwayland, its session bus, an unlocked keyring) with the environment
// a GNOME login gives; B runs on an X server of its own and calls A, which accepts. B sees a
// Wayland-native window of A's desktop and follows a change of its colour; B's pointer, a click
// and typed text (its first key included) reach that window; the compositor's screen cast stops
// with the session. A program in a Wayland session whose bus has neither mutter's interfaces nor
// the desktop portal, or a portal whose dialog is declined, and a screen cast that stops midway
// (the session's PipeWire ends) show no black or frozen picture: both pages say that the screen
// cannot be shown, and A's says why.
import { after, before, test as testeNode } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { abrirNavegador, ate, capturar } from '../interface/comum.mjs';
import {
  adotar, chamarEAceitar, comRegistros, encerrarProgramas, iniciarPrograma, iniciarServico,
} from '../interface/programas.mjs';

const ESPERA = 30000;
const WAYLAND = join(dirname(fileURLToPath(import.meta.url)), '..', 'wayland');
// The test window's rectangle (its default: the middle half of the 1280x800 monitor) and colours.
const RETANGULO = { x: 320, y: 200, largura: 640, altura: 400 };
const FUNDO = 'e0a020';
const COR = '2060e0';
const NOVA_COR = '20c040';
// Far enough from every other colour here that H.264's rounding never confuses them.
const TOLERANCIA = 48;

let navegador;
let servico;
let gnome;
let janela;
let a;
let b;
let semTela;

const test = (nome, ...resto) => {
  const corpo = resto.pop();
  return testeNode(nome, ...resto, comRegistros(() => [a, b, semTela], corpo));
};

// The GNOME session, whose command starts the keyring (a login keyring unlocked with a test
// password, as a login does) and then waits to be ended with the session. Resolves with the
// session's environment; `fechar()` ends all of it.
async function iniciarGnome() {
  const pasta = mkdtempSync(join(tmpdir(), 'ondix-wayland-'));
  const arquivoAmbiente = join(pasta, 'ambiente');
  const pronto = join(pasta, 'pronto');
  const registro = join(pasta, 'gnome.log');
  const saida = openSync(registro, 'w');
  const processo = spawn(join(WAYLAND, 'gnome_session.py'), ['--env-file', arquivoAmbiente, '--', 'sh', '-c',
    "printf ondix-teste | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
    + 'gnome-keyring-daemon --start --components=secrets >/dev/null\n'
    + 'touch "$1"\nexec sleep infinity', 'sh', pronto], { stdio: ['ignore', 'ignore', saida] });
  closeSync(saida);
  // The script ends whatever runs in the session only when it is asked to (SIGTERM), also when this
  // process ends without its after hook.
  const fim = new Promise((resolve) => processo.on('exit', resolve));
  process.on('exit', () => processo.kill('SIGTERM'));
  await ate(() => existsSync(pronto) || processo.exitCode !== null, ESPERA, 'a sessão GNOME');
  assert.equal(processo.exitCode, null, `a sessão GNOME terminou ao começar:\n${readFileSync(registro, 'utf8').slice(-4000)}`);
  const ambiente = Object.fromEntries(readFileSync(arquivoAmbiente, 'utf8').split('\n').filter(Boolean)
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const fechar = async () => {
    processo.kill('SIGTERM');
    await fim;
    rmSync(pasta, { recursive: true, force: true });
  };
  return { ambiente, pasta, fechar, pid: processo.pid };
}

// The Wayland-native test window, fullscreen on A's monitor; `eventos()` are its log's lines.
async function iniciarJanela(ambiente, pasta) {
  const registro = join(pasta, 'janela.log');
  // Debian's python3, whose GTK bindings the set-up installs (not whichever python3 comes first on PATH).
  const processo = adotar(spawn('/usr/bin/python3', [join(WAYLAND, 'test_window.py'), '--color', COR, '--background', FUNDO,
    '--log', registro], { env: { ...process.env, ...ambiente }, stdio: ['pipe', 'ignore', 'inherit'] }));
  const eventos = () => (existsSync(registro) ? readFileSync(registro, 'utf8').split('\n').filter(Boolean) : []);
  await ate(() => eventos().some((l) => l.startsWith('ready ')) || processo.exitCode !== null, ESPERA, 'a janela de teste');
  assert.equal(processo.exitCode, null, 'a janela de teste terminou ao começar');
  assert.ok(eventos().includes('ready 1280 800'), eventos().join('\n'));
  return { processo, eventos, pintar: (cor) => processo.stdin.write(`color ${cor}\n`) };
}

// A session bus of its own that starts no service on demand: no mutter, no portal, no keyring.
function iniciarBarramentoVazio() {
  return new Promise((resolve, reject) => {
    const d = adotar(spawn('dbus-daemon', ['--config-file', join(WAYLAND, 'private_bus.conf'), '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'inherit'] }));
    let saida = '';
    d.stdout.on('data', (x) => {
      saida += x;
      if (saida.includes('\n')) resolve(saida.trim());
    });
    d.on('exit', () => reject(new Error('o dbus-daemon terminou')));
  });
}

// The desktop portal's stand-in on `endereco`, answering as `opcoes` say; resolves once it serves.
function iniciarPortal(endereco, opcoes) {
  return new Promise((resolve, reject) => {
    const p = adotar(spawn(join(WAYLAND, 'portal_standin.py'), ['--address', endereco, ...opcoes],
      { stdio: ['ignore', 'pipe', 'inherit'] }));
    let saida = '';
    p.stdout.on('data', (x) => {
      saida += x;
      if (saida.startsWith('ready\n')) resolve(p);
      else if (saida.includes('\n')) reject(new Error(`o portal substituto disse: ${saida}`));
    });
    p.on('exit', () => reject(new Error('o portal substituto terminou')));
  });
}

// The objects mutter's screen-cast service has on A's session bus.
function objetosDoScreenCast() {
  const r = spawnSync('busctl', ['--user', 'tree', '--list', 'org.gnome.Mutter.ScreenCast'],
    { env: { ...process.env, ...gnome.ambiente }, encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.split('\n').filter(Boolean);
}
// The processes below `pid` whose name is `nome` (the session's own, started by this test).
function descendentesChamados(pid, nome) {
  const filhos = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      const pai = Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]);
      if (!filhos.has(pai)) filhos.set(pai, []);
      filhos.get(pai).push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  const achados = [];
  for (const fila = [pid]; fila.length;) {
    const p = fila.pop();
    for (const f of filhos.get(p) ?? []) {
      fila.push(f);
      try {
        if (readFileSync(`/proc/${f}/comm`, 'utf8').trim() === nome) achados.push(f);
      } catch {
        // gone meanwhile
      }
    }
  }
  return achados;
}
const sessoesDoScreenCast = () => objetosDoScreenCast().filter((o) => o.startsWith('/org/gnome/Mutter/ScreenCast/Session/'));

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
  gnome = await iniciarGnome();
  janela = await iniciarJanela(gnome.ambiente, gnome.pasta);
  [a, b] = await Promise.all([
    // A's own X display is the session's Xwayland; its bus, runtime folder and home are the session's.
    iniciarPrograma({ perfil: 'wayland-a', porta: servico.porta, navegador, prefixo: 'ondix-wayland', espera: ESPERA,
      display: gnome.ambiente.DISPLAY, ambiente: gnome.ambiente }),
    iniciarPrograma({ perfil: 'wayland-b', porta: servico.porta, navegador, prefixo: 'ondix-wayland', espera: ESPERA }),
  ]);
});

after(async () => {
  for (const i of [a, semTela]) i?.processo.kill('SIGTERM');
  await gnome?.fechar();
  await encerrarProgramas([a, b, semTela], [navegador]);
  if (pastaExecucao) rmSync(pastaExecucao, { recursive: true, force: true });
  for (const i of [a, b, semTela]) if (i) assert.deepEqual(i.erros, [], `erros de script na página de ${i.perfil}`);
});

// The mean colour of the 5x5 pixels of B's picture around A's pixel (x, y).
const corNaImagem = (x, y) => b.pagina.evaluate(([px, py]) => {
  const v = document.querySelector('.sessao-video');
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const d = g.getImageData(px - 2, py - 2, 5, 5).data;
  const soma = [0, 0, 0];
  for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) soma[k] += d[i + k];
  return soma.map((s) => Math.round(s / 25));
}, [x, y]);

const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
const hex = (cor) => cor.map((c) => c.toString(16).padStart(2, '0')).join('');
const perto = (cor, esperada) => cor.every((c, i) => Math.abs(c - rgb(esperada)[i]) <= TOLERANCIA);

// Waits until B's picture shows each colour at its point: {x, y, cor}.
async function imagemMostra(pontos, oque) {
  let vistas = [];
  try {
    await ate(async () => {
      vistas = await Promise.all(pontos.map((p) => corNaImagem(p.x, p.y)));
      return vistas.every((c, i) => perto(c, pontos[i].cor));
    }, ESPERA, oque);
  } catch (e) {
    e.message += `: ${pontos.map((p, i) => `(${p.x}, ${p.y}) #${hex(vistas[i] ?? [0, 0, 0])} em vez de #${p.cor}`).join(', ')}`;
    throw e;
  }
}

// The point of B's page that shows A's pixel (x, y), through the picture's letterboxing.
const pontoDe = (x, y) => b.pagina.evaluate(([px, py]) => {
  const v = document.querySelector('.sessao-video');
  const c = v.getBoundingClientRect();
  const s = Math.min(c.width / v.videoWidth, c.height / v.videoHeight);
  return { x: c.left + (c.width - v.videoWidth * s) / 2 + (px + 0.5) * s, y: c.top + (c.height - v.videoHeight * s) / 2 + (py + 0.5) * s };
}, [x, y]);

// The window's log lines of one kind ("motion", "button"…), as arrays of their words.
const doTipo = (tipo) => janela.eventos().map((l) => l.split(' ')).filter((p) => p[0] === tipo);
const ao = (p, x, y) => Math.abs(Number(p.at(-2)) - x) <= 3 && Math.abs(Number(p.at(-1)) - y) <= 3;

// A second program in a Wayland session of another desktop whose bus (its own, which starts no
// service on demand) has no mutter: first no portal either, then a portal whose dialog is declined.
// The program and its bus serve both rows; each host session looks for its road anew.
let barramento;
let pastaExecucao;
const SEM_TELA = [
  { caso: 'sem o mutter nem o portal no barramento', motivo: 'indisponivel', captura: 'wayland-sem-tela',
    razao: 'A área de trabalho do computador do parceiro não oferece ao Ondix Viewer acesso à tela.',
    texto: 'O parceiro não vê a sua tela: esta área de trabalho não ofereceu acesso à tela para o Ondix Viewer.' },
  { caso: 'o diálogo do portal recusado', portal: ['--answer', 'decline'], motivo: 'permissao', captura: 'wayland-recusada',
    razao: 'A permissão de gravação de tela foi negada no computador do parceiro.',
    texto: 'O parceiro não vê a sua tela: a permissão de gravação de tela foi negada.' },
];
for (const { caso, portal, motivo, captura, razao, texto } of SEM_TELA) {
  test(`A numa sessão Wayland, ${caso}: aviso dos dois lados, nunca imagem preta`, async () => {
    if (!semTela) {
      barramento = await iniciarBarramentoVazio();
      pastaExecucao = mkdtempSync(join(tmpdir(), 'ondix-wayland-run-'));
      semTela = await iniciarPrograma({
        perfil: 'wayland-sem-tela', porta: servico.porta, navegador, prefixo: 'ondix-wayland', espera: ESPERA,
        ambiente: {
          XDG_SESSION_TYPE: 'wayland', XDG_CURRENT_DESKTOP: 'KDE', WAYLAND_DISPLAY: 'wayland-0',
          XDG_RUNTIME_DIR: pastaExecucao, DBUS_SESSION_BUS_ADDRESS: barramento,
        },
      });
    }
    const substituto = portal && await iniciarPortal(barramento, portal);
    const inicioDoRegistro = semTela.log().length;
    try {
      await chamarEAceitar(semTela, b);
      await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
      const aviso = b.pagina.getByRole('alert').filter({ hasText: 'A tela do outro computador não pode ser mostrada' });
      await aviso.waitFor({ timeout: 90000 });
      // The controller is told why, as the controlled computer said it.
      assert.equal((await aviso.innerText()).split('\n').filter(Boolean).at(-1), razao);
      assert.equal(await b.pagina.locator('.sessao-espera').isHidden(), true);
      assert.equal(await b.pagina.evaluate(() => document.querySelector('.sessao-video').videoWidth), 0);
      await semTela.pagina.waitForFunction((t) => document.querySelector('.inicio-avisos .alerta-warn .alerta-texto')
        ?.textContent.startsWith(t), texto);
      const registro = semTela.log().slice(inicioDoRegistro);
      assert.match(registro, /falha ao abrir a sessão do compositor .*erro=/);
      assert.match(registro, new RegExp(`a tela não pode ser mostrada ao controlador .*motivo=${motivo}`));
      await capturar(b.pagina, captura);
      await capturar(semTela.pagina, `${captura}-controlado`);
      await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
      await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
      await semTela.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden' });
    } finally {
      substituto?.kill('SIGTERM');
      // A case that failed midway leaves B in its call dialog (the call still going, or failed and
      // waiting to be closed) or in its session: the next one starts from B's home.
      const chamada = b.pagina.locator('.modal-chamada');
      if (await chamada.isVisible()) {
        await chamada.getByRole('button', { name: 'Cancelar e fechar' }).click();
        await chamada.waitFor({ state: 'hidden' });
      }
      const encerrar = b.pagina.locator('.sessao-barra').getByRole('button', { name: 'Encerrar' });
      if (await encerrar.isVisible()) await encerrar.click();
    }
  });
}

test('B vê a janela Wayland de A e a comanda; o screen cast do mutter termina com a sessão', async () => {
  await chamarEAceitar(a, b);
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
  // The picture, or the notice that there is none (said at once rather than as a picture that never comes).
  await b.pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0
    || !document.querySelector('.sessao-sem-tela').hidden, null, { timeout: 90000 });
  assert.equal(await b.pagina.locator('.sessao-sem-tela').isHidden(), true,
    `B não vê a tela de A: ${await b.pagina.locator('.sessao-sem-tela').innerText()}`);
  assert.deepEqual(await b.pagina.evaluate(() => [document.querySelector('.sessao-video').videoWidth,
    document.querySelector('.sessao-video').videoHeight]), [1280, 800]);
  assert.equal(sessoesDoScreenCast().length, 1, objetosDoScreenCast().join('\n'));
  assert.match(a.log(), /abrindo a sessão de área de trabalho remota do compositor/);

  // The window's rectangle and its background, each at its place.
  const dentro = { x: RETANGULO.x + RETANGULO.largura / 2, y: RETANGULO.y + RETANGULO.altura / 2 };
  const fora = [{ x: 100, y: 100 }, { x: 1180, y: 700 }];
  await imagemMostra([{ ...dentro, cor: COR }, ...fora.map((p) => ({ ...p, cor: FUNDO }))], 'a cor da janela na imagem de B');
  await capturar(b.pagina, 'wayland-sessao');
  await capturar(a.pagina, 'wayland-sessao-controlado');
  assert.equal(await a.pagina.locator('.inicio-avisos .alerta-warn .alerta-texto').textContent(),
    'Use o botão Encerrar na janela de sessão ativa, ou aqui.');

  // A repaint of the window reaches B's picture (mutter sends a frame on damage only).
  janela.pintar(NOVA_COR);
  await ate(() => janela.eventos().includes(`color ${NOVA_COR}`), ESPERA, 'a nova cor na janela');
  await imagemMostra([{ ...dentro, cor: NOVA_COR }, ...fora.map((p) => ({ ...p, cor: FUNDO }))], 'a nova cor na imagem de B');
  await capturar(b.pagina, 'wayland-sessao-nova-cor');

  // Pointer moves land where B points, then a click there.
  for (const [x, y] of [[200, 150], [700, 450]]) {
    const p = await pontoDe(x, y);
    await b.pagina.mouse.move(p.x, p.y, { steps: 3 });
    await ate(() => doTipo('motion').some((m) => ao(m, x, y)), ESPERA, `o ponteiro em (${x}, ${y}) na janela`);
  }
  // Over the picture, A's pointer is the picture's own cursor, its shape from the stream's metadata.
  await b.pagina.waitForFunction(() => document.querySelector('.sessao-video').style.cursor.startsWith('url("data:image/png;base64,'));
  const alvo = await pontoDe(400, 300);
  await b.pagina.mouse.click(alvo.x, alvo.y);
  await ate(() => doTipo('button').length > 0, ESPERA, 'o clique na janela');
  assert.deepEqual(doTipo('button').map((p) => p[1]), ['1'], janela.eventos().join('\n'));
  assert.ok(ao(doTipo('button')[0], 400, 300), janela.eventos().join('\n'));
  assert.equal(await b.pagina.evaluate(() => document.activeElement.className), 'sessao-video');

  // Typed text arrives whole and in order: the first key of the compositor's input session too.
  await b.pagina.keyboard.type('ondix 42');
  const teclas = () => doTipo('key').map((p) => p[1]);
  await ate(() => teclas().includes('2'), ESPERA, 'as teclas na janela');
  assert.deepEqual(teclas(), ['o', 'n', 'd', 'i', 'x', 'space', '4', '2'], janela.eventos().join('\n'));
  await capturar(b.pagina, 'wayland-sessao-comando');

  // B ends: both sides go home and mutter's screen-cast session is gone from the bus.
  await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
  await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
  await a.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden' });
  await ate(() => sessoesDoScreenCast().length === 0, ESPERA, 'o fim do screen cast do mutter');
});

// Last: the session's PipeWire goes away for good.
test('a transmissão da tela de A para no meio da sessão: B vê o aviso no lugar da imagem e A vê que ela foi interrompida', async () => {
  await chamarEAceitar(a, b);
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
  await b.pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0, null, { timeout: 90000 });
  await imagemMostra([{ x: 640, y: 400, cor: NOVA_COR }], 'a janela na imagem de B');

  // The stream's frames come from the session's PipeWire: ending it ends the screen cast.
  const pipewire = descendentesChamados(gnome.pid, 'pipewire');
  assert.equal(pipewire.length, 1, `processos do PipeWire: ${pipewire}`);
  process.kill(pipewire[0], 'SIGKILL');
  const aviso = b.pagina.getByRole('alert').filter({ hasText: 'A tela do outro computador não pode ser mostrada' });
  await aviso.waitFor({ timeout: ESPERA });
  assert.equal((await aviso.innerText()).split('\n').filter(Boolean).at(-1),
    'O compartilhamento da tela foi interrompido no computador do parceiro.');
  assert.equal(await b.pagina.locator('.sessao-espera').isHidden(), true);
  // The last frame is no longer shown: it would be a still picture of a screen nobody sees.
  assert.equal(await b.pagina.locator('.sessao-video.sem-tela').count(), 1);
  await a.pagina.waitForFunction(() => document.querySelector('.inicio-avisos .alerta-warn .alerta-texto')?.textContent
    .startsWith('O parceiro não vê mais a sua tela: o compartilhamento da tela foi interrompido neste computador.'));
  assert.match(a.log(), /a tela não pode ser mostrada ao controlador .*motivo=interrompida/);
  await capturar(b.pagina, 'wayland-interrompida');
  await capturar(a.pagina, 'wayland-interrompida-controlado');
  await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
  await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
  await a.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden' });
});

// A program with its own Chromium in the session: the browser shows its windows on Wayland itself,
// where a window that it adds to those it shows takes their size unless the program gives it its
// own. The indicator opens at its size (the compositor places it), not the main window's.
test('A com o seu próprio Chromium na sessão Wayland: o indicador abre no seu tamanho, não no da janela principal', async () => {
  const c = await iniciarPrograma({
    perfil: 'wayland-indicador', porta: servico.porta, navegador, prefixo: 'ondix-wayland', espera: ESPERA,
    chromiumProprio: [], display: gnome.ambiente.DISPLAY, ambiente: gnome.ambiente,
  });
  try {
    const tamanho = (pg) => pg.evaluate(() => [window.outerWidth, window.outerHeight]);
    await ate(async () => (await tamanho(c.pagina))[0] === 880, ESPERA, 'a janela principal de A no seu tamanho');
    await chamarEAceitar(c, b);
    await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
    const ind = await ate(() => c.contexto.pages().find((pg) => pg.url().includes('/indicador.html')), 90000,
      'a página do indicador de A');
    await ind.locator('.indicador-nome', { hasText: 'está conectado' }).waitFor({ timeout: 90000 });
    let visto;
    await ate(async () => {
      visto = await tamanho(ind);
      return visto[0] === 360 && visto[1] === 240;
    }, ESPERA, 'o indicador no seu tamanho').catch((e) => {
      e.message += `: ${visto?.join('x')}`;
      throw e;
    });
    assert.deepEqual(await tamanho(c.pagina), [880, 640]);
    await b.pagina.getByRole('button', { name: 'Encerrar' }).click();
    await b.pagina.locator('.tela-inicio:not([hidden])').waitFor();
  } catch (e) {
    e.message += `\n-- registro de ${c.perfil}:\n${c.log().slice(-4000)}`;
    throw e;
  } finally {
    // The program ends its browser before it ends itself.
    const fim = new Promise((resolve) => (c.processo.exitCode !== null ? resolve() : c.processo.on('exit', resolve)));
    c.processo.kill('SIGTERM');
    await fim;
    await c.navegador.close().catch(() => {});
    rmSync(c.pasta, { recursive: true, force: true, maxRetries: 3 });
  }
});
