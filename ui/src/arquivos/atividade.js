// The partner's file activity on this computer, as one status line: the latest running activity
// and how many more run beside it; hidden when nothing runs.
import { h } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { nomeSeguro, t } from '../textos.js';
import { backendPronto } from '../backend/fabrica.js';

export class FileActivityLine {
  constructor(backend = backendPronto('arquivos')) {
    this.atividades = new Map();
    this.texto = h('span', { class: 'atividade-texto' });
    this.mais = h('span', { class: 'atividade-mais' });
    this.el = h('p', { class: 'atividade-arquivos', role: 'status', 'aria-live': 'polite', hidden: true },
      icone('transferencias', { tamanho: 14 }), this.texto, this.mais);
    this.desfazer = backend.on('atividade', (a) => this.aplicar(a));
  }

  aplicar(a) {
    // Transfer ids repeat across sessions: an activity is named by both.
    const chave = `${a.sessionId}:${a.transferId}`;
    this.atividades.delete(chave);
    if (!a.fim) this.atividades.set(chave, a);
    this.desenhar();
  }

  desenhar() {
    const lista = [...this.atividades.values()];
    this.el.hidden = lista.length === 0;
    if (!lista.length) return;
    const a = lista[lista.length - 1];
    const texto = t(a.acao === 'baixando' ? 'atividade.baixando' : 'atividade.enviando', { nome: nomeSeguro(a.parceiro), arquivo: nomeSeguro(a.nome) });
    this.texto.textContent = texto;
    this.el.title = texto;
    const n = lista.length - 1;
    this.mais.textContent = n === 0 ? '' : n === 1 ? t('atividade.mais1') : t('atividade.maisN', { n });
  }

  destruir() {
    this.desfazer();
    this.el.remove();
  }
}
