// The address book's list rules, shared by the account panel's "Agenda" tab and the home screen:
// display order, groups, search, the checks of names and group names, the online status and the
// entry's picture, and the set of collapsed groups kept in the page's storage.
import { h } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { LOCALE, nomeSeguro, t } from '../textos.js';
import { Avatar, fotoValida } from './comum.js';

export const LIMITE_NOME = 80;
export const LIMITE_GRUPO = 60;
export const CHAVE_RECOLHIDOS = 'ox:agenda-recolhidos';
// How the no-group group is written in storage: an empty string would read as nothing.
const SEM_GRUPO_GUARDADO = '\u0000sem-grupo';

const colacao = new Intl.Collator(LOCALE, { sensitivity: 'base', numeric: true });

// Format characters (zero-width, bidi controls, soft hyphen, word joiners, annotation marks):
// they change nothing a person can read, so typed names lose them before any check.
const INVISIVEIS = /[\p{Cf}\u2065]/gu;
const CONTROLE = /\p{Cc}/u;
const BRANCO_NAS_PONTAS = /^[\s\u0085]+|[\s\u0085]+$/gu;

export const semInvisiveis = (texto) => String(texto ?? '').replace(INVISIVEIS, '');
export const aparar = (texto) => String(texto ?? '').replace(BRANCO_NAS_PONTAS, '');
const pontos = (texto) => [...texto].length;

export function compararNomes(a, b) {
  return colacao.compare(String(a ?? ''), String(b ?? ''));
}

// A sorted copy: by name (case, accents ignored; numbers by value), ties by device ID.
export function ordenarParaExibicao(lista) {
  return [...(Array.isArray(lista) ? lista : [])].sort((a, b) => compararNomes(a.nome, b.nome) || a.deviceId - b.deviceId);
}

// The group key of an entry's `grupo`: lower-cased and trimmed; "" is no group.
export function chaveGrupo(grupo) {
  return typeof grupo === 'string' ? aparar(grupo).toLowerCase() : '';
}

// The groups of a list, in the list's order inside each group; named groups by their display
// name, the no-group group last. `onlinePrimeiro` puts each group's online entries first.
export function agrupar(lista, { onlinePrimeiro = false } = {}) {
  const grupos = new Map();
  for (const c of lista) {
    const chave = chaveGrupo(c.grupo);
    if (!grupos.has(chave)) grupos.set(chave, { chave, nome: chave ? aparar(c.grupo) : null, contatos: [] });
    grupos.get(chave).contatos.push(c);
  }
  const todos = [...grupos.values()];
  if (onlinePrimeiro) {
    for (const g of todos) g.contatos = [...g.contatos.filter((c) => c.online), ...g.contatos.filter((c) => !c.online)];
  }
  return todos.sort((a, b) => {
    if (!a.chave || !b.chave) return (a.chave ? 0 : 1) - (b.chave ? 0 : 1);
    return compararNomes(a.nome, b.nome) || (a.chave < b.chave ? -1 : a.chave > b.chave ? 1 : 0);
  });
}

export function nomesDeGrupos(lista) {
  return agrupar(lista).filter((g) => g.chave).map((g) => g.nome);
}

const normalizar = (texto) => String(texto ?? '').normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();

// Digits, blanks, dots and hyphens only.
export function pareceId(texto) {
  return /^[\d\s.\-]+$/u.test(String(texto ?? '').trim());
}

// The entries whose name or group holds the query (accents and case ignored), or, for a query
// that looks like an ID, whose device ID holds its digits.
export function buscar(lista, consulta) {
  const q = normalizar(consulta).trim();
  if (!q) return lista;
  const qGrupo = aparar(q);
  const digitos = pareceId(consulta) ? String(consulta).replace(/\D/g, '') : '';
  return lista.filter((c) => normalizar(c.nome).includes(q)
    || (typeof c.grupo === 'string' && qGrupo !== '' && normalizar(c.grupo).includes(qGrupo))
    || (digitos !== '' && String(c.deviceId).includes(digitos)));
}

// What identifies a shown list: an identical one is not drawn again.
export function assinatura(lista) {
  return JSON.stringify(lista.map((c) => [c.deviceId, c.nome, c.grupo ?? null, !!c.online, c.foto ?? null]));
}

export function elementoStatus(online) {
  return h('span', { class: ['agenda-status', online ? 'on' : 'off'] },
    h('span', { class: ['ponto', online ? 'ponto-ok' : 'ponto-erro'], 'aria-hidden': 'true' }),
    t(online ? 'conta.agenda.online' : 'conta.agenda.offline'));
}

// The entry's photo when it is a valid one, else a monitor icon.
export function imagemContato(c, tamanho = 'sm') {
  if (fotoValida(c?.foto)) return Avatar(nomeSeguro(c.nome), c.foto, tamanho);
  return h('span', { class: ['agenda-icone', `agenda-icone-${tamanho}`], 'aria-hidden': 'true' },
    icone('monitor', { tamanho: tamanho === 'topo' ? 14 : 16 }));
}

// Name of an entry as typed: {ok: text} or {erro: text}.
export function verificarNome(texto) {
  const v = semInvisiveis(texto).trim();
  if (!v) return { erro: t('conta.contato.nomeVazio') };
  if (pontos(v) > LIMITE_NOME) return { erro: t('conta.contato.nomeLongo', { max: LIMITE_NOME }) };
  if (CONTROLE.test(v)) return { erro: t('conta.contato.nomeInvalido') };
  return { ok: v };
}

// Group name as typed: {ok: text or null (no group)} or {erro: text, motivo}.
export function verificarGrupo(texto) {
  const v = aparar(semInvisiveis(texto));
  if (pontos(v) > LIMITE_GRUPO) return { erro: t('conta.contato.grupoLongo', { max: LIMITE_GRUPO }), motivo: 'longo' };
  if (/[\u0000-\u001f\u007f-\u009f]/u.test(v)) return { erro: t('conta.contato.grupoInvalido'), motivo: 'invalido' };
  return { ok: v || null };
}

// The collapsed groups kept in storage; anything unreadable reads as none.
export function lerRecolhidos() {
  try {
    const v = JSON.parse(localStorage.getItem(CHAVE_RECOLHIDOS) ?? '[]');
    if (!Array.isArray(v)) return new Set();
    return new Set(v.filter((x) => typeof x === 'string' && x !== '').map((x) => (x === SEM_GRUPO_GUARDADO ? '' : x)));
  } catch {
    return new Set();
  }
}

export function gravarRecolhidos(conjunto) {
  const lista = [...conjunto].map((x) => (x === '' ? SEM_GRUPO_GUARDADO : x)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  try {
    localStorage.setItem(CHAVE_RECOLHIDOS, JSON.stringify(lista));
  } catch {
    // a page without storage keeps the groups open or closed for this run only
  }
}
