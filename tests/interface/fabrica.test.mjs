// The page's backend factory, outside a browser: one backend of each kind per page, made from the
// first request's parameters (or the address's), the demonstration variant when asked for with
// `mock=1`, and the synchronous accessor only once the backend exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const ui = process.env.ONDIX_UI_DIR ?? join(import.meta.dirname, '..', '..', 'ui');
globalThis.location ??= { search: '?mock=1&atualizacao=erro', pathname: '/index.html', protocol: 'file:', host: '' };
globalThis.window ??= globalThis;
const { obterBackend, backendPronto, usarMock } = await import(pathToFileURL(join(ui, 'src', 'backend', 'fabrica.js')).href);

test('um backend de cada tipo por página, feito com os parâmetros do primeiro pedido', async () => {
  assert.throws(() => backendPronto('sessao'), /ainda não criado/);
  const pedido = obterBackend('sessao', new URLSearchParams('mock=1&servidor=offline'));
  const sessao = await pedido;
  assert.equal(sessao.tipo, 'mock');
  assert.equal(sessao.servidor.fase, 'offline');
  assert.equal(await obterBackend('sessao', new URLSearchParams('mock=1&servidor=online')), sessao);
  assert.equal(await obterBackend('sessao'), sessao);
  assert.equal(backendPronto('sessao'), sessao);

  // Without parameters, the address's as they stand.
  const atualizacao = await obterBackend('atualizacao');
  assert.equal(atualizacao.tipo, 'mock');
  assert.equal(atualizacao.cenario, 'erro');
  assert.notEqual(atualizacao, sessao);
  assert.equal(backendPronto('atualizacao'), atualizacao);

  assert.throws(() => obterBackend('outro'), /desconhecido/);
});

test('a demonstração serve com mock=1 e fora do programa', async () => {
  assert.equal(await usarMock(new URLSearchParams('mock=1')), true);
  // A page not served over http finds no bridge.
  assert.equal(await usarMock(new URLSearchParams('')), true);
});
