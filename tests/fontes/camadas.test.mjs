// The layer checker's own logic, on small trees made for each case: what each rule finds, what it
// lets pass, and how `--only` picks the rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ciclos, importsRelativos } from '../../scripts/check_layers.mjs';

const script = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'scripts', 'check_layers.mjs');

// A clean tree: each layer includes only what the table lets it, a test file uses the shared
// test helpers, the UI modules import one way.
const LIMPA = {
  'core/base/a.h': '#pragma once\n#include <vector>\n#include "core/base/b.h"\n',
  'core/base/b.h': '#pragma once\n',
  'capture/c.h': '#include "core/base/a.h"\n',
  'capture/c_test.cpp': '#include "capture/c.h"\n#include "tests/xvfb/xvfb.h"\n',
  'input/i.h': '#include "capture/c.h"\n',
  'app/topo.h': '#include "shell/s.h"\n',
  'app/host/h.cpp': '#include "app/host/h.h"\n#include "encode/e.h"\n',
  'tests/xvfb/xvfb.h': '#include "app/topo.h"\n',
  'ui/src/index.js': "import { a } from './a.js';\nconst b = await import('./b');\n",
  'ui/src/a.js': "// import('./index.js') in a comment is no import\nexport const a = 1;\n",
  'ui/src/b.js': "import './a.js';\nexport * from './a';\n",
};

function arvore(extras) {
  const raiz = mkdtempSync(join(tmpdir(), 'camadas-'));
  for (const [caminho, texto] of Object.entries({ ...LIMPA, ...extras })) {
    mkdirSync(dirname(join(raiz, caminho)), { recursive: true });
    writeFileSync(join(raiz, caminho), texto);
  }
  execFileSync('git', ['init', '-q'], { cwd: raiz });
  execFileSync('git', ['add', '-A'], { cwd: raiz });
  return raiz;
}

function checar(raiz, ...args) {
  const r = spawnSync(process.execPath, [script, '--raiz', raiz, ...args], { encoding: 'utf8' });
  return { status: r.status, saida: r.stdout + r.stderr };
}

test('cada regra acha o que quebra a árvore e deixa passar a árvore limpa', (t) => {
  const casos = [
    ['árvore limpa', {}, [], 0, []],
    ['core inclui app', { 'core/base/b.h': '#include "app/topo.h"\n' }, [], 1, ['core/base/b.h:1: includes app/topo.h']],
    ['shell inclui app', { 'shell/s.h': '#pragma once\n\n#include "app/host/h.h"\n' }, [], 1, ['shell/s.h:3: includes app/host/h.h']],
    ['teste fora de tests/ em core usa ajuda de teste', { 'core/base/b_test.cpp': '#include "tests/xvfb/xvfb.h"\n' }, [], 0, []],
    ['ajuda de teste num arquivo que não é teste', { 'capture/d.cpp': '#include "tests/xvfb/xvfb.h"\n' }, [], 1, ['capture/d.cpp:1: includes tests/xvfb/xvfb.h']],
    ['subsistema de app inclui o topo de app', { 'app/host/h.h': '#include "app/topo.h"\n' }, [], 1, ['app-top:', 'app/host/h.h:1: includes app/topo.h']],
    ['o mesmo com --only layers', { 'app/host/h.h': '#include "app/topo.h"\n' }, ['--only', 'layers'], 0, []],
    ['ciclo por import dinâmico', { 'ui/src/a.js': "export const f = () => import('./b.js');\n" }, ['--only', 'cycles'], 1,
      ['ui/src/a.js -> ui/src/b.js -> ui/src/a.js']],
    ['ciclo por reexportação e pasta', { 'ui/src/d/index.js': "export { a } from '../a.js';\n", 'ui/src/a.js': "import '../src/d';\n" },
      ['--only', 'cycles'], 1, ['ui/src/a.js -> ui/src/d/index.js -> ui/src/a.js']],
    ['ciclo ignorado fora de --only', { 'core/base/b.h': '#include "app/topo.h"\n' }, ['--only', 'cycles'], 0, []],
  ];
  for (const [nome, extras, args, status, trechos] of casos) {
    const raiz = arvore(extras);
    t.after(() => rmSync(raiz, { recursive: true, force: true }));
    const r = checar(raiz, ...(args.length ? args : ['--only', 'layers,app-top,cycles']));
    assert.equal(r.status, status, `${nome}\n${r.saida}`);
    for (const trecho of trechos) assert.ok(r.saida.includes(trecho), `${nome}: falta "${trecho}"\n${r.saida}`);
  }
});

test('format acha o arquivo fora do .clang-format, e só com --only format ele roda sozinho', (t) => {
  const raiz = arvore({
    '.clang-format': 'BasedOnStyle: Google\nColumnLimit: 100\nIncludeBlocks: Preserve\n',
    'core/base/b.h': '#pragma once\nint   f( int x );\n',
  });
  t.after(() => rmSync(raiz, { recursive: true, force: true }));
  const r = checar(raiz, '--only', 'format');
  assert.equal(r.status, 1, r.saida);
  assert.match(r.saida, /core\/base\/b\.h:2: differs/);
  assert.match(r.saida, /^format: 1$/m);
  assert.equal(checar(raiz, '--only', 'nenhuma').status, 2);
});

test('imports relativos e ciclos', () => {
  assert.deepEqual(importsRelativos([
    "import { x } from './x.js';",
    'import {\n  y,\n} from "../y.js";',
    "import vite from 'vite';",
    "export { z } from './z.js';",
    "  const m = await import('./m.js');",
    "import './estilo.css';",
  ].join('\n')), ['./x.js', '../y.js', './z.js', './estilo.css', './m.js']);
  const grafo = new Map([['a', ['b']], ['b', ['c']], ['c', ['a', 'd']], ['d', []], ['e', ['e']]]);
  assert.deepEqual(ciclos(grafo), [['a', 'b', 'c'], ['e']]);
  assert.deepEqual(ciclos(new Map([['a', ['b']], ['b', []]])), []);
});
