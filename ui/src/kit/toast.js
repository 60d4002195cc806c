// Notices at the corner of the window: one polite live region holds them all. A notice with a
// duration stays while the pointer is over it or the focus inside, and at least 1 s after.
import { h } from './dom.js';
import { icone } from './icones.js';
import { t } from '../textos.js';

let pilha = null;

function container() {
  if (!pilha || !pilha.isConnected) {
    pilha = h('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.append(pilha);
  }
  return pilha;
}

const iconePorTipo = { success: 'check', error: 'x', aviso: 'atencao' };

export function Toast(tipo, titulo, mensagem, duracao = 6000, acao) {
  const fechar = () => {
    clearTimeout(timer);
    timer = null;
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
  el.addEventListener('pointerenter', () => { sobre = true; parar(); });
  el.addEventListener('pointerleave', () => { sobre = false; iniciar(); });
  el.addEventListener('focusin', () => { foco = true; parar(); });
  el.addEventListener('focusout', () => {
    setTimeout(() => { foco = el.contains(document.activeElement); iniciar(); }, 0);
  });
  iniciar();
  return el;
}
