// The address book's list rules and the history's page list under node: display order with
// Portuguese collation, groups, search, the name and group checks, the collapsed groups as the
// page's storage keeps them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const ui = (...p) => pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src', ...p)).href;
const guardado = new Map();
globalThis.localStorage = {
  getItem: (k) => (guardado.has(k) ? guardado.get(k) : null),
  setItem: (k, v) => guardado.set(k, String(v)),
};
const L = await import(ui('conta', 'agenda_lista.js'));
const { listaDePaginas } = await import(ui('conta', 'historico.js'));
const { t } = await import(ui('textos.js'));

const c = (deviceId, nome, grupo, online = true) => ({ deviceId, nome, online, ...(grupo === undefined ? {} : { grupo }) });

test('ordem de exibição: sem caixa nem acento, números pelo valor, empate pelo ID', () => {
  const lista = [c(5, 'caixa 10'), c(4, 'Caixa 9'), c(3, 'Ábaco'), c(2, 'abaco'), c(1, 'Zé')];
  assert.deepEqual(L.ordenarParaExibicao(lista).map((x) => x.deviceId), [2, 3, 4, 5, 1]);
});

test('grupos: caixa e branco no fim não separam; o nome é o do primeiro; online primeiro só quando pedido; sem grupo por último', () => {
  const lista = L.ordenarParaExibicao([
    c(1, 'A', 'Loja ', false), c(2, 'B', 'loja'), c(3, 'C'), c(4, 'D', 'Clínica'), c(5, 'E', '\u0085clínica\u0085'), c(6, 'F', '   '),
  ]);
  const g = L.agrupar(lista);
  assert.deepEqual(g.map((x) => [x.chave, x.nome, x.contatos.map((y) => y.deviceId)]),
    [['clínica', 'Clínica', [4, 5]], ['loja', 'Loja', [1, 2]], ['', null, [3, 6]]]);
  assert.deepEqual(L.agrupar(lista, { onlinePrimeiro: true })[1].contatos.map((y) => y.deviceId), [2, 1]);
  assert.deepEqual(L.nomesDeGrupos(lista), ['Clínica', 'Loja']);
});

test('busca: sem acento, pelo grupo, por dígitos do ID só quando parece um ID', () => {
  const lista = [c(731406258, 'Clínica Bem-Estar · recepção'), c(615204873, 'Notebook 2', ' Financeiro '), c(274650991, 'Servidor')];
  const achar = (q) => L.buscar(lista, q).map((x) => x.deviceId);
  const casos = [
    ['clinica', [731406258]], ['FINANCEIRO', [615204873]], ['  financeiro\u0085', [615204873]], ['615 204', [615204873]],
    ['27.46-5', [274650991]], ['2a', []], ['9', [274650991]], ['2', [731406258, 615204873, 274650991]], ['', [731406258, 615204873, 274650991]], [' - ', [731406258]],
  ];
  for (const [q, ids] of casos) assert.deepEqual(achar(q), ids, JSON.stringify(q));
  assert.equal(L.pareceId(' 482.915-307 '), true);
  assert.equal(L.pareceId('48a'), false);
});

test('nome e grupo digitados: invisíveis saem antes de contar; limites de 80 e 60; controles recusados', () => {
  assert.deepEqual(L.verificarNome(`${'n'.repeat(80)}\u200b`), { ok: 'n'.repeat(80) });
  assert.deepEqual(L.verificarNome('n'.repeat(81)), { erro: t('conta.contato.nomeLongo', { max: 80 }) });
  assert.deepEqual(L.verificarNome(' \u200b\u00ad '), { erro: t('conta.contato.nomeVazio') });
  assert.deepEqual(L.verificarNome('a\u0007b'), { erro: t('conta.contato.nomeInvalido') });
  assert.deepEqual(L.verificarNome('😀'.repeat(80)), { ok: '😀'.repeat(80) });
  assert.deepEqual(L.verificarGrupo(' \u0085 '), { ok: null });
  assert.deepEqual(L.verificarGrupo(`\u202e${'g'.repeat(60)}`), { ok: 'g'.repeat(60) });
  assert.equal(L.verificarGrupo('g'.repeat(61)).motivo, 'longo');
  assert.equal(L.verificarGrupo('a\u0090b').motivo, 'invalido');
});

test('grupos recolhidos: NUL para o sem grupo, ordem por unidade, e leitura que ignora o que não serve', () => {
  L.gravarRecolhidos(new Set(['loja', '', 'Ábaco', 'clínica']));
  assert.equal(guardado.get('ox:agenda-recolhidos'), JSON.stringify(['\u0000sem-grupo', 'clínica', 'loja', 'Ábaco']));
  assert.deepEqual([...L.lerRecolhidos()].sort(), ['', 'clínica', 'loja', 'Ábaco']);
  for (const [bruto, esperado] of [['[1,"",  "loja"]', ['loja']], ['{"a":1}', []], ['não é json', []], ['"loja"', []]]) {
    guardado.set('ox:agenda-recolhidos', bruto);
    assert.deepEqual([...L.lerRecolhidos()], esperado, bruto);
  }
});

test('lista de páginas: vizinhos da atual, reticências e a última', () => {
  const casos = [[1, 1, [1]], [1, 0, [1]], [1, 2, [1, 2]], [1, 5, [1, 2, '…', 5]], [3, 5, [1, 2, 3, 4, 5]], [5, 5, [1, '…', 4, 5]],
    [6, 12, [1, '…', 5, 6, 7, '…', 12]], [2, 3, [1, 2, 3]]];
  for (const [atual, total, esperado] of casos) assert.deepEqual(listaDePaginas(atual, total), esperado, `${atual}/${total}`);
});
