// What the three scenario families share: the demonstration's fixed values and the helpers that
// wait and act as the person would. The families and the scenario index (cenarios.js) import it;
// it imports none of them.

export const PARCEIRO = 731406258;
export const SESSAO_BASE = '00000000-0000-4000-8000-000000000001';
export const SESSAO_OFERTA = '00000000-0000-4000-8000-000000000042';
export const CODIGO_VERIFICACAO = '4827';
export const NOME_PESSOA = 'Marina Duarte';
export const SENHA_EXEMPLO = 'granito-lavandas-42';
// A session of the scenarios started this long before now (s): its clock reads 12:34.
export const INICIO_HA_S = 754;

// The time scale of the page's scripted delays: 0.1 with `rapido`.
export function escala() {
  return new URLSearchParams(location.search).get('rapido') ? 0.1 : 1;
}

// Waits `ms` scripted milliseconds.
export function esperar(ms) {
  return new Promise((r) => setTimeout(r, ms * escala()));
}

// Waits until `cond()` gives a value, checking every 50 ms, at most `vezes` times; null when it
// never comes.
export async function esperarPor(cond, vezes = 100) {
  for (let i = 0; i < vezes; i++) {
    const v = cond();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  return cond() || null;
}

// Sets a field's value as typing would and fires its input event.
export function digitar(campo, valor) {
  if (!campo) return;
  campo.value = valor;
  campo.dispatchEvent(new Event('input', { bubbles: true }));
}

// The first button inside `raiz` whose label (accessible name or text) begins with `texto`.
export function botaoQueComeca(raiz, texto) {
  return [...raiz.querySelectorAll('button')].find((b) =>
    (b.getAttribute('aria-label') ?? b.textContent).trim().startsWith(texto)) ?? null;
}
