#!/usr/bin/env node
// Fails when a lambda that captures anything by copy is written in place inside a statement that
// suspends (co_await or co_yield).
//
// g++ 12 destroys a lambda temporary of such a full-expression twice: a captured shared_ptr drops
// one reference too many, a captured string or vector is freed twice. Name the lambda in a
// statement of its own and pass it as an lvalue (or std::move it); in place, a lambda may capture
// only by reference or `this`. Copies of plain integers or pointers would survive, but the check
// cannot see types and asks for the name there too, except in the arguments of `rt::run_blocking`,
// which refuses a harmful temporary when it is compiled.
//
//   node scripts/check_co_await_lambdas.mjs [files or folders...]   (default: the repository's C++)
//
// Prints file:line and the capture list of each offending lambda; exits 1 when there is one.
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const raiz = join(dirname(fileURLToPath(import.meta.url)), '..');

// --- tokens ---------------------------------------------------------------------------------

// Comments, string and character literals and preprocessor lines give no tokens; numbers keep
// their digit separators.
export function tokens(texto) {
  const out = [];
  let i = 0;
  let linha = 1;
  let inicioDeLinha = true;
  const n = texto.length;
  const avancar = (ate) => {
    for (; i < ate; i++) if (texto[i] === '\n') linha++;
  };
  while (i < n) {
    const c = texto[i];
    if (c === '\n') {
      linha++;
      i++;
      inicioDeLinha = true;
      continue;
    }
    if (c === ' ' || c === '\t' || c === '\r' || c === '\f' || c === '\v') {
      i++;
      continue;
    }
    if (c === '#' && inicioDeLinha) {
      // A directive, with its continuation lines.
      let j = i;
      while (j < n && texto[j] !== '\n') {
        if (texto[j] === '\\' && texto[j + 1] === '\n') j++;
        else if (texto[j] === '/' && texto[j + 1] === '*') {
          const f = texto.indexOf('*/', j + 2);
          j = f < 0 ? n - 1 : f + 1;
        }
        j++;
      }
      avancar(j);
      continue;
    }
    inicioDeLinha = false;
    if (c === '/' && texto[i + 1] === '/') {
      while (i < n && texto[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && texto[i + 1] === '*') {
      const f = texto.indexOf('*/', i + 2);
      avancar(f < 0 ? n : f + 2);
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(/.exec(texto.slice(i, i + 24));
    if (raw && (i === 0 || !/\w/.test(texto[i - 1]))) {
      const fim = texto.indexOf(`)${raw[1]}"`, i + raw[0].length);
      avancar(fim < 0 ? n : fim + raw[1].length + 2);
      out.push({ t: '"', linha });
      continue;
    }
    if (c === '"' || c === "'") {
      const l = linha;
      let j = i + 1;
      while (j < n && texto[j] !== c && texto[j] !== '\n') j += texto[j] === '\\' ? 2 : 1;
      avancar(j + 1);
      out.push({ t: c, linha: l });
      continue;
    }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(texto[i + 1] ?? ''))) {
      const m = /^(?:[0-9a-zA-Z_.]|'(?=[0-9a-zA-Z])|[eEpP][+-])+/.exec(texto.slice(i, i + 64));
      out.push({ t: m[0], linha });
      i += m[0].length;
      continue;
    }
    if (/[A-Za-z_$]/.test(c)) {
      const m = /^[A-Za-z0-9_$]+/.exec(texto.slice(i, i + 256));
      out.push({ t: m[0], linha });
      i += m[0].length;
      // An encoding prefix glued to a literal: the literal comes next on its own.
      continue;
    }
    const tres = texto.slice(i, i + 3);
    const dois = texto.slice(i, i + 2);
    const op = tres === '...' || tres === '<=>' ? tres
      : ['->', '::', '&&', '||', '==', '!=', '<=', '>=', '++', '--', '+=', '-=', '*=', '/=', '|=', '&=', '^=', '%='].includes(dois) ? dois
        : c;
    out.push({ t: op, linha });
    i += op.length;
  }
  return out;
}

// --- structure ------------------------------------------------------------------------------

const ABRE = { '(': ')', '[': ']', '{': '}' };
const FECHA = { ')': '(', ']': '[', '}': '{' };
const CONTROLE = new Set(['if', 'while', 'for', 'switch', 'catch']);
const PALAVRAS_ANTES_DE_EXPRESSAO = new Set([
  'return', 'co_return', 'co_await', 'co_yield', 'case', 'throw', 'else', 'do', 'sizeof', 'decltype', 'noexcept', 'new',
  'delete', 'and', 'or', 'not',
]);
const e_nome = (t) => /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(t);

// For each bracket, the index of its partner; for each token, its innermost enclosing opener
// (-1 at the top). Returns null when the brackets do not balance (the file is skipped).
function estrutura(toks) {
  const par = new Array(toks.length).fill(-1);
  const pai = new Array(toks.length).fill(-1);
  const pilha = [];
  for (let k = 0; k < toks.length; k++) {
    const t = toks[k].t;
    pai[k] = pilha.length ? pilha[pilha.length - 1] : -1;
    if (ABRE[t]) pilha.push(k);
    else if (FECHA[t]) {
      const o = pilha.pop();
      if (o === undefined || toks[o].t !== FECHA[t]) return null;
      par[o] = k;
      par[k] = o;
      pai[k] = pilha.length ? pilha[pilha.length - 1] : -1;
    }
  }
  return pilha.length ? null : { par, pai };
}

function analisador(toks, { par, pai }) {
  const t = (k) => (k >= 0 && k < toks.length ? toks[k].t : '');

  // The `(` of an if/while/for/switch/catch (`if constexpr` too).
  const parenDeControle = (o) => CONTROLE.has(t(o - 1)) || (t(o - 1) === 'constexpr' && t(o - 2) === 'if');

  // The `[` that opens a lambda (not a subscript, not an attribute).
  const introduzLambda = (k) => {
    if (t(k) !== '[' || t(k + 1) === '[' || t(k - 1) === '[') return false;
    const antes = t(k - 1);
    if (antes === ')' || antes === ']' || antes === '"' || antes === "'" || /^[0-9.]/.test(antes)) return false;
    if (e_nome(antes) && !PALAVRAS_ANTES_DE_EXPRESSAO.has(antes)) return false;
    const depois = t(par[k] + 1);
    return ['(', '{', '<', 'mutable', '->', 'noexcept', 'constexpr', 'consteval', 'static'].includes(depois);
  };

  // Whether the `{` at o is the body of a lambda: back over a trailing return type and the
  // specifiers to the parameters (or straight to the captures).
  const corpoDeLambda = (o) => {
    let k = o - 1;
    // A trailing return type: names, ::, template arguments, * and & back to `->`.
    let j = k;
    let profundidade = 0;
    while (j >= 0) {
      const x = t(j);
      if (x === '>') profundidade++;
      else if (x === '<') profundidade--;
      else if (x === ')' && profundidade > 0) j = par[j];
      else if (x === '->' && profundidade === 0) break;
      else if (!(e_nome(x) || ['::', ',', '*', '&', '&&', '...'].includes(x) || /^[0-9]/.test(x))) break;
      j--;
    }
    if (t(j) === '->') k = j - 1;
    for (;;) {
      if (['mutable', 'constexpr', 'consteval', 'static'].includes(t(k))) k--;
      else if (t(k) === ')' && t(par[k] - 1) === 'noexcept') k = par[k] - 2;
      else if (t(k) === 'noexcept') k--;
      else break;
    }
    if (t(k) === ')') {
      k = par[k] - 1;
      if (t(k) === '>') {
        // Template parameters of the lambda.
        let d = 0;
        for (; k >= 0; k--) {
          if (t(k) === '>') d++;
          else if (t(k) === '<' && --d === 0) break;
        }
        k--;
      }
    }
    return t(k) === ']' && introduzLambda(par[k]);
  };

  // A `{` that opens a braced initializer, part of an expression.
  const inicializador = (o) => {
    const antes = t(o - 1);
    if (antes === ')' || antes === ']' || antes === ';' || antes === '{' || antes === '}' || antes === ':') return false;
    if (['else', 'do', 'try', 'const', 'override', 'final', 'noexcept', 'mutable'].includes(antes)) return false;
    return !corpoDeLambda(o);
  };

  // The innermost group that holds whole statements (or a control header) around token k.
  const escopo = (k) => {
    let o = pai[k];
    while (o >= 0) {
      if (t(o) === '{' && !inicializador(o)) return o;
      if (t(o) === '(' && parenDeControle(o)) return o;
      o = pai[o];
    }
    return -1;
  };

  // The tokens [inicio, fim] of the statement (or control header) around token k.
  const sentenca = (k) => {
    const o = escopo(k);
    if (o >= 0 && t(o) === '(') return [o + 1, par[o] - 1];
    // The token at o's level that holds k.
    let a = k;
    while (pai[a] !== o) a = pai[a];
    const limite = o >= 0 ? o + 1 : 0;
    const fimDoEscopo = o >= 0 ? par[o] - 1 : toks.length - 1;
    let inicio = a;
    for (let j = a - 1; j >= limite;) {
      const x = t(j);
      if (x === ';' || x === 'else' || x === 'do') break;
      if (x === '}' && !inicializador(par[j]) && !corpoDeLambda(par[j])) break;
      if (x === ')' && parenDeControle(par[j])) break;
      if (x === '{' && !inicializador(j) && !corpoDeLambda(j)) break;
      const anterior = FECHA[x] ? par[j] : j;
      inicio = anterior;
      j = anterior - 1;
    }
    // `case X:` and `default:` before the statement.
    if (t(inicio) === 'case' || t(inicio) === 'default') {
      for (let j = inicio; j <= a; j = ABRE[t(j)] ? par[j] + 1 : j + 1) {
        if (t(j) === ':') {
          inicio = j + 1;
          break;
        }
      }
    }
    let fim = a;
    for (let j = a; j <= fimDoEscopo; j = ABRE[t(j)] ? par[j] + 1 : j + 1) {
      fim = ABRE[t(j)] ? par[j] : j;
      if (t(j) === ';') break;
    }
    return [inicio, fim];
  };

  // The by-copy captures of the lambda whose `[` is at k.
  const copias = (k) => {
    const lista = [];
    let atual = [];
    for (let j = k + 1; j < par[k]; j = ABRE[t(j)] ? par[j] + 1 : j + 1) {
      if (t(j) === ',') {
        lista.push(atual);
        atual = [];
      } else {
        atual.push(ABRE[t(j)] ? `${t(j)}…${t(par[j])}` : t(j));
      }
    }
    lista.push(atual);
    return lista
      .filter((c) => c.length > 0)
      .filter((c) => !(c[0] === '&' || (c.length === 1 && c[0] === 'this')))
      .map((c) => c.join(' '));
  };

  // Whether the lambda at k is an argument of a helper that refuses, when it is compiled, a
  // temporary whose destruction does anything (rt::run_blocking).
  const argumentoVigiado = (k) => {
    const o = pai[k];
    if (t(o) !== '(' || !(t(k - 1) === '(' || t(k - 1) === ',')) return false;
    let c = o - 1;
    if (t(c) === '>') {
      for (let d = 0; c >= 0; c--) {
        if (t(c) === '>') d++;
        else if (t(c) === '<' && --d === 0) break;
      }
      c--;
    }
    return t(c) === 'run_blocking';
  };

  // The lambdas in place in [inicio, fim] that copy something, not looking into lambda bodies
  // or blocks (statements of their own).
  const lambdasQueCopiam = (inicio, fim) => {
    const achados = [];
    for (let j = inicio; j <= fim; j++) {
      if (t(j) === '{' && !inicializador(j)) {
        j = par[j];
        continue;
      }
      if (introduzLambda(j) && !argumentoVigiado(j)) {
        const c = copias(j);
        if (c.length) achados.push({ linha: toks[j].linha, capturas: c });
      }
    }
    return achados;
  };

  return { sentenca, lambdasQueCopiam };
}

// The offending lambdas of one file's text: [{linha, capturas, suspensao}] (suspensao: the line
// of the co_await).
export function verificarTexto(texto) {
  const toks = tokens(texto);
  const est = estrutura(toks);
  if (!est) return { erro: 'unbalanced brackets', achados: [] };
  const a = analisador(toks, est);
  const vistos = new Set();
  const achados = [];
  for (let k = 0; k < toks.length; k++) {
    if (toks[k].t !== 'co_await' && toks[k].t !== 'co_yield') continue;
    const [inicio, fim] = a.sentenca(k);
    const chave = `${inicio}:${fim}`;
    if (vistos.has(chave)) continue;
    vistos.add(chave);
    for (const l of a.lambdasQueCopiam(inicio, fim)) achados.push({ ...l, suspensao: toks[k].linha });
  }
  return { achados };
}

function arquivos(argumentos) {
  const lista = argumentos.length
    ? argumentos.flatMap((a) => (statSync(a).isDirectory()
      ? execFileSync('git', ['ls-files', '-co', '--exclude-standard', '--', '*.cpp', '*.h', '*.hpp', '*.cc'], { cwd: a, encoding: 'utf8' })
        .split('\n').filter(Boolean).map((f) => join(a, f))
      : [a]))
    : execFileSync('git', ['ls-files', '-co', '--exclude-standard', '--', '*.cpp', '*.h', '*.hpp', '*.cc'], { cwd: raiz, encoding: 'utf8' })
      .split('\n').filter(Boolean).map((f) => join(raiz, f));
  return lista.filter((f) => !f.includes('/node_modules/') && !f.includes('/build/'));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  let falhas = 0;
  for (const f of arquivos(process.argv.slice(2))) {
    const texto = readFileSync(f, 'utf8');
    if (!texto.includes('co_await') && !texto.includes('co_yield')) continue;
    const { erro, achados } = verificarTexto(texto);
    const nome = relative(process.cwd(), f) || f;
    if (erro) {
      console.error(`${nome}: ${erro}; not checked`);
      falhas++;
    }
    for (const { linha, capturas, suspensao } of achados) {
      console.error(`${nome}:${linha}: a lambda copying [${capturas.join(', ')}] written in place in the statement of the co_await on line ${suspensao}: name it in a statement of its own and pass the name`);
      falhas++;
    }
  }
  if (falhas) {
    console.error(`co_await check: ${falhas} problem(s); g++ 12 destroys a lambda temporary of a suspending statement twice`);
    process.exit(1);
  }
}
