// The check that keeps lambda temporaries that copy anything out of suspending statements: what
// it finds and what it lets pass, and the whole repository passing it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { verificarTexto } from '../../scripts/check_co_await_lambdas.mjs';

const raiz = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const corpo = (s) => `awaitable<void> f(std::shared_ptr<int> p, int n) {\n${s}\n}\n`;
const linhas = (s) => verificarTexto(corpo(s)).achados.map((a) => a.linha - 1);

test('lambdas que copiam numa sentença com co_await são achadas; as outras passam', () => {
  const casos = [
    ['async_initiate com lambda que possui um shared_ptr',
      `co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(\n  [mic = p](auto h) { mic->arm(std::move(h)); },\n  asio::use_awaitable);`, [2]],
    ['argumento de corrotina, cópia simples', 'co_await g([p] { return *p; });', [1]],
    ['captura padrão por cópia', 'co_await g([=] { return *p; });', [1]],
    ['*this', 'co_await g([*this] { return 1; });', [1]],
    ['ao lado do co_await, antes dele', 'int v = apply([p] { return *p; }) + co_await one();', [1]],
    ['na condição de um if', 'if (co_await g([p] { return 1; })) {\n  x();\n}', [1]],
    ['dentro de um std::function', 'co_await by_fn(std::function<void()>([p] {}));', [1]],
    ['lambda-corrotina chamada no lugar', 'co_await [p]() -> awaitable<void> { co_return; }();', [1]],
    ['co_spawn com use_awaitable', 'co_await asio::co_spawn(ex, [p]() -> awaitable<void> {\n  co_await x;\n}, asio::use_awaitable);', [1]],
    ['depois de um case', 'switch (n) {\n  case 1:\n    co_await g([p] {});\n    break;\n}', [3]],
    ['co_return co_await', 'co_return co_await g([p] { return 1; });', [1]],
    ['só referências e this', 'co_await g([&] { return *p; });\nco_await g([&p, this] { return 1; });\nco_await g([&q = p] {});', []],
    ['sem capturas', 'co_await g([] { return 1; });', []],
    ['com nome antes', 'auto job = [p] { return *p; };\nco_await g(job);\nco_await g(std::move(job));', []],
    ['sentença sem co_await ao lado', 'post(ex, [p] { use(p); });\nco_await one();', []],
    ['dentro do corpo de uma lambda da sentença', 'co_await g([&] { return apply([p] { return 1; }); });', []],
    ['co_await dentro do corpo de uma lambda que copia, sem suspender fora',
      'asio::co_spawn(ex, [p]() -> awaitable<void> {\n  co_await one();\n}, asio::detached);', []],
    ['subscrito e atributo não são lambdas', 'int v = a[n] + co_await one();\n[[maybe_unused]] int w = co_await one();', []],
    ['argumento de run_blocking, que é vigiado na compilação', 'co_await rt::run_blocking(pool, [n] { return n; });', []],
    ['comentários e textos não contam', '// co_await g([p] {});\nauto s = "co_await g([p] {})";\nco_await one();', []],
  ];
  for (const [nome, codigo, esperado] of casos) assert.deepEqual(linhas(codigo), esperado, nome);
});

test('o repositório passa na verificação', () => {
  const r = spawnSync(process.execPath, [join(raiz, 'scripts', 'check_co_await_lambdas.mjs')], { cwd: raiz, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
});
