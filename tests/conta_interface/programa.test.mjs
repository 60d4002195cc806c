// The account screens against the real program and the service double: a person creates an
// account through the form, turns two-factor sign-in on with the code an authenticator would
// show for the key typed in from the page, signs out and signs in again with the second step,
// then with a recovery code typed from the list the page showed. Then, with a scripted front
// before the double, what a person sees when the service misbehaves: a sign-out it does not
// confirm, a session it ends mid-way, a profile it cannot give at start-up, a hostile address
// book, a Retry-After of 2^64 − 1 seconds; and notices that lie over the tabs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { abrirNavegador, ate, capturar } from '../interface/comum.mjs';
import { encerrarProgramas, iniciarPrograma, iniciarServico } from '../interface/programas.mjs';
import { iniciarFrente } from './frente.mjs';

const ESPERA = 30000;
let navegador;
let servico;
let programa;
let outro;
let frente;
const extras = [];
const email = 'marina@exemplo.com';
const senha = 'uma frase bem longa';
let segredo = null;
let codigosRecuperacao = [];

before(async () => {
  navegador = await abrirNavegador();
  servico = await iniciarServico();
  programa = await iniciarPrograma({ perfil: 'conta', porta: servico.porta, navegador, espera: ESPERA, prefixo: 'ondix-conta' });
});
after(async () => {
  await frente?.fechar();
  await encerrarProgramas([programa, outro, ...extras], [navegador]);
});

// What an authenticator app computes from a key typed in by hand: RFC 6238 with HMAC-SHA-1,
// 6 digits and 30-second steps, from the base-32 key.
function codigoTotp(segredo, ms) {
  const alfabeto = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of segredo.replace(/[\s=]/g, '').toUpperCase()) bits += alfabeto.indexOf(c).toString(2).padStart(5, '0');
  const chave = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const passo = Buffer.alloc(8);
  passo.writeBigUInt64BE(BigInt(Math.floor(ms / 30000)));
  const h = createHmac('sha1', chave).update(passo).digest();
  const o = h[h.length - 1] & 15;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

// The code of the current step, taken at least two seconds before the step ends, so that the
// service checks it within the same step.
async function codigoAgora(segredo) {
  await ate(() => Date.now() % 30000 < 28000, 3000, 'um passo com folga');
  return codigoTotp(segredo, Date.now());
}

// What an authenticator app reads from the QR code: the key URI, as the page received it.
function lerChaves(pagina) {
  const uris = [];
  pagina.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => {
    const m = /"otpauthUri":"([^"]+)"/.exec(String(payload));
    if (m) uris.push(JSON.parse(`"${m[1]}"`));
  }));
  return () => new URL(uris.at(-1));
}

// E-mail and password typed into the open form; waits for the second step.
async function entrarAteOCodigo(p) {
  await p.focus('.conta-login input[type=email]');
  await p.keyboard.type(email);
  await p.keyboard.press('Tab');
  await p.keyboard.type(senha);
  await p.keyboard.press('Enter');
  await p.locator('.conta-login input[autocomplete="one-time-code"]').waitFor();
}

// Signs in from the open form with the keyboard: e-mail, password, then the authenticator's code.
async function entrarCom(p) {
  await entrarAteOCodigo(p);
  await p.keyboard.type(await codigoAgora(segredo));
}

// Signs out from "Minha conta" and waits for the form.
async function sair(p) {
  await p.click('#conta-aba-minha');
  await p.click('.conta-minha-sair');
  await p.locator('.conta-login').waitFor();
}

// Up to the recovery-code field, the keyboard's focus in it.
async function ateARecuperacao(p) {
  await entrarAteOCodigo(p);
  await p.click('.conta-login-extras button:has-text("Usar um código de recuperação")');
  await p.locator('.conta-login input[placeholder="XXXXX-XXXXX"]').waitFor();
  await p.focus('.conta-login input[placeholder="XXXXX-XXXXX"]');
}

test('criar conta, ativar a verificação em duas etapas, sair e entrar com o código do aplicativo', async () => {
  const p = programa.pagina;
  const chave = lerChaves(p);
  await p.reload();
  const email = 'marina@exemplo.com';
  const senha = 'uma frase bem longa';
  await p.locator('.conta-botao-topo:not([hidden])').waitFor();
  assert.equal(await p.locator('.conta-botao-topo').innerText(), 'Entrar');
  await p.click('.conta-botao-topo');
  await p.click('.conta-login-aba:nth-child(2)');
  await p.fill('.conta-login input[type=email]', email);
  await p.fill('.conta-login .campo-senha input', senha);
  await p.fill('.conta-login .campo:nth-child(3) input', senha);
  await p.click('.conta-login-enviar');
  await p.locator('.conta-botao-topo.logado').waitFor();
  assert.equal(await p.locator('.conta-usuario-email').innerText(), email);
  // The program links this computer by itself after signing in.
  await p.locator('tr.disp-este').waitFor();

  await p.click('#conta-aba-minha');
  await p.click('.conta-minha-2fa-ativar');
  await p.fill('.modal-totp .campo-senha input', senha);
  await p.keyboard.press('Enter');
  await p.locator('.modal-totp .conta-qr').waitFor();
  // The key as a person reads it off the page, typed into an authenticator that assumes the
  // defaults; the QR code's URI holds the same key and asks for nothing else.
  segredo = (await p.locator('.conta-totp-chave').innerText()).replace(/\s/g, '');
  const uri = chave();
  assert.equal(uri.searchParams.get('secret'), segredo);
  for (const [nome, padrao] of [['algorithm', 'SHA1'], ['digits', '6'], ['period', '30']])
    assert.equal(uri.searchParams.get(nome) ?? padrao, padrao, nome);
  await p.fill('.modal-totp input[autocomplete="one-time-code"]', await codigoAgora(segredo));
  await p.keyboard.press('Enter');
  await p.locator('.conta-totp-codigos').waitFor();
  codigosRecuperacao = await p.locator('.conta-totp-codigos li').allInnerTexts();
  assert.equal(codigosRecuperacao.length > 0, true);
  for (const c of codigosRecuperacao) assert.match(c, /^[0-9A-Z]{5}-[0-9A-Z]{5}$/);
  await p.check('.modal-totp input[type=checkbox]');
  await p.click('.modal-totp .modal-rodape button');
  await p.locator('.modal-totp').waitFor({ state: 'detached' });

  await sair(p);
  assert.equal(await p.locator('.conta-botao-topo').innerText(), 'Entrar');

  // Signing in again, with the keyboard only.
  await entrarCom(p);
  await p.locator('.conta-botao-topo.logado').waitFor();
  await ate(() => p.evaluate(() => document.activeElement?.id === 'conta-aba-dispositivos'), ESPERA, 'a aba dos dispositivos');
  await capturar(p, 'conta-programa-entrou');
  assert.deepEqual(programa.erros, []);
});

test('entrar com um código de recuperação digitado como a lista mostrou; o mesmo código não vale de novo', async () => {
  assert.ok(codigosRecuperacao.length > 1, 'a conta do teste anterior tem códigos de recuperação');
  const p = programa.pagina;
  const campo = '.conta-login input[placeholder="XXXXX-XXXXX"]';
  const ajuda = '.conta-login .campo:has(input[placeholder="XXXXX-XXXXX"]) .campo-ajuda';
  const [codigo] = codigosRecuperacao;
  await sair(p);

  // A code longer than the form's is cut, and the form says which form it takes.
  await ateARecuperacao(p);
  await p.keyboard.type('3ef9498a-033bc12e');
  assert.equal(await p.inputValue(campo), '3EF94-98A03');
  assert.equal(await p.locator(ajuda).innerText(), 'O código tem 10 letras e números, como ABCDE-23456.');
  assert.equal(await p.getAttribute(campo, 'aria-invalid'), 'true');

  // The code typed key by key, in lower case and without its hyphen, as a person may.
  await p.fill(campo, '');
  await p.keyboard.type(codigo.replace('-', '').toLowerCase());
  assert.equal(await p.inputValue(campo), codigo);
  assert.equal(await p.getAttribute(campo, 'aria-invalid'), null);
  await p.keyboard.press('Enter');
  await p.locator('.conta-botao-topo.logado').waitFor();
  assert.equal(await p.locator('.conta-usuario-email').innerText(), email);

  // Each code is good once.
  await sair(p);
  await ateARecuperacao(p);
  await p.keyboard.type(codigo);
  await p.keyboard.press('Enter');
  await ate(async () => (await p.locator(ajuda).innerText()) === 'Código incorreto. Confira e tente de novo.', ESPERA, 'o código recusado');
  assert.equal(await p.locator('.conta-botao-topo.logado').count(), 0);
  await capturar(p, 'conta-programa-recuperacao-usada');

  // Another code of the list still opens the account.
  await p.fill(campo, '');
  await p.keyboard.type(codigosRecuperacao[1]);
  await p.keyboard.press('Enter');
  await p.locator('.conta-botao-topo.logado').waitFor();
  assert.deepEqual(programa.erros, []);
});

// Calls a command of the program from its page, through the page's own bridge module.
async function invocar(pagina, cmd, args) {
  return pagina.evaluate(async ([c, a]) => {
    const href = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href).find((h) => h.includes('/core-'));
    const core = await import(href);
    return core.invoke(c, a);
  }, [cmd, args]);
}

test('em outro computador, a troca de senha encerra a sessão: o formulário volta com o aviso', async () => {
  assert.ok(segredo, 'a conta do teste anterior tem a verificação ativa');
  outro = await iniciarPrograma({ perfil: 'conta-b', porta: servico.porta, navegador, espera: ESPERA, prefixo: 'ondix-conta' });
  const b = outro.pagina;
  await b.locator('.conta-botao-topo:not([hidden])').waitFor();
  await b.click('.conta-botao-topo');
  await entrarCom(b);
  await b.locator('.conta-tabela').waitFor();

  await invocar(programa.pagina, 'ox_conta_trocar_senha', { atual: senha, nova: 'outra frase bem longa' });
  await b.click('.conta-dispositivos .conta-aba-cabecalho button');
  await b.locator('.conta-login-avisos .alerta-info').waitFor();
  assert.equal((await b.locator('.conta-login-avisos').innerText()).replace(/\n+/g, '\n'),
    'Sessão encerrada\nA senha foi trocada, a verificação em duas etapas foi ativada ou alguém saiu de todos os lugares. Entre de novo.');
  assert.equal(await b.locator('.conta-botao-topo').innerText(), 'Entrar');
  await capturar(b, 'conta-programa-sessao-encerrada');
  // The computer where the password was changed stays signed in.
  assert.equal(await programa.pagina.locator('.conta-botao-topo.logado').count(), 1);
  assert.deepEqual(outro.erros, []);
});

// -- the service misbehaving, behind the scripted front ----------------------------------------------

async function programaNaFrente(perfil, opcoes = {}) {
  frente ??= await iniciarFrente(servico.porta);
  const i = await iniciarPrograma({ perfil, porta: frente.porta, navegador, espera: ESPERA, prefixo: 'ondix-conta', ...opcoes });
  extras.push(i);
  return i;
}

// Creates the account through the form, from the page's start.
async function criarConta(p, conta) {
  await p.locator('.conta-botao-topo:not([hidden])').waitFor();
  await p.click('.conta-botao-topo');
  await p.click('.conta-login-aba:nth-child(2)');
  await p.fill('.conta-login input[type=email]', conta);
  await p.fill('.conta-login .campo-senha input', senha);
  await p.fill('.conta-login .campo:nth-child(3) input', senha);
  await p.click('.conta-login-enviar');
  await p.locator('.conta-botao-topo.logado').waitFor();
}

// Signs in from the open form (an account without the second step).
async function entrarSemCodigo(p, conta) {
  await p.fill('.conta-login input[type=email]', conta);
  await p.fill('.conta-login .campo-senha input', senha);
  await p.click('.conta-login-enviar');
}

// A PNG header the program's photo check accepts, padded with zeros to `tamanho` bytes.
function png(lado, tamanho = 40) {
  const b = Buffer.alloc(tamanho);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]).copy(b);
  b.writeUInt32BE(lado, 16);
  b.writeUInt32BE(lado, 20);
  return b;
}

const nao = { status: 401, corpo: '{"code":"unauthorized"}' };
const textoAvisos = async (p) => (await p.locator('.conta-login-avisos').innerText()).replace(/\n+/g, '\n').trim();

test('sair sem confirmação do servidor, sair de todos os lugares numa sessão já encerrada, sessão perdida ao ler a foto, espera de 2^64 s e avisos sobre as abas', async () => {
  // A short window: the notices sit at the top, over the account panel's tabs.
  const c = await programaNaFrente('conta-c', { viewport: { width: 720, height: 560 } });
  const p = c.pagina;
  const conta = 'clara@exemplo.com';
  await criarConta(p, conta);

  // A notice over a tab lets the click through to the tab.
  await p.click('#conta-aba-minha');
  await p.fill('.perfil-nome input', 'Clara');
  await p.click('.perfil-nome button[type=submit]');
  const aviso = p.locator('.toast-success', { hasText: 'Nome de exibição salvo' });
  await aviso.waitFor();
  const caixa = await aviso.boundingBox();
  const coberta = await p.evaluate(([x0, y0, x1, y1]) => [...document.querySelectorAll('.conta-aba[aria-selected=false]')].map((b) => {
    const r = b.getBoundingClientRect();
    return { id: b.id, x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }).find((a) => a.x > x0 && a.x < x1 && a.y > y0 && a.y < y1), [caixa.x, caixa.y, caixa.x + caixa.width, caixa.y + caixa.height]);
  assert.ok(coberta, 'um aviso cobre uma aba');
  await capturar(p, 'conta-programa-aviso-sobre-abas');
  await p.mouse.click(coberta.x, coberta.y);
  await p.locator(`#${coberta.id}[aria-selected=true]`).waitFor({ timeout: 3000 });

  // The service does not confirm the sign-out: this computer is signed out, and says so.
  frente.roteiro('POST auth/logout', { status: 500, corpo: '{"code":"internal"}' });
  await p.click('#conta-aba-minha');
  await p.click('.conta-minha-sair');
  const saiu = p.locator('.toast-aviso', { hasText: 'Você saiu da conta' });
  await saiu.waitFor();
  assert.equal(await saiu.locator('.toast-texto').innerText(),
    'O servidor do Ondix Viewer não confirmou a saída. Neste computador, a conta foi encerrada.');
  await p.locator('.conta-login').waitFor();
  assert.equal(await p.locator('.conta-botao-topo').innerText(), 'Entrar');
  assert.equal(await textoAvisos(p), '');

  // Signing out everywhere when the service had already ended the session: the dialog goes, the
  // form tells the session ended.
  await entrarSemCodigo(p, conta);
  await p.locator('.conta-botao-topo.logado').waitFor();
  frente.roteiro('POST me/sessions/revoke-all', nao);
  await p.click('#conta-aba-minha');
  await p.click('.conta-minha-sair-todas');
  await p.click('.modal-sair-todas .btn-destructive');
  await p.locator('.modal-sair-todas').waitFor({ state: 'detached' });
  await p.locator('.conta-login-avisos .alerta-info').waitFor();
  assert.equal(await textoAvisos(p),
    'Sessão encerrada\nA senha foi trocada, a verificação em duas etapas foi ativada ou alguém saiu de todos os lugares. Entre de novo.');

  // The session ends while the profile photo is read at sign-in: signed out, with that notice.
  await entrarSemCodigo(p, conta);
  await p.locator('.conta-botao-topo.logado').waitFor();
  await invocar(p, 'ox_conta_foto_enviar', { dados: png(64).toString('base64') });
  await p.click('#conta-aba-minha');
  await p.click('.conta-minha-sair');
  await p.locator('.toast-info', { hasText: 'Você saiu da conta' }).waitFor();
  frente.roteiro('GET me/photo', nao);
  await entrarSemCodigo(p, conta);
  await p.locator('.conta-login-avisos .alerta-info').waitFor();
  assert.match(await textoAvisos(p), /^Sessão encerrada\n/);
  assert.equal(frente.contagem('GET me/photo'), 1);
  assert.equal(await p.locator('.conta-botao-topo.logado').count(), 0);
  assert.equal(await p.locator('.conta-botao-topo').innerText(), 'Entrar');

  // A service asking to wait 2^64 − 1 seconds: the form waits an hour at most.
  frente.roteiro('POST auth/login', { status: 429, cabecalhos: { 'retry-after': '18446744073709551615' }, corpo: '{"code":"rate_limited"}' });
  await entrarSemCodigo(p, conta);
  await p.locator('.conta-login-avisos .alerta-warn').waitFor();
  assert.match(await textoAvisos(p), /^Muitas tentativas\. Tente de novo em (3600|3599) s\./);
  assert.deepEqual(c.erros, []);
});

test('uma agenda hostil de 3.000 linhas repetidas com foto: memória limitada, uma linha, a página respondendo', async () => {
  const e = await programaNaFrente('conta-e');
  const p = e.pagina;
  const lidas = frente.contagem('GET me/contatos');
  await criarConta(p, 'elisa@exemplo.com');
  // The address book read at sign-in is the double's (empty) one.
  await frente.esperar('GET me/contatos', lidas + 1, ESPERA);
  const id = 731406258;
  const linha = { device_id: id, name: 'Loja do centro', online: true, created_at: 1, updated_at: 1, photo_updated_at: 5, group: null };
  const lista = JSON.stringify({ contacts: Array(3000).fill(linha) });
  const foto = JSON.stringify({ content_type: 'image/png', data: png(64, 60000).toString('base64') });
  let soltar;
  const segurar = new Promise((r) => (soltar = r));
  for (let i = 0; i < 3; i++) frente.roteiro('GET me/contatos', { corpo: lista });
  frente.roteiro(`GET me/contatos/${id}/photo`, { corpo: foto, segurar });
  const pico = () => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${e.processo.pid}/status`, 'utf8'))[1]) * 1024;
  const antes = pico();

  await p.click('#conta-aba-agenda');
  await p.locator('.conta-agenda').getByRole('button', { name: 'Atualizar' }).click();
  await frente.esperar(`GET me/contatos/${id}/photo`, 1, ESPERA);
  // While the list loads, the page and the program answer.
  const inicio = Date.now();
  assert.equal((await invocar(p, 'ox_conta_estado')).email, 'elisa@exemplo.com');
  await p.click('#conta-aba-historico');
  await p.click('#conta-aba-agenda');
  assert.ok(Date.now() - inicio < 5000, `a página levou ${Date.now() - inicio} ms`);
  soltar();
  await p.locator(`tr[data-id="${id}"]`).waitFor();
  assert.equal(await p.locator('tr[data-id]').count(), 1);
  const cresceu = pico() - antes;
  assert.ok(cresceu < 64 << 20, `o pico de memória cresceu ${cresceu >> 20} MB`);
  assert.equal(frente.contagem(`GET me/contatos/${id}/photo`), 1);
  assert.deepEqual(e.erros, []);
});

test('um perfil que não veio na partida vem no próximo ciclo: o botão da conta mostra o e-mail', { skip: !process.env.DBUS_SESSION_BUS_ADDRESS && 'sem um barramento de sessão com cofre' }, async () => {
  const conta = 'diana@exemplo.com';
  const primeira = await programaNaFrente('conta-d', { cofre: true });
  await criarConta(primeira.pagina, conta);
  const saiu = new Promise((r) => primeira.processo.once('exit', r));
  primeira.processo.kill('SIGTERM');
  await saiu;
  await primeira.contexto.close();
  // The service is not reachable yet when the program starts again with the stored session.
  frente.roteiro('GET me', { status: 503, corpo: '' });
  const d = await programaNaFrente('conta-d', { cofre: true, anterior: primeira });
  const p = d.pagina;
  // The loader's next tick (30 s) reads it again.
  await ate(async () => (await p.locator('.conta-botao-topo').getAttribute('title')) === conta, 3 * ESPERA, 'o e-mail no botão da conta');
  assert.equal(await p.locator('.conta-botao-nome').innerText(), conta);
  assert.deepEqual(d.erros, []);
});
