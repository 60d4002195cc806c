// The account screens on the program's account backend, with the bridge played by the test: the
// page's WebSocket to the program is answered here, so each command and its arguments can be
// checked, failures and events sent when the test chooses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ate, capturar, suiteDeTelas } from '../interface/comum.mjs';

const ESPERA = 20000;
const suite = suiteDeTelas();

// A bridge that answers every command: `respostas[cmd]` is a value, a function of the arguments,
// or {err}; commands without an answer get null (lists: an empty list). Every command is logged.
async function abrirComPonte(t, respostas) {
  const pagina = await suite.pagina(t, { tamanho: { width: 1100, height: 720 } });
  const ponte = { comandos: [], socket: null };
  ponte.emitir = (event, payload) => ponte.socket.send(JSON.stringify({ event, payload }));
  ponte.esperar = (cmd) => ate(() => ponte.comandos.find((c) => c.cmd === cmd), ESPERA, cmd);
  await pagina.routeWebSocket(/\/ipc\/ws/, (ws) => {
    ponte.socket = ws;
    ws.onMessage((texto) => {
      const msg = JSON.parse(texto);
      if (msg.id === undefined) return;
      if (msg.cmd) ponte.comandos.push({ cmd: msg.cmd, args: msg.args });
      let r = respostas[msg.cmd];
      if (typeof r === 'function') r = r(msg.args);
      if (r === undefined) r = /listar|recentes/.test(msg.cmd ?? '') ? [] : null;
      ws.send(JSON.stringify(r && typeof r === 'object' && 'err' in r ? { id: msg.id, err: r.err } : { id: msg.id, ok: r }));
    });
  });
  await pagina.goto(suite.url('index.html'));
  return { pagina, ponte };
}

const CONTA = { logado: true, email: 'ana@exemplo.com', doisFatores: true, nome: 'Ana\u202e Souza\u200b' };
const DISPOSITIVOS = [
  { deviceId: 482915307, nome: 'ESCRITORIO-01', so: 'windows', versao: '0.5.0', online: true, vistoEm: null, vinculadoEm: null, este: true },
  { deviceId: 615204873, nome: 'estação\u2067-linux\u2069', so: 'linux', versao: '0.5.0', online: true, vistoEm: null, vinculadoEm: null, este: false },
  { deviceId: 558302716, nome: 'MACBOOK', so: 'macos', versao: '0.4.2', online: false, vistoEm: null, vinculadoEm: null, este: false },
];

test('primeira pergunta do estado falha: o botão aparece com o primeiro evento da conta', async (t) => {
  const { pagina, ponte } = await abrirComPonte(t, { ox_conta_estado: { err: { codigo: 'internal' } } });
  await ponte.esperar('ox_conta_estado');
  // Messages keep their order: once the server badge shows this later event, the failed answer
  // before it has been taken.
  ponte.emitir('ox:servidor', { fase: 'online' });
  await pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  assert.equal(await pagina.locator('.conta-botao-topo').isHidden(), true);
  ponte.emitir('ox:conta-estado', { logado: false });
  await pagina.locator('.conta-botao-topo:not([hidden])').waitFor();
  assert.equal(await pagina.locator('.conta-botao-topo').innerText(), 'Entrar');
});

test('pelo programa: entrar com a segunda etapa só com o teclado, abas, dispositivos e desvincular', async (t) => {
  const respostas = {
    ox_conta_estado: { logado: false },
    ox_conta_entrar: { etapa: 'dois_fatores', expiraEm: Date.now() + 300000 },
    ox_conta_2fa: (args) => {
      setTimeout(() => ponte.emitir('ox:conta-estado', CONTA), 0);
      return args.codigo === '123456' ? CONTA : { err: { codigo: 'invalid_code' } };
    },
    ox_conta_dispositivos: DISPOSITIVOS,
    ox_conta_agenda: [],
  };
  const { pagina, ponte } = await abrirComPonte(t, respostas);
  await pagina.locator('.conta-botao-topo:not([hidden])').waitFor();
  await pagina.focus('.conta-botao-topo');
  await pagina.keyboard.press('Enter');
  await pagina.keyboard.type('ana@exemplo.com');
  await pagina.keyboard.press('Tab');
  await pagina.keyboard.type('minha frase');
  await pagina.keyboard.press('Enter');
  await pagina.locator('.conta-login input[autocomplete="one-time-code"]').waitFor();
  assert.deepEqual((await ponte.esperar('ox_conta_entrar')).args, { email: 'ana@exemplo.com', senha: 'minha frase' });
  await pagina.keyboard.type('123456');
  await pagina.locator('.conta-tabela').waitFor();
  assert.deepEqual((await ponte.esperar('ox_conta_2fa')).args, { codigo: '123456' });
  assert.deepEqual((await ponte.esperar('ox_conta_agenda')).args, { atualizar: false });
  assert.equal(await pagina.evaluate(() => document.activeElement.id), 'conta-aba-dispositivos');

  // Names from the service are cleaned; a Linux computer is named as such.
  assert.equal(await pagina.locator('.conta-usuario-nome').innerText(), 'Ana Souza');
  assert.equal(await pagina.locator('.conta-botao-nome').innerText(), 'Ana Souza');
  const linhaLinux = pagina.locator('tr[data-id="615204873"]');
  assert.equal(await linhaLinux.locator('.disp-nome').innerText(), 'estação-linux');
  assert.equal(await linhaLinux.locator('.disp-detalhe').innerText(), 'Linux · versão 0.5.0');
  assert.equal(await pagina.locator('tr[data-id="482915307"] .disp-detalhe').innerText(), 'Este computador\nWindows · versão 0.5.0');
  assert.equal(await pagina.locator('tr[data-id="482915307"] button:has-text("Conectar")').count(), 0);
  assert.equal(await pagina.locator('tr[data-id="558302716"] button:has-text("Conectar")').getAttribute('aria-label'), 'MACBOOK está offline');
  await capturar(pagina, 'conta-ponte-dispositivos');

  // The same account with a new name and a photo that does not decode: only the texts change, and
  // the avatar falls back to the initial.
  const leiturasDisp = ponte.comandos.filter((c) => c.cmd === 'ox_conta_dispositivos').length;
  ponte.emitir('ox:conta-estado', { ...CONTA, nome: 'Bia Souza', foto: 'data:image/png;base64,AAAA' });
  await pagina.locator('.conta-botao-nome', { hasText: 'Bia Souza' }).waitFor();
  assert.equal(await pagina.locator('.conta-usuario-nome').innerText(), 'Bia Souza');
  await pagina.waitForFunction(() => !document.querySelector('.avatar-foto'));
  assert.deepEqual(await pagina.locator('.conta-botao-topo .avatar').evaluate((e) => [e.textContent, e.getAttribute('aria-hidden')]), ['B', 'true']);
  assert.equal(await pagina.evaluate(() => document.activeElement.id), 'conta-aba-dispositivos');
  assert.equal(ponte.comandos.filter((c) => c.cmd === 'ox_conta_dispositivos').length, leiturasDisp);

  // The address book is read once by the set-up at sign-in and once by its tab, however often the
  // tab shows.
  const leiturasAgenda = () => ponte.comandos.filter((c) => c.cmd === 'ox_conta_agenda').length;
  await pagina.click('#conta-aba-agenda');
  await ate(() => leiturasAgenda() === 2, ESPERA, 'leitura da aba');
  await pagina.click('#conta-aba-historico');
  await pagina.click('#conta-aba-agenda');
  await pagina.click('#conta-aba-dispositivos');
  assert.equal(leiturasAgenda(), 2);

  // Unlinking sends the device ID as a number; the list is read again.
  const antes = ponte.comandos.filter((c) => c.cmd === 'ox_conta_dispositivos').length;
  await pagina.click('tr[data-id="558302716"] button[aria-label="Desvincular MACBOOK"]');
  await pagina.locator('.modal-desvincular').waitFor();
  assert.equal(await pagina.evaluate(() => document.activeElement.textContent), 'Cancelar');
  await pagina.click('.modal-desvincular .btn-destructive');
  await pagina.locator('.toast', { hasText: 'MACBOOK foi desvinculado' }).waitFor();
  assert.deepEqual((await ponte.esperar('ox_conta_desvincular')).args, { deviceId: 558302716 });
  await ate(() => ponte.comandos.filter((c) => c.cmd === 'ox_conta_dispositivos').length > antes, ESPERA, 'nova leitura');

  // A failed reload replaces the list with the error block.
  respostas.ox_conta_dispositivos = { err: { codigo: 'sem_conexao' } };
  await pagina.click('.conta-dispositivos .conta-aba-cabecalho button');
  await pagina.locator('.conta-dispositivos .estado-vazio.erro').waitFor();
  assert.equal(await pagina.locator('.conta-tabela').count(), 0);
  assert.equal((await pagina.locator('.conta-dispositivos .estado-vazio').innerText()).replace(/\n+/g, '\n'),
    'Não foi possível carregar a lista\nNão foi possível falar com o servidor do Ondix Viewer. Confira a conexão com a internet.\nTentar de novo');

  // The service ends the session: the form comes back with the notice.
  ponte.emitir('ox:conta-estado', { logado: false, motivo: 'sessao_encerrada' });
  await pagina.locator('.conta-login-avisos .alerta-info').waitFor();
  assert.equal(await pagina.locator('.conta-login-avisos').innerText(),
    'Sessão encerrada\nA senha foi trocada, a verificação em duas etapas foi ativada ou alguém saiu de todos os lugares. Entre de novo.');
  assert.equal(await pagina.locator('.conta-botao-topo').innerText(), 'Entrar');
});
