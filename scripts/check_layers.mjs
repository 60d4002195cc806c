#!/usr/bin/env node
// Fails when the sources break the project's layering or format:
//   layers   a C++ include points up the layers (the table below);
//   app-top  a file of an app/ subsystem includes one of app/'s own top-level headers;
//   cycles   the web UI's modules (ui/src) import each other in a circle;
//   format   a tracked C++ file differs from what the root .clang-format gives.
//
//   node scripts/check_layers.mjs [--only rule[,rule...]] [--raiz folder]
//
// Every rule runs unless `--only` names some (it may be repeated). `--raiz` checks another tree
// (a git checkout) instead of this repository. Prints each offending line as `file:line: ...`
// under its rule's name and a count per rule; exits 1 when any selected rule found one.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join, normalize, posix } from 'node:path';
import { fileURLToPath } from 'node:url';

export const REGRAS = ['layers', 'app-top', 'cycles', 'format'];

// --- C++ includes ---------------------------------------------------------------------------

// Which folders the files of each folder may include, one line per folder. `x/` stands for every
// file under x, `x/*/` for the files inside x's subfolders only; a file takes the most specific
// line whose rule is being checked, so with `app-top` left out the app/ subsystems fall back to
// app/'s own line. `*`: anything. An include outside these folders (a system or third-party
// header) is always allowed.
export const TABELA = [
  ['core/', ['core/']],
  ['capture/', ['core/', 'capture/']],
  ['input/', ['core/', 'capture/', 'input/']],
  ['encode/', ['core/', 'encode/']],
  ['shell/', ['core/', 'shell/']],
  ['ui/', ['shell/', 'ui/']],  // the embedded UI's asset table is the shell's type
  ['app/', ['core/', 'capture/', 'input/', 'encode/', 'shell/', 'ui/', 'app/']],
  ['app/*/', ['core/', 'capture/', 'input/', 'encode/', 'shell/', 'ui/', 'app/*/'], 'app-top'],
  ['tests/', '*'],
  ['bench/', '*'],
  ['fuzz/', '*'],
];

// Test files beside the code they test may also use the shared test helpers (the Xvfb display).
const AJUDA_DE_TESTE = 'tests/';
const eArquivoDeTeste = (caminho) => /_test\.cpp$/.test(caminho);

const PASTAS = new Set(TABELA.map(([p]) => p.split('/')[0]));

// Whether the repository path `caminho` lies in the folder pattern `padrao` (`x/` or `x/*/`).
function dentro(caminho, padrao) {
  if (padrao.endsWith('*/')) {
    const base = padrao.slice(0, -2);
    return caminho.startsWith(base) && caminho.slice(base.length).includes('/');
  }
  return caminho.startsWith(padrao);
}

const especificidade = (padrao) => padrao.split('/').length;

// The table line that governs `caminho` when only the rules in `regras` are checked.
function linhaDe(caminho, regras) {
  return TABELA.filter(([padrao, , regra = 'layers']) => regras.has(regra) && dentro(caminho, padrao))
    .sort((a, b) => especificidade(b[0]) - especificidade(a[0]))[0];
}

// The repository path an include names: beside the including file when such a file exists,
// otherwise from the root when its first folder is one of the project's; null for any other
// (system or third-party) header.
function resolverInclude(raiz, arquivo, nome) {
  const ao_lado = posix.normalize(posix.join(posix.dirname(arquivo), nome));
  if (!ao_lado.startsWith('../') && existsSync(join(raiz, ao_lado))) return ao_lado;
  const primeira = nome.split('/')[0];
  return PASTAS.has(primeira) && nome.includes('/') ? posix.normalize(nome) : null;
}

const INCLUDE = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/;

// The includes of the files that break the table: [{arquivo, linha, alvo, regra}].
export function verificarIncludes(raiz, arquivos, regras) {
  const achados = [];
  for (const arquivo of arquivos) {
    const linha = linhaDe(arquivo, regras);
    if (!linha || linha[1] === '*') continue;
    const [padrao, permitidas, regra = 'layers'] = linha;
    const texto = readFileSync(join(raiz, arquivo), 'utf8');
    texto.split('\n').forEach((l, i) => {
      const m = INCLUDE.exec(l);
      if (!m) return;
      const alvo = resolverInclude(raiz, arquivo, m[2]);
      if (!alvo) return;
      if (permitidas.some((p) => dentro(alvo, p))) return;
      if (eArquivoDeTeste(arquivo) && dentro(alvo, AJUDA_DE_TESTE)) return;
      achados.push({ arquivo, linha: i + 1, alvo, regra, padrao });
    });
  }
  return achados;
}

// --- UI import cycles -----------------------------------------------------------------------

// Static imports and re-exports (`import … from '…'`, `import '…'`, `export … from '…'`) start
// a line; dynamic `import('…')` may stand anywhere outside a comment line.
const ESTATICO = /^[ \t]*(?:import|export)\b[^;'"`]*?\bfrom\s*(['"])([^'"]+)\1|^[ \t]*import\s*(['"])([^'"]+)\3/gm;
const DINAMICO = /\bimport\(\s*(['"])([^'"]+)\1\s*\)/g;

export function importsRelativos(texto) {
  const nomes = [];
  for (const m of texto.matchAll(ESTATICO)) nomes.push(m[2] ?? m[4]);
  for (const linha of texto.split('\n')) {
    const t = linha.trimStart();
    if (t.startsWith('//') || t.startsWith('*')) continue;
    for (const m of linha.matchAll(DINAMICO)) nomes.push(m[2]);
  }
  return nomes.filter((n) => n.startsWith('./') || n.startsWith('../'));
}

function eArquivo(caminho) {
  try {
    return statSync(caminho).isFile();
  } catch {
    return false;
  }
}

// The module a relative specifier names: the file itself, with `.js`, or the folder's index.js.
function resolverModulo(raiz, arquivo, nome) {
  const base = posix.normalize(posix.join(posix.dirname(arquivo), nome));
  for (const c of [base, `${base}.js`, `${base}/index.js`]) {
    if (/\.m?js$/.test(c) && eArquivo(join(raiz, c))) return c;
  }
  return null;
}

// The import graph of the given modules: module -> [modules it imports].
export function grafoDeImports(raiz, modulos) {
  const grafo = new Map();
  for (const m of modulos) {
    const texto = readFileSync(join(raiz, m), 'utf8');
    const alvos = importsRelativos(texto).map((n) => resolverModulo(raiz, m, n)).filter(Boolean);
    grafo.set(m, [...new Set(alvos)]);
  }
  return grafo;
}

// The cycles a depth-first walk meets (one per edge back to a module still on the walk's path),
// each as the list of its modules starting from its smallest name, without repeats.
export function ciclos(grafo) {
  const estado = new Map();  // module -> 1 on the path, 2 done
  const caminho = [];
  const achados = new Map();
  const visitar = (m) => {
    estado.set(m, 1);
    caminho.push(m);
    for (const a of grafo.get(m) ?? []) {
      if (estado.get(a) === 1) {
        const ciclo = caminho.slice(caminho.indexOf(a));
        const menor = ciclo.indexOf([...ciclo].sort()[0]);
        const girado = [...ciclo.slice(menor), ...ciclo.slice(0, menor)];
        achados.set(girado.join(' '), girado);
      } else if (!estado.has(a)) {
        visitar(a);
      }
    }
    caminho.pop();
    estado.set(m, 2);
  };
  for (const m of [...grafo.keys()].sort()) if (!estado.has(m)) visitar(m);
  return [...achados.values()];
}

// --- format ---------------------------------------------------------------------------------

// Runs clang-format's dry run over the files in parallel batches; resolves with the offending
// lines [{arquivo, linha}].
function verificarFormato(raiz, arquivos) {
  const lotes = [];
  const tamanho = Math.max(1, Math.ceil(arquivos.length / (availableParallelism() * 2)));
  for (let i = 0; i < arquivos.length; i += tamanho) lotes.push(arquivos.slice(i, i + tamanho));
  const paralelos = Math.max(1, Math.min(availableParallelism(), 6));
  const achados = [];
  let proximo = 0;
  const rodar = (lote) => new Promise((resolve, reject) => {
    const p = spawn('clang-format', ['--dry-run', '--Werror', ...lote], { cwd: raiz });
    let saida = '';
    p.stderr.on('data', (d) => { saida += d; });
    p.on('error', reject);
    p.on('close', () => {
      for (const l of saida.split('\n')) {
        const m = /^(.+?):(\d+):\d+: (?:error|warning): code should be clang-formatted/.exec(l);
        if (m) achados.push({ arquivo: m[1], linha: Number(m[2]) });
      }
      resolve();
    });
  });
  const trabalhador = async () => {
    while (proximo < lotes.length) await rodar(lotes[proximo++]);
  };
  return Promise.all(Array.from({ length: paralelos }, trabalhador)).then(() => achados);
}

// --- command --------------------------------------------------------------------------------

function lerArgumentos(argv) {
  const escolhidas = [];
  let raiz = join(dirname(fileURLToPath(import.meta.url)), '..');
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--only') escolhidas.push(...(argv[++i] ?? '').split(','));
    else if (a.startsWith('--only=')) escolhidas.push(...a.slice(7).split(','));
    else if (a === '--raiz') raiz = argv[++i];
    else throw new Error(`argumento desconhecido: ${a}`);
  }
  for (const r of escolhidas) {
    if (!REGRAS.includes(r)) throw new Error(`regra desconhecida: ${r} (regras: ${REGRAS.join(', ')})`);
  }
  return { regras: new Set(escolhidas.length ? escolhidas : REGRAS), raiz: normalize(raiz) };
}

function arquivosDoGit(raiz, ...padroes) {
  const saida = execFileSync('git', ['ls-files', '-z', '--', ...padroes], { cwd: raiz, encoding: 'utf8', maxBuffer: 64 << 20 });
  return saida.split('\0').filter((f) => f && existsSync(join(raiz, f)));
}

async function principal() {
  let args;
  try {
    args = lerArgumentos(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    process.exitCode = 2;
    return;
  }
  const { regras, raiz } = args;
  const contagens = new Map();
  const relatar = (regra, linhas) => {
    contagens.set(regra, linhas.length);
    if (linhas.length) console.log(`${regra}:\n${linhas.map((l) => `  ${l}`).join('\n')}`);
  };

  const cpp = arquivosDoGit(raiz, '*.cpp', '*.h');
  if (regras.has('layers') || regras.has('app-top')) {
    const achados = verificarIncludes(raiz, cpp, regras);
    for (const regra of ['layers', 'app-top']) {
      if (!regras.has(regra)) continue;
      relatar(regra, achados.filter((a) => a.regra === regra)
        .map((a) => `${a.arquivo}:${a.linha}: includes ${a.alvo} (${a.padrao} may not)`));
    }
  }
  if (regras.has('cycles')) {
    const modulos = arquivosDoGit(raiz, 'ui/src/*.js', 'ui/src/*.mjs');
    relatar('cycles', ciclos(grafoDeImports(raiz, modulos)).map((c) => [...c, c[0]].join(' -> ')));
  }
  if (regras.has('format')) {
    const achados = await verificarFormato(raiz, cpp);
    // clang-format names a line once per change in it.
    const linhas = new Set(achados.map((a) => `${a.arquivo}:${a.linha}`));
    const ordem = (l) => l.replace(/:(\d+)$/, (_, n) => `:${n.padStart(9, '0')}`);
    relatar('format', [...linhas].sort((a, b) => ordem(a).localeCompare(ordem(b)))
      .map((l) => `${l}: differs from .clang-format`));
  }

  const falhas = [...contagens].filter(([, n]) => n > 0);
  console.log([...contagens].map(([r, n]) => `${r}: ${n}`).join(', '));
  process.exitCode = falhas.length ? 1 : 0;
}

if (process.argv[1] && normalize(process.argv[1]) === fileURLToPath(import.meta.url)) await principal();
