// Notices at the corner of the window: one polite live region holds them all. A notice with a
// duration stays while the pointer is over it or the focus inside, and at least 1 s after.
// A notice takes no clicks but those of its own buttons: a tab, a field or a dialog's title under
// it stays usable (the pointer over it is followed through the page's pointer moves).
//
// While a dialog is open the stack stays off it where the window leaves room (in its usual raised
// place, else under the dialog, else above it) and otherwise sits just above the dialog's footer,
// so that it never covers the footer's buttons. The dialog frame tells which dialog is on top.
import { h } from './dom.js';
import { icone } from './icones.js';
import { t } from '../textos.js';

let pilha = null;
let dialogo = null;  // the box of the dialog on top, or null
let vigia = null;    // watches the stack's and the dialog's sizes

function container() {
  if (!pilha || !pilha.isConnected) {
    pilha = h('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.append(pilha);
    vigia?.disconnect();
    vigia = new ResizeObserver(posicionar);
    vigia.observe(pilha);
    if (dialogo) vigia.observe(dialogo);
  }
  return pilha;
}

// The dialog frame calls this whenever the dialog on top changes (`caixa` null: none open).
export function definirDialogoAtivo(caixa) {
  if (dialogo) vigia?.unobserve(dialogo);
  dialogo = caixa ?? null;
  if (dialogo) vigia?.observe(dialogo);
  posicionar();
}

const cortam = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

function posicionar() {
  if (!pilha?.isConnected) return;
  pilha.style.top = '';
  pilha.style.bottom = '';
  if (!dialogo?.isConnected || !pilha.childElementCount) return;
  const r = pilha.getBoundingClientRect();
  const caixa = dialogo.getBoundingClientRect();
  const margem = parseFloat(getComputedStyle(pilha).right) || 0;
  const altura = innerHeight;
  const em = (topo) => ({ left: r.left, right: r.right, top: topo, bottom: topo + r.height });
  for (const topo of [r.top, altura - margem - r.height, margem]) {
    if (topo < 0 || topo + r.height > altura || cortam(em(topo), caixa)) continue;
    if (topo !== r.top) {
      pilha.style.top = `${topo}px`;
      pilha.style.bottom = 'auto';
    }
    return;
  }
  const rodape = dialogo.querySelector('.modal-rodape');
  const faixa = rodape?.getBoundingClientRect();
  if (!faixa?.height || !cortam(r, faixa)) return;
  pilha.style.top = 'auto';
  pilha.style.bottom = `${altura - faixa.top + margem / 2}px`;
}

globalThis.addEventListener?.('resize', posicionar);

const iconePorTipo = { success: 'check', error: 'x', aviso: 'atencao' };

export function Toast(tipo, titulo, mensagem, duracao = 6000, acao) {
  const fechar = () => {
    clearTimeout(timer);
    timer = null;
    document.removeEventListener('pointermove', seguir);
    el.remove();
  };
  const el = h(
    'div',
    { class: `toast toast-${tipo}` },
    h('span', { class: 'toast-icone' }, icone(iconePorTipo[tipo] ?? 'alerta', { tamanho: 14 })),
    h('div', { class: 'toast-conteudo' },
      h('p', { class: 'toast-titulo' }, titulo),
      mensagem ? h('p', { class: 'toast-texto' }, mensagem) : null,
      acao ? h('button', { type: 'button', class: 'btn btn-sm btn-outline toast-acao', onclick: () => { fechar(); acao.aoClicar(); } }, acao.rotulo) : null),
    h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm toast-fechar', 'aria-label': t('toast.fechar'),
      title: t('toast.fechar'), onclick: fechar,
    }, icone('x', { tamanho: 14 })),
  );
  container().append(el);

  let timer = null;
  let restante = duracao;
  let inicio = 0;
  let sobre = false;
  let foco = false;
  const iniciar = () => {
    if (duracao <= 0 || timer || sobre || foco || !el.isConnected) return;
    inicio = Date.now();
    timer = setTimeout(fechar, Math.max(1000, restante));
  };
  const parar = () => {
    if (!timer) return;
    clearTimeout(timer);
    timer = null;
    restante -= Date.now() - inicio;
  };
  function seguir(e) {
    if (!el.isConnected) {
      document.removeEventListener('pointermove', seguir);
      return;
    }
    const r = el.getBoundingClientRect();
    const dentro = e.clientX >= r.left && e.clientX < r.right && e.clientY >= r.top && e.clientY < r.bottom;
    if (dentro === sobre) return;
    sobre = dentro;
    if (sobre) parar();
    else iniciar();
  }
  document.addEventListener('pointermove', seguir, { passive: true });
  el.addEventListener('focusin', () => { foco = true; parar(); });
  el.addEventListener('focusout', () => {
    setTimeout(() => { foco = el.contains(document.activeElement); iniciar(); }, 0);
  });
  iniciar();
  return el;
}
