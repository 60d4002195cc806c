// The home screen on the program's session backend with the bridge played by the test: the page's
// WebSocket to the program is answered here, so the test chooses the order in which the answer to
// the page's first state request and the program's events reach it. The program reads that
// answer when the request arrives and sends it on its own way; an event of a change made after
// that reading may come first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AGORA_FIXO, ate, capturar, suiteDeTelas } from './comum.mjs';

const ESPERA = 20000;
const suite = suiteDeTelas();
const ID_PROPRIO = 482915307;
const ID_PARCEIRO = 615204873;
// The state as the program read it before registering: no ID, not online, no session.
const ESTADO_ANTIGO = { servidor: { fase: 'registrando' }, identidade: null, sessao: null, pedido: null };

// A bridge that answers every command at once (null, or an empty list), except the first state
// request, whose answer waits for `ponte.responderEstado()`. Every command is noted.
async function abrirComPonte(t) {
  const pagina = await suite.pagina(t, { tamanho: { width: 1100, height: 720 } });
  const ponte = { comandos: [], socket: null, pedidoEstado: null };
  ponte.emitir = (event, payload) => ponte.socket.send(JSON.stringify({ event, payload }));
  ponte.esperar = (cmd) => ate(() => ponte.comandos.find((c) => c.cmd === cmd), ESPERA, cmd);
  ponte.responderEstado = (estado) => ponte.socket.send(JSON.stringify({ id: ponte.pedidoEstado, ok: estado }));
  await pagina.routeWebSocket(/\/ipc\/ws/, (ws) => {
    ponte.socket = ws;
    ws.onMessage((texto) => {
      const msg = JSON.parse(texto);
      if (msg.id === undefined) return;
      if (msg.cmd) ponte.comandos.push({ cmd: msg.cmd, args: msg.args });
      if (msg.cmd === 'ox_obter_estado' && ponte.pedidoEstado === null) {
        ponte.pedidoEstado = msg.id;
        return;
      }
      ws.send(JSON.stringify({ id: msg.id, ok: /listar|recentes/.test(msg.cmd ?? '') ? [] : null }));
    });
  });
  await pagina.goto(suite.url('index.html'));
  await ponte.esperar('ox_obter_estado');
  return { pagina, ponte };
}

// The program registers and goes online while the page's state request is on its way.
function ficarOnline(ponte) {
  ponte.emitir('ox:identidade', { deviceId: ID_PROPRIO });
  ponte.emitir('ox:servidor', { fase: 'online' });
}

// Messages keep their order: once the page shows this event sent after the state answer, the
// answer has been taken.
async function depoisDaResposta(pagina, ponte) {
  ponte.responderEstado(ESTADO_ANTIGO);
  ponte.emitir('ox:recentes', [{ deviceId: ID_PARCEIRO, nome: 'Marca', direcao: 'saida', inicioMs: AGORA_FIXO.getTime() - 3600000, duracaoS: 60 }]);
  await pagina.locator('.recente-saida').waitFor();
}

const chamadas = (ponte, cmd) => ponte.comandos.filter((c) => c.cmd === cmd);

test('a resposta do estado lida antes do registro não desfaz o ID e o online que chegaram depois; Enter chama', async (t) => {
  const { pagina, ponte } = await abrirComPonte(t);
  ficarOnline(ponte);
  await pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  await depoisDaResposta(pagina, ponte);
  assert.equal(await pagina.locator('.badge-servidor').getAttribute('data-fase'), 'online');
  assert.equal(await pagina.locator('.id-proprio').textContent(), '482 915 307');
  assert.equal(await pagina.locator('.form-conectar button[type=submit]').getAttribute('aria-disabled'), null);
  await capturar(pagina, 'ponte-inicio-online-antes-do-estado');

  await pagina.locator('#parceiro-id').fill(String(ID_PARCEIRO));
  await pagina.keyboard.press('Enter');
  assert.deepEqual((await ponte.esperar('ox_conectar')).args, { alvo: ID_PARCEIRO });
  await pagina.locator('.modal-chamada').waitFor();
});

test('Enter logo que o servidor fica online, antes da resposta do estado: a chamada segue e não é cancelada', async (t) => {
  const { pagina, ponte } = await abrirComPonte(t);
  ficarOnline(ponte);
  await pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  await pagina.locator('#parceiro-id').fill(String(ID_PARCEIRO));
  await pagina.keyboard.press('Enter');
  assert.deepEqual((await ponte.esperar('ox_conectar')).args, { alvo: ID_PARCEIRO });

  // The answer says no session: a call of a page loaded before this one would be cancelled, but
  // the one this page has just made is the user's.
  await depoisDaResposta(pagina, ponte);
  assert.deepEqual(chamadas(ponte, 'ox_cancelar_chamada'), []);
  assert.equal(await pagina.locator('.modal-chamada').count(), 1);
  assert.equal(await pagina.locator('.badge-servidor').getAttribute('data-fase'), 'online');
});
