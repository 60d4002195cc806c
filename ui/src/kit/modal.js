// The modal dialog frame: overlay, box with header, body and footer, a focus trap, Escape, and
// the rest of the page made inert while it is open. Dialogs stack; only the newest takes keys.
import { h, novoId, focaveis } from './dom.js';
import { icone } from './icones.js';
import { definirDialogoAtivo } from './toast.js';

const abertos = [];  // open dialogs, oldest first

function tornarInerte(excecao) {
  for (const filho of document.body.children) {
    if (filho === excecao || filho.classList.contains('toasts')) filho.inert = false;
    else filho.inert = true;
  }
}

export class ModalDialog {
  constructor({ titulo, eyebrow, icone: nomeIcone, classe, papel = 'dialog', fecharRotulo, aoEsc } = {}) {
    this.aoEsc = aoEsc ?? (() => {});
    const idTitulo = novoId('modal-titulo');
    const idCorpo = novoId('modal-corpo');
    this.eyebrowEl = h('p', { class: 'modal-eyebrow', hidden: !eyebrow }, eyebrow ?? '');
    this.tituloEl = h('h2', { class: 'modal-titulo', id: idTitulo }, titulo ?? '');
    this.corpo = h('div', { class: 'modal-corpo', id: idCorpo });
    this.rodape = h('div', { class: 'modal-rodape' });
    this.fecharBotao = fecharRotulo
      ? h('button', {
          type: 'button', class: 'btn btn-ghost btn-icone-sm modal-fechar', 'aria-label': fecharRotulo,
          title: fecharRotulo, onclick: () => this.aoEsc(),
        }, icone('x'))
      : null;
    this.caixa = h(
      'div',
      { class: ['modal', classe], role: papel, 'aria-modal': 'true', 'aria-labelledby': idTitulo, 'aria-describedby': idCorpo, tabindex: '-1' },
      this.fecharBotao,
      h('div', { class: 'modal-cabecalho' },
        nomeIcone ? h('span', { class: 'chip-icone' }, icone(nomeIcone, { tamanho: 18 })) : null,
        h('div', { class: 'modal-titulos' }, this.eyebrowEl, this.tituloEl)),
      this.corpo,
      this.rodape,
    );
    this.el = h('div', { class: 'app-overlay' }, this.caixa);
    this.aoTecla = (e) => this.tecla(e);
    this.anterior = null;
  }

  get aberto() {
    return this.el.isConnected;
  }

  definirEyebrow(texto) {
    this.eyebrowEl.textContent = texto ?? '';
    this.eyebrowEl.hidden = !texto;
  }

  abrir(focar) {
    if (this.aberto) return;
    this.anterior = document.activeElement;
    document.body.append(this.el);
    document.addEventListener('keydown', this.aoTecla, true);
    abertos.push(this);
    tornarInerte(this.el);
    document.body.classList.add('com-modal');
    definirDialogoAtivo(this.caixa);
    const alvo = focar ?? focaveis(this.caixa)[0] ?? this.caixa;
    alvo.focus();
  }

  fechar() {
    if (!this.aberto) return;
    document.removeEventListener('keydown', this.aoTecla, true);
    this.el.remove();
    const i = abertos.indexOf(this);
    if (i >= 0) abertos.splice(i, 1);
    const topo = abertos[abertos.length - 1];
    if (topo) {
      tornarInerte(topo.el);
    } else {
      for (const filho of document.body.children) filho.inert = false;
      document.body.classList.remove('com-modal');
    }
    definirDialogoAtivo(topo?.caixa);
    if (this.anterior && this.anterior.isConnected) this.anterior.focus();
    this.anterior = null;
  }

  tecla(e) {
    if (abertos[abertos.length - 1] !== this) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      this.aoEsc();
      return;
    }
    if (e.key !== 'Tab') return;
    const lista = focaveis(this.caixa);
    if (lista.length === 0) {
      e.preventDefault();
      this.caixa.focus();
      return;
    }
    const primeiro = lista[0];
    const ultimo = lista[lista.length - 1];
    const ativo = document.activeElement;
    if (!this.caixa.contains(ativo)) {
      e.preventDefault();
      primeiro.focus();
    } else if (e.shiftKey && (ativo === primeiro || ativo === this.caixa)) {
      e.preventDefault();
      ultimo.focus();
    } else if (!e.shiftKey && ativo === ultimo) {
      e.preventDefault();
      primeiro.focus();
    }
  }
}

export function algumModalAberto() {
  return abertos.length > 0;
}
