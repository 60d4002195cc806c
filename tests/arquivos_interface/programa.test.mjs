// Files through the pages of two real programs on one service double: B controls A. B browses A's
// folders (its roots, a folder of 10,000 entries in pages), fetches a file from A and sends one to
// A, both byte-identical; B is killed (-9) in the middle of a download, started again, fetches
// again and resumes from its partial file; a transfer is cancelled; files dropped on B's page are
// staged and sent; clipboard text goes both ways until A's indicator switch stops it.
import { after, before, test as testeNode } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { abrirNavegador, ate, capturar } from '../interface/comum.mjs';
import {
  adotar, arquivoAleatorio, chamarEAceitar, comRegistros, encerrarProgramas, hashDe, iniciarPrograma as iniciar,
  iniciarServico,
} from '../interface/programas.mjs';

const ESPERA = 60000;
// Size of the files sent each way: four times the largest batch the page hands the program (4 MiB)
// and many times the file pump's window, so every loop of a transfer turns many times, and the
// long file is still under way when B is killed at a fifth of it. A sanitizer build on two cores
// moves a few MB/s: larger files only lengthen the test (ONDIX_ARQUIVO_BYTES sets another size).
const TAMANHO = Number(process.env.ONDIX_ARQUIVO_BYTES ?? 16 * 1024 * 1024);
let navegador;
let servico;

// One program with a home of its own; `anterior` given to start it again over the same profile,
// folders and display.
const iniciarPrograma = (perfil, porta, anterior) => iniciar({
  perfil, porta, navegador, anterior, prefixo: 'ondix-arquivos', casa: true, espera: ESPERA,
});

let a;
let b;
const hashes = {};
// A case that fails carries the end of both programs' logs.
const test = (nome, corpo) => testeNode(nome, comRegistros(() => [a, b], corpo));

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
  [a, b] = await Promise.all([iniciarPrograma('arquivos-a', servico.porta), iniciarPrograma('arquivos-b', servico.porta)]);
  mkdirSync(join(a.casa, 'grande'));
  mkdirSync(join(a.casa, 'entrada'));
  for (let i = 0; i < 10000; i++) writeFileSync(join(a.casa, 'grande', `f${String(i).padStart(5, '0')}.txt`), '');
  hashes.deA = arquivoAleatorio(join(a.casa, 'de-a.bin'), TAMANHO);
  hashes.deB = arquivoAleatorio(join(b.casa, 'de-b.bin'), TAMANHO);
  hashes.longo = arquivoAleatorio(join(a.casa, 'longo.bin'), TAMANHO * 2);
});

after(async () => {
  await encerrarProgramas([a, b], [navegador]);
  for (const i of [a, b]) if (i) assert.deepEqual(i.erros, [], `erros de script na página de ${i.perfil}`);
});

// B calls A, A accepts; B's session screen opens and its file manager lists both sides.
async function conectar() {
  const janelas = () => a.linhas().filter((u) => u.includes('indicador'));
  const antes = janelas().length;
  const desde = a.log().length;
  // A session that A ended or never started fails the case at once, with the line that said so.
  const acabou = () => {
    const fim = a.log().slice(desde)
      .match(/.*(encerrando sessão controlada|pedido expirou|pedido recusado|encerrada pelo parceiro).*/);
    if (fim) throw new Error(`a sessão de A acabou antes do seu indicador: ${fim[0]}`);
  };
  await chamarEAceitar(a, b);
  // A opens its indicator window as the session starts (its launch code is short-lived, so the
  // test's browser opens it at once), or shows the new session in the window still open.
  const mostra = async () => a.indicador
    && (await a.indicador.pages()[0].locator('.indicador-nome').textContent()).includes('está conectado');
  const url = await ate(async () => acabou() || (janelas().length > antes && janelas().pop()) || ((await mostra()) && 'aberta'),
    90000, 'a janela do indicador de A');
  if (url !== 'aberta') {
    await a.indicador?.close();
    a.indicador = await navegador.newContext({ viewport: { width: 380, height: 300 }, locale: 'pt-BR' });
    const ind = await a.indicador.newPage();
    ind.setDefaultTimeout(ESPERA);
    await ind.goto(url);
  }
  await b.pagina.locator('.tela-sessao').waitFor({ timeout: 90000 });
}

const painel = (lado) => b.pagina.locator(`.painel-${lado}`);
const emPasta = (lado, caminho) => b.pagina.waitForFunction(([l, c]) => {
  const el = document.querySelector(`.painel-${l}`);
  return el.dataset.estado === 'lista' && el.querySelector('.migalha-atual')?.title === c;
}, [lado, caminho]);

async function abrirGerenciador() {
  await b.pagina.getByRole('button', { name: 'Arquivos', exact: true }).click();
  await b.pagina.locator('.modal-arquivos').waitFor();
  try {
    await emPasta('local', b.casa);
    await emPasta('remoto', a.casa);
  } catch (e) {
    await capturar(b.pagina, 'arquivos-programa-falha');
    console.log(await b.pagina.evaluate(() => [...document.querySelectorAll('.painel-arquivos')].map((p) => [p.dataset.estado, p.querySelector('.migalha-atual')?.title, p.querySelector('.painel-erro')?.dataset.codigo])));
    throw e;
  }
}

async function transferir(lado, nome, botao) {
  await painel(lado).locator(`tbody tr[data-nome="${nome}"]`).click();
  await b.pagina.locator('.arquivos-acao', { hasText: botao }).click();
}

const linha = (nome) => b.pagina.locator('.arquivos-transf tbody tr', { hasText: nome }).first();
async function relatar(nome, acao) {
  try {
    await acao();
  } catch (e) {
    await capturar(b.pagina, 'arquivos-programa-falha');
    const filtro = (log) => log.split('\n').filter((l) => !l.includes('fluidez') && /arquiv|transf|bloco|file|recebiment|envio|erro|warn/i.test(l)).slice(-25).join('\n');
    console.log(`linha: ${await linha(nome).textContent({ timeout: 1000 }).catch(() => '?')}\n--- A\n${filtro(a.log())}\n--- B\n${filtro(b.log())}`);
    throw e;
  }
}

const concluida = (nome, timeout = 300000) => relatar(nome, async () => {
  await linha(nome).locator('.tag', { hasText: /Concluída|Falhou|Cancelada/ }).waitFor({ timeout });
  assert.equal(await linha(nome).locator('.tag').textContent(), 'Concluída', await linha(nome).locator('.transf-detalhe').textContent());
});

test('B navega nas pastas de A: raízes e uma pasta de 10.000 itens em páginas', async () => {
  await conectar();
  await abrirGerenciador();
  const raizes = await painel('remoto').locator('.painel-raiz').evaluateAll((bs) => bs.map((x) => x.title));
  assert.equal(raizes[0], a.casa);
  assert.ok(raizes.includes('/'), JSON.stringify(raizes));
  await painel('remoto').locator('tbody tr[data-nome="grande"]').dblclick();
  await emPasta('remoto', join(a.casa, 'grande'));
  const mais = painel('remoto').getByRole('button', { name: 'Mostrar mais itens' });
  while (await mais.isVisible()) {
    const antes = await painel('remoto').locator('tbody tr').count();
    await mais.click();
    await b.pagina.waitForFunction(([n]) => document.querySelectorAll('.painel-remoto tbody tr').length > n
      || document.querySelector('.painel-remoto').dataset.estado !== 'lista', [antes]);
  }
  assert.equal(await painel('remoto').locator('tbody tr').count(), 10000);
  assert.equal(await painel('remoto').locator('.painel-status').textContent(), '10000 itens');
  const nomes = await painel('remoto').locator('tbody tr').evaluateAll((ls) => [ls[0].dataset.nome, ls[9999].dataset.nome]);
  assert.deepEqual(nomes, ['f00000.txt', 'f09999.txt']);
  await capturar(b.pagina, 'arquivos-programa-10000');
  await painel('remoto').getByRole('button', { name: 'Pasta acima' }).click();
  await emPasta('remoto', a.casa);
});

test('baixar de A: o arquivo chega idêntico', async () => {
  await transferir('remoto', 'de-a.bin', 'Baixar');
  await concluida('de-a.bin');
  assert.equal(hashDe(join(b.casa, 'de-a.bin')), hashes.deA);
  // The pane showing the destination folder was refreshed.
  await painel('local').locator('tbody tr[data-nome="de-a.bin"]').waitFor();
  await capturar(b.pagina, 'arquivos-programa-baixado');
});

test('B morto com kill -9 no meio de um download: reiniciado, baixa de novo e retoma do parcial', async () => {
  await transferir('remoto', 'longo.bin', 'Baixar');
  await relatar('longo.bin', () => b.pagina.waitForFunction(() => {
    const pct = [...document.querySelectorAll('.arquivos-transf tbody tr')].find((l) => l.textContent.includes('longo.bin'))
      ?.querySelector('.transf-pct')?.textContent;
    return pct && Number.parseInt(pct, 10) >= 20;
  }, null, { timeout: 120000 }));
  b.processo.kill('SIGKILL');
  await new Promise((r) => b.processo.once('exit', r));
  await b.contexto.close();
  // A sees the session go (the connection drops) before B calls again.
  await a.pagina.locator('.inicio-avisos').waitFor({ state: 'hidden', timeout: 120000 });
  b = await iniciarPrograma('arquivos-b', servico.porta, b);
  await conectar();
  await abrirGerenciador();
  await transferir('remoto', 'longo.bin', 'Baixar');
  await concluida('longo.bin');
  assert.equal(hashDe(join(b.casa, 'longo.bin')), hashes.longo);
  const aceito = b.log().match(/recebimento aceito transfer_id=\d+ size=(\d+) offset=(\d+)/);
  assert.ok(aceito, 'o log de B mostra o recebimento aceito');
  assert.ok(Number(aceito[2]) > 0, `retomado do parcial: ${aceito[0]}`);
});

test('cancelar um download em andamento', async () => {
  const antes = await b.pagina.locator('.arquivos-transf tbody tr').count();
  await transferir('remoto', 'longo.bin', 'Baixar');
  await b.pagina.waitForFunction((n) => document.querySelectorAll('.arquivos-transf tbody tr').length > n, antes);
  const l = b.pagina.locator('.arquivos-transf tbody tr').first();
  // Dispatched on the button itself: the start notice may lie over the row.
  await l.getByRole('button', { name: /^Cancelar / }).dispatchEvent('click');
  await l.locator('.tag', { hasText: 'Cancelada' }).waitFor();
  assert.equal(await l.locator('.transf-detalhe').textContent(), 'Cancelada por você.');
});

// Uploads come last: a download asked right after a receive on A ends can wait for A's next
// tick (fixed separately in the host's file service).
test('enviar para A e soltar arquivos na página de B: chegam idênticos à pasta aberta de A', async () => {
  // A's home itself takes no files from the partner: B sends into a folder of it.
  await painel('remoto').locator('tbody tr[data-nome="entrada"]').dblclick();
  await emPasta('remoto', join(a.casa, 'entrada'));
  await transferir('local', 'de-b.bin', 'Enviar');
  await concluida('de-b.bin');
  assert.equal(hashDe(join(a.casa, 'entrada', 'de-b.bin')), hashes.deB);
  await painel('remoto').locator('tbody tr[data-nome="de-b.bin"]').waitFor();
  await capturar(b.pagina, 'arquivos-programa-transferencias');

  const conteudo = 'conteúdo solto\n'.repeat(1000);
  const remoto = await painel('remoto').boundingBox();
  await b.pagina.evaluate(([texto, x, y]) => {
    const dt = new DataTransfer();
    dt.items.add(new File([texto], 'solto.txt', { type: 'text/plain' }));
    for (const tipo of ['dragenter', 'dragover', 'drop']) {
      document.querySelector('.painel-remoto').dispatchEvent(new DragEvent(tipo, { bubbles: true, cancelable: true, dataTransfer: dt, clientX: x, clientY: y }));
    }
  }, [conteudo, remoto.x + 100, remoto.y + 200]);
  await concluida('solto.txt', 120000);
  assert.equal(readFileSync(join(a.casa, 'entrada', 'solto.txt'), 'utf8'), conteudo);
  // The staged copy is B's own and goes when the session ends.
  const soltos = join(b.pasta, 'cache', 'ondix-viewer', 'soltos-arquivos-b');
  assert.equal(statSync(soltos).mode & 0o777, 0o700);
});

// The page's raw calls carry exactly the bytes of the view they are given, not the rest of the
// buffer under it (the file pump and the drop staging both hand over views).
test('um corpo bruto que é uma vista no meio de um buffer chega ao programa com só os bytes da vista', async () => {
  const INICIO = 1000;
  const TAMANHO_VISTA = 300 * 1024;
  const r = await b.pagina.evaluate(async ([inicio, n]) => {
    const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
    const ponte = await import(href);
    const { sessao } = await ponte.invoke('ox_obter_estado', {});
    const tudo = new Uint8Array(inicio + n + 5000);
    for (let i = 0; i < tudo.length; i++) tudo[i] = (i * 7 + 3) & 255;
    const vista = tudo.subarray(inicio, inicio + n);
    return ponte.invokeBinario('ox_arquivo_depositar', vista, {
      'x-ox-sessao': sessao.sessionId, 'x-ox-nome': 'vista.bin', 'x-ox-tamanho': String(n), 'x-ox-deslocamento': '0',
    });
  }, [INICIO, TAMANHO_VISTA]);
  assert.ok(r.caminho, JSON.stringify(r));
  const esperado = Buffer.alloc(TAMANHO_VISTA);
  for (let i = 0; i < esperado.length; i++) esperado[i] = ((i + INICIO) * 7 + 3) & 255;
  assert.ok(readFileSync(r.caminho).equals(esperado), 'os bytes depositados são os da vista');
});

function prancheta(display, texto) {
  if (texto === undefined) {
    const r = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 5000 });
    return r.status === 0 ? r.stdout : null;
  }
  const p = adotar(spawn('xclip', ['-selection', 'clipboard', '-i'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] }));
  p.stdin.end(texto);
  return p;
}

test('área de transferência nos dois sentidos; a chave do indicador de A a interrompe', async () => {
  prancheta(a.display, 'de A para B');
  await ate(() => prancheta(b.display) === 'de A para B', ESPERA, 'o texto de A em B');
  prancheta(b.display, 'de B para A');
  await ate(() => prancheta(a.display) === 'de B para A', ESPERA, 'o texto de B em A');

  const ind = a.indicador.pages()[0];
  await ind.locator('.indicador-nome', { hasText: 'está conectado' }).waitFor();
  const chave = ind.getByRole('switch', { name: 'Área de transferência compartilhada' });
  await ate(async () => (await chave.getAttribute('aria-checked')) === 'true', ESPERA, 'a chave ligada');
  await capturar(ind, 'arquivos-programa-indicador');
  await chave.click();
  await ate(async () => (await chave.getAttribute('aria-checked')) === 'false', ESPERA, 'a chave desligada');
  // Switched off: a copy on A is not sent, and B's copy is discarded by A (its log says so).
  prancheta(a.display, 'não deve passar');
  await ate(() => prancheta(a.display) === 'não deve passar', ESPERA, 'o texto em A');
  prancheta(b.display, 'de B desligado');
  await ate(() => a.log().includes('clipboard.text descartado: área de transferência desligada'), ESPERA, 'o descarte em A');
  assert.equal(prancheta(a.display), 'não deve passar');
  await chave.click();
  await ate(async () => (await chave.getAttribute('aria-checked')) === 'true', ESPERA, 'a chave religada');
  prancheta(a.display, 'depois de religar');
  await ate(() => prancheta(b.display) === 'depois de religar', ESPERA, 'o texto depois de religar');
  // B received exactly two texts from A: before the switch and after it was on again. The log
  // line may reach the pipe after the clipboard changed: wait for the second one, then count.
  const recebidos = () => b.log().match(/clipboard\.text recebido/g)?.length ?? 0;
  await ate(() => recebidos() >= 2, ESPERA, 'o segundo recebimento no log de B');
  assert.equal(recebidos(), 2, b.log().match(/clipboard\.text.*/g)?.join('\n'));
});
