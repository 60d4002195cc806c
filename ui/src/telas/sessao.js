// The session screen of the controlling side: the remote picture (which takes the keyboard and
// mouse for the remote computer once the session is authenticated, and shows the host's cursor),
// the partner's name, full screen, the end button and the end-of-session dialog. Monitors,
// quality and recording build on it.
//
// In full screen the keyboard is locked to the page where the browser allows it, so that
// shortcuts the browser keeps for itself (Ctrl+W, Ctrl+N, Ctrl+T, Ctrl+Q…) reach the remote
// computer instead of closing the viewer.
import { h } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { nomeDoParceiro, t } from '../textos.js';
import { RemoteCursor } from '../viewer/cursor.js';
import { InputCapture } from '../viewer/entrada.js';
import { SessionFileControls } from '../arquivos/controles.js';

export class SessionScreen {
  constructor({ sessionId, parceiro, codigoVerificacao }, acoes) {
    this.sessionId = sessionId;
    this.acoes = acoes;
    this.modalFim = null;
    this.video = h('video', { class: 'sessao-video', autoplay: true, playsinline: true, muted: true, tabindex: '0' });
    this.botaoTelaCheia = h('button', {
      type: 'button', class: 'btn btn-ghost btn-sm', title: t('sessao.telaCheia'), 'aria-label': t('sessao.telaCheia'),
      'aria-pressed': 'false', onclick: () => this.alternarTelaCheia(),
    }, icone('monitor'));
    this.arquivos = new SessionFileControls(parceiro, sessionId);
    this.botaoEncerrar = h('button', { type: 'button', class: 'btn btn-destructive btn-sm', onclick: () => this.acoes.encerrar() },
      icone('desligar'), t('sessao.encerrar'));
    this.el = h('div', { class: 'tela-sessao' },
      h('div', { class: 'sessao-barra' },
        h('span', { class: 'sessao-parceiro' }, nomeDoParceiro(parceiro)),
        codigoVerificacao ? h('span', { class: 'tag tag-navy sessao-codigo', translate: 'no' }, codigoVerificacao) : null,
        this.arquivos.botoes,
        this.botaoTelaCheia,
        this.botaoEncerrar),
      h('div', { class: 'sessao-palco' }, this.video));
    this.entrada = new InputCapture(this.video);
    this.cursor = new RemoteCursor(this.video);
    this.video.after(this.cursor.fantasma);
    this.aoMudarTelaCheia = () => this.telaCheiaMudou();
    document.addEventListener('fullscreenchange', this.aoMudarTelaCheia);
  }

  alternarTelaCheia() {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else this.el.requestFullscreen?.({ navigationUI: 'hide' }).catch(() => {});
  }

  telaCheiaMudou() {
    const cheia = document.fullscreenElement === this.el;
    this.botaoTelaCheia.setAttribute('aria-pressed', String(cheia));
    this.botaoTelaCheia.title = t(cheia ? 'sessao.telaCheia.sair' : 'sessao.telaCheia');
    const teclado = navigator.keyboard;
    if (cheia) {
      teclado?.lock?.().catch(() => {});
      this.video.focus({ preventScroll: true });
    } else {
      teclado?.unlock?.();
    }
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
    this.pararEntrada();
    this.arquivos.destruir();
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

  pararEntrada() {
    this.entrada.parar();
    this.cursor.parar();
    document.removeEventListener('fullscreenchange', this.aoMudarTelaCheia);
    if (document.fullscreenElement === this.el) document.exitFullscreen().catch(() => {});
    navigator.keyboard?.unlock?.();
  }

  destruir() {
    this.pararEntrada();
    this.arquivos.destruir();
    this.modalFim?.fechar();
    this.modalFim = null;
    this.video.srcObject = null;
    this.el.remove();
  }
}
