// The file panes' path rules under node: parent, join, crumbs and label, for Windows paths a
// partner may list and for Linux paths, whose names may hold a backslash.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// The modules read the page's address when loaded; under node there is none.
globalThis.location ??= { search: '', pathname: '/index.html' };

const { juntar, mesmoCaminho, migalhas, paiDe, raizDe, rotuloDe } = await import(pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src', 'arquivos', 'painel.js')).href);

test('pai, junção, migalhas e rótulo', () => {
  const casos = [
    // [path, parent, join with "x", crumb paths, label]
    ['C:\\Users\\', 'C:\\', 'C:\\Users\\x', ['C:\\', 'C:\\Users'], 'Users'],
    ['C:\\', null, 'C:\\x', ['C:\\'], 'C:\\'],
    ['C:\\Users\\a\\b', 'C:\\Users\\a', 'C:\\Users\\a\\b\\x', ['C:\\', 'C:\\Users', 'C:\\Users\\a', 'C:\\Users\\a\\b'], 'b'],
    ['/', null, '/x', ['/'], '/'],
    ['/home', '/', '/home/x', ['/', '/home'], 'home'],
    ['/home/x/', '/home', '/home/x/x', ['/', '/home', '/home/x'], 'x'],
    // A backslash inside a Linux name is part of the name.
    ['/home/u/a\\b', '/home/u', '/home/u/a\\b/x', ['/', '/home', '/home/u', '/home/u/a\\b'], 'a\\b'],
    ['/home/u/C:\\d', '/home/u', '/home/u/C:\\d/x', ['/', '/home', '/home/u', '/home/u/C:\\d'], 'C:\\d'],
  ];
  for (const [caminho, pai, junto, trilha, rotulo] of casos) {
    assert.equal(paiDe(caminho), pai, `pai de ${caminho}`);
    assert.equal(juntar(caminho, 'x'), junto, `junção de ${caminho}`);
    assert.deepEqual(migalhas(caminho).map((m) => m.caminho), trilha, `migalhas de ${caminho}`);
    assert.equal(rotuloDe(caminho), rotulo, `rótulo de ${caminho}`);
  }
});

test('mesmo caminho e raiz: Windows sem caixa, Linux com caixa', () => {
  assert.ok(mesmoCaminho('C:\\Users\\Ana', 'c:\\users\\ana'));
  assert.ok(!mesmoCaminho('/home/ana/Fotos', '/home/ana/fotos'));
  assert.ok(mesmoCaminho('/home/ana/Fotos', '/home/ana/Fotos'));
  const raizes = [
    { caminho: '/' }, { caminho: '/home/ana' }, { caminho: '/home/ana/Documentos' }, { caminho: 'C:\\Users\\Ana' },
  ];
  const casos = [
    ['/home/ana/Documentos/x', '/home/ana/Documentos'],
    ['/home/ana/documentos/x', '/home/ana'],
    ['/home/ana', '/home/ana'],
    ['/home/anabela', '/'],
    ['/HOME/ana', '/'],
    ['c:\\users\\ana\\x', 'C:\\Users\\Ana'],
    ['D:\\x', null],
  ];
  for (const [caminho, raiz] of casos) assert.equal(raizDe(caminho, raizes)?.caminho ?? null, raiz, caminho);
});
