// The page's transfer store under node, with a fake backend and clock: records are named by
// session and id, the listing at start never overrides an event already applied, the order is
// newest first (higher id first on a tie), and the speed is sampled at most every 200 ms and
// smoothed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// The module reads the page's address when loaded; under node there is none.
globalThis.location ??= { search: '', pathname: '/index.html' };

const { TransferStore } = await import(pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src', 'arquivos', 'transferencias.js')).href);

function fakeBackend(lista = []) {
  const ouvintes = new Set();
  let responder;
  return {
    emitir: (r) => { for (const f of ouvintes) f(r); },
    listado: (l = lista) => responder(l),
    on: (nome, f) => {
      assert.equal(nome, 'transferencia');
      ouvintes.add(f);
      return () => ouvintes.delete(f);
    },
    listarTransferencias: () => new Promise((r) => { responder = r; }),
  };
}

const MIB = 1048576;
const reg = (extra) => ({ id: 1, sessionId: 's1', nome: 'a.bin', direcao: 'recebimento', tamanho: 100 * MIB, transferido: 0,
  estado: 'transferindo', pasta: '/tmp', criadaEm: 1000, perigoso: false, ...extra });

describe('TransferStore', () => {
  test('mesmo id em duas sessões: dois registros; a lista inicial não sobrepõe um evento já aplicado', async () => {
    const b = fakeBackend();
    const loja = new TransferStore(b, () => 0);
    b.emitir(reg({ transferido: 5 }));
    b.emitir(reg({ sessionId: 's2', nome: 'b.bin', transferido: 7 }));
    b.listado([reg({ transferido: 1 }), reg({ sessionId: 's3', id: 1, nome: 'c.bin' })]);
    await new Promise(setImmediate);
    const por = Object.fromEntries(loja.lista().map((i) => [`${i.t.sessionId}:${i.t.id}`, i.t]));
    assert.deepEqual(Object.keys(por).sort(), ['s1:1', 's2:1', 's3:1']);
    assert.equal(por['s1:1'].transferido, 5, 'o evento veio antes da lista e vale');
    assert.equal(por['s2:1'].nome, 'b.bin');
    assert.equal(loja.ativas(), 3);
  });

  test('ordem: mais novo primeiro; no mesmo milissegundo, id maior primeiro', () => {
    const b = fakeBackend();
    const loja = new TransferStore(b, () => 0);
    b.emitir(reg({ id: 3, criadaEm: 1000 }));
    b.emitir(reg({ id: 9, criadaEm: 1000 }));
    b.emitir(reg({ id: 2, criadaEm: 2000 }));
    assert.deepEqual(loja.lista().map((i) => i.t.id), [2, 9, 3]);
  });

  test('velocidade: amostras de 200 ms, média 0,7/0,3; pausa recomeça a estimativa', () => {
    const b = fakeBackend();
    let agora = 0;
    const loja = new TransferStore(b, () => agora);
    const em = (ms, bytes, estado = 'transferindo') => {
      agora = ms;
      b.emitir(reg({ transferido: bytes, estado }));
      return loja.lista()[0].velocidade;
    };
    assert.equal(em(0, 1 * MIB), null);
    assert.equal(em(100, 2 * MIB), null, 'amostra mais nova que 200 ms: nada muda');
    assert.equal(em(250, 3 * MIB), 8 * MIB, '2 MiB em 250 ms');
    assert.equal(em(500, 5 * MIB), 0.7 * 8 * MIB + 0.3 * 8 * MIB);
    assert.equal(em(750, 5 * MIB + MIB / 2), 0.7 * 8 * MIB + 0.3 * 2 * MIB);
    assert.equal(em(800, 6 * MIB, 'pausado'), null);
    assert.equal(em(1000, 6 * MIB), null, 'de volta: nova amostra, sem velocidade ainda');
    assert.equal(em(1200, 7 * MIB), 5 * MIB);
  });
});
