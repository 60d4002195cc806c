// The account screens against the real program and the service double: a person creates an
// account through the form, turns two-factor sign-in on with the code an authenticator would
// show for the key typed in from the page, signs out and signs in again with the second step,
// then with a recovery code typed from the list the page showed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { abrirNavegador, ate, capturar } from '../interface/comum.mjs';
import { encerrarProgramas, iniciarPrograma, iniciarServico } from '../interface/programas.mjs';

const ESPERA = 30000;
let navegador;
let servico;
let programa;
let outro;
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
  await encerrarProgramas([programa, outro], [navegador]);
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
