// The session screen of the controlling side, in its first form: the remote picture, the
// partner's name and the end button, and the end-of-session dialog. The toolbar, input capture,
// monitors, quality and recording build on it.
import { h } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { nomeDoParceiro, t } from '../textos.js';

export class SessionScreen {
  constructor({ sessionId, parceiro, codigoVerificacao }, acoes) {
    this.sessionId = sessionId;
    this.acoes = acoes;
    this.modalFim = null;
    this.video = h('video', { class: 'sessao-video', autoplay: true, playsinline: true, muted: true, tabindex: '0' });
    this.botaoEncerrar = h('button', { type: 'button', class: 'btn btn-destructive btn-sm', onclick: () => this.acoes.encerrar() },
      icone('desligar'), t('sessao.encerrar'));
    this.el = h('div', { class: 'tela-sessao' },
      h('div', { class: 'sessao-barra' },
        h('span', { class: 'sessao-parceiro' }, nomeDoParceiro(parceiro)),
        codigoVerificacao ? h('span', { class: 'tag tag-navy sessao-codigo', translate: 'no' }, codigoVerificacao) : null,
        this.botaoEncerrar),
      h('div', { class: 'sessao-palco' }, this.video));
  }

  definirStream(stream) {
    if (stream && this.video.srcObject !== stream) this.video.srcObject = stream;
  }

  definirConexao() {}
  definirMonitores() {}
  definirQualidade() {}

  focarVideo() {
    this.video.focus();
  }

  encerrada(chave) {
    this.botaoEncerrar.disabled = true;
    if (this.modalFim) return;
    const voltar = () => {
      this.modalFim?.fechar();
      this.modalFim = null;
      this.acoes.voltar();
    };
    this.modalFim = new ModalDialog({ titulo: t('sessao.encerrada.titulo'), icone: 'monitor', aoEsc: voltar });
    this.modalFim.corpo.append(h('p', {}, t(chave)));
    const botao = h('button', { type: 'button', class: 'btn btn-primary', onclick: voltar }, t('sessao.voltar'));
    this.modalFim.rodape.append(botao);
    this.modalFim.abrir(botao);
  }

  destruir() {
    this.modalFim?.fechar();
    this.modalFim = null;
    this.video.srcObject = null;
    this.el.remove();
  }
}
