// The session screen of the controlling side: the remote picture filling the window (it takes the
// keyboard and mouse for the remote computer once the session is authenticated, and shows the
// host's cursor), a floating toolbar (partner, media path, connection quality, verification code,
// monitor choice, file transfer, recording, image quality, full screen, end) that folds away to a small handle, and the
// end-of-session dialog. It never talks to the backend: the application root feeds it and carries
// out its actions.
//
// In full screen the keyboard is locked to the page where the browser allows it, so that
// shortcuts the browser keeps for itself (Ctrl+W, Ctrl+N, Ctrl+T, Ctrl+Q…) reach the remote
// computer instead of closing the viewer.
import { h, substituir } from '../kit/dom.js';
import { etiquetaCodigo } from '../kit/formularios.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { agruparIdProsa, nomeDoParceiro, nomeSeguro, t } from '../textos.js';
import { RemoteCursor } from '../viewer/cursor.js';
import { InputCapture } from '../viewer/entrada.js';
import { ConnectionMeter, QualityMenu } from '../viewer/qualidade.js';
import { SessionFileControls } from '../arquivos/controles.js';
import { RecordingButton } from '../gravacao/botao.js';

const CAMINHOS = {
  direto: { classe: 'tag tag-green', icone: 'raio', texto: 'sessao.direto', dica: 'sessao.direto.dica' },
  relay: { classe: 'tag tag-navy', icone: 'servidor', texto: 'sessao.relay', dica: 'sessao.relay.dica' },
};

// The toolbar's narrower forms, tried in this order until its items fit in one row: the file
// buttons without their labels; then also the end button and the path tag without theirs (the
// texts stay for screen readers and as tooltips), narrower gaps and a partner name that may be
// cut short; last, a second row.
const FORMAS_BARRA = ['compacta', 'minima', 'quebrada'];

// Why the host has no picture, by the name its display list gives; a list without a name it
// knows keeps the general text.
const MOTIVOS_SEM_TELA = {
  permission: 'sessao.semTela.permissao',
  unsupported: 'sessao.semTela.semAcesso',
  ended: 'sessao.semTela.interrompida',
};

// Features the toolbar shows as not yet available.
const EM_BREVE = [{ icone: 'teclado', texto: 'sessao.ctrlAltDel', dica: 'sessao.ctrlAltDel.dica' }];

export class SessionScreen {
  constructor({ sessionId, parceiro, codigoVerificacao }, acoes) {
    this.sessionId = sessionId;
    this.acoes = acoes;
    this.modalFim = null;
    this.caminho = undefined;
    const nome = nomeDoParceiro(parceiro);

    this.video = h('video', {
      class: 'sessao-video', autoplay: true, playsinline: true, muted: true, tabindex: '0', 'aria-label': t('sessao.video'),
    });
    this.espera = h('div', { class: 'sessao-espera', role: 'status' },
      icone('carregando', { tamanho: 20, girando: true }), h('span', {}, t('sessao.aguardandoVideo')));
    // In place of the picture when the host has none to show (it sent an empty display list).
    this.textoSemTela = h('p', { class: 'sessao-sem-tela-texto' }, t('sessao.semTela.texto'));
    this.semTela = h('div', { class: 'sessao-sem-tela', role: 'alert', hidden: true },
      icone('monitor', { tamanho: 24 }),
      h('p', { class: 'sessao-sem-tela-titulo' }, t('sessao.semTela.titulo')),
      this.textoSemTela);
    this.vivo = h('div', { class: 'visualmente-oculto', role: 'status', 'aria-live': 'polite' });
    const anunciar = (texto) => this.anunciar(texto);

    this.tagCaminho = h('span', { class: 'tag' });
    // The host shows its screen but lets no pointer or key of ours reach it.
    this.tagSoVisualizacao = h('span', { class: 'tag tag-amber sessao-so-visualizacao', title: t('sessao.soVisualizacao.dica'), hidden: true },
      icone('olho', { tamanho: 12 }), h('span', { class: 'rotulo-tag' }, t('sessao.soVisualizacao')));
    this.medidor = new ConnectionMeter(anunciar);
    this.menuQualidade = new QualityMenu(acoes.qualidadeAtual?.(), (p) => acoes.escolherQualidade?.(p), anunciar);
    this.codigo = etiquetaCodigo(codigoVerificacao, 'sessao-codigo');
    this.seletorMonitor = h('select', {
      class: 'sessao-monitor-select', 'aria-label': t('sessao.monitor.rotulo'),
      onchange: () => {
        const id = Number(this.seletorMonitor.value);
        if (this.seletorMonitor.value !== '' && Number.isFinite(id)) this.acoes.selecionarMonitor?.(id);
      },
    });
    this.monitor = h('span', { class: 'sessao-monitor', title: t('sessao.monitor.rotulo'), hidden: true },
      icone('monitor', { tamanho: 14 }), this.seletorMonitor, icone('chevronBaixo', { tamanho: 14, classe: 'sessao-monitor-seta' }));
    this.botaoTelaCheia = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm', title: t('sessao.telaCheia'), 'aria-label': t('sessao.telaCheia'),
      'aria-pressed': 'false', onclick: () => this.alternarTelaCheia(),
    }, icone('monitor'));
    this.arquivos = new SessionFileControls(parceiro, sessionId);
    this.entrada = new InputCapture(this.video);
    this.cursor = new RemoteCursor(this.video);
    this.gravacao = new RecordingButton(sessionId, parceiro, (ativa) => this.acoes.avisarGravacao?.(ativa), anunciar,
      () => this.cursor.paraGravacao());
    this.botaoEncerrar = h('button', {
      type: 'button', class: 'btn btn-destructive btn-sm sessao-encerrar', title: t('sessao.encerrar'), onclick: () => this.acoes.encerrar(),
    }, icone('desligar'), h('span', { class: 'rotulo-botao' }, t('sessao.encerrar')));
    this.botaoRecolher = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm sessao-recolher', title: t('sessao.recolher'), 'aria-label': t('sessao.recolher'),
      onclick: () => this.recolher(true),
    }, icone('chevronCima'));
    const emBreve = EM_BREVE.map((r) => {
      const rotulo = r.dica ? t(r.dica) : t('sessao.emBreve', { recurso: t(r.texto) });
      return h('button', { type: 'button', class: 'btn btn-ghost btn-icone-sm', disabled: true, title: rotulo, 'aria-label': rotulo }, icone(r.icone));
    });
    const comNome = nomeSeguro(parceiro?.nome);

    this.barra = h('div', { class: 'sessao-barra', role: 'toolbar', 'aria-label': t('sessao.barra') },
      h('span', { class: 'sessao-parceiro' },
        h('span', { class: 'sessao-parceiro-nome', title: nome }, nome),
        comNome ? h('span', { class: 'sessao-parceiro-id' }, agruparIdProsa(parceiro?.id)) : null),
      this.tagCaminho,
      this.tagSoVisualizacao,
      this.medidor.el,
      this.codigo,
      h('span', { class: 'sessao-divisor', 'aria-hidden': 'true' }),
      this.monitor,
      this.arquivos.botoes,
      this.gravacao.botoes,
      this.menuQualidade.el,
      emBreve,
      this.botaoTelaCheia,
      h('span', { class: 'sessao-divisor', 'aria-hidden': 'true' }),
      this.botaoEncerrar,
      this.botaoRecolher);
    this.alca = h('button', {
      type: 'button', class: 'sessao-alca', title: t('sessao.expandir'), 'aria-label': t('sessao.expandir'), hidden: true,
      onclick: () => this.recolher(false),
    }, icone('chevronBaixo'));

    this.el = h('div', { class: 'tela-sessao sessao', role: 'region', 'aria-label': t('sessao.regiao', { parceiro: nome }) },
      this.video, this.cursor.fantasma, this.espera, this.semTela, this.barra, this.alca, this.vivo);
    this.definirConexao(null);
    // Fitted again whenever the window's size or the toolbar's content changes (a second monitor,
    // the transfers button, the recording's clock); class changes are not watched.
    // An item that changes width by itself (a late font) is seen by a third observer, which fits
    // the toolbar on the next frame rather than inside its own callback.
    this.ajuste = () => this.ajustarBarra();
    let quadro = 0;
    const depois = () => {
      cancelAnimationFrame(quadro);
      quadro = requestAnimationFrame(this.ajuste);
    };
    this.observadores = [new ResizeObserver(this.ajuste), new MutationObserver(this.ajuste), new ResizeObserver(depois)];
    this.observadores[0].observe(this.el);
    this.observadores[1].observe(this.barra, { subtree: true, childList: true, characterData: true, attributeFilter: ['hidden'] });
    for (const item of this.barra.children) this.observadores[2].observe(item);
    this.aoMudarTelaCheia = () => this.telaCheiaMudou();
    document.addEventListener('fullscreenchange', this.aoMudarTelaCheia);
  }

  // Takes the widest form of the toolbar that fits the window (see FORMAS_BARRA).
  ajustarBarra() {
    const b = this.barra;
    b.classList.remove(...FORMAS_BARRA);
    if (b.hidden || !b.isConnected) return;
    for (const forma of FORMAS_BARRA) {
      if (b.scrollWidth <= b.clientWidth) return;
      b.classList.add(forma);
    }
  }

  anunciar(texto) {
    this.vivo.textContent = texto;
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
    if (!stream || this.video.srcObject === stream || this.fim) return;
    this.video.srcObject = stream;
    this.gravacao.habilitar(stream);
    const primeiroQuadro = () => {
      this.quadroVisto = true;
      this.espera.hidden = true;
    };
    if (this.video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) primeiroQuadro();
    else this.video.addEventListener('loadeddata', primeiroQuadro, { once: true });
    this.video.play()?.catch?.(() => {});
  }

  definirConexao(caminho) {
    const c = CAMINHOS[caminho];
    const tag = this.tagCaminho;
    tag.className = c ? c.classe : 'tag tag-gray';
    tag.dataset.conexao = c ? caminho : '';
    if (c) {
      substituir(tag, icone(c.icone, { tamanho: 12 }), h('span', { class: 'rotulo-tag' }, t(c.texto)));
      tag.title = t(c.dica);
    } else {
      substituir(tag, icone('carregando', { tamanho: 12, girando: true }), t('sessao.medindo'));
      tag.removeAttribute('title');
    }
    if (c && caminho !== this.caminho) this.anunciar(t(c.dica));
    this.caminho = c ? caminho : null;
  }

  // `recebida`: the host sent this list; an empty one means that it has no picture to show.
  // `tela`: what the list said beside its displays (`motivo`, why there is no picture;
  // `soVisualizacao`, no input of ours reaches the host), as the connection read it.
  definirMonitores(lista, recebida = true, tela = {}) {
    const monitores = Array.isArray(lista) ? lista : [];
    this.mostrarSemTela(recebida && monitores.length === 0, tela?.motivo);
    this.mostrarSoVisualizacao(recebida && monitores.length > 0 && tela?.soVisualizacao === true);
    const anterior = this.seletorMonitor.value;
    substituir(this.seletorMonitor, monitores.map((m, i) => h('option', { value: String(m.id) },
      t(m.primary ? 'sessao.monitor.principal' : 'sessao.monitor.opcao', { n: i + 1, largura: m.width, altura: m.height }))));
    const manter = monitores.find((m) => String(m.id) === anterior);
    const escolhido = manter ?? monitores.find((m) => m.primary);
    if (escolhido) this.seletorMonitor.value = String(escolhido.id);
    this.monitor.hidden = monitores.length < 2;
  }

  // No picture: the message takes the place of the picture and of the wait (a picture held from
  // before would be a still image of a screen nobody sees any more).
  // The text says why when the host named a reason; the general one lists the possible causes.
  mostrarSemTela(sim, motivo) {
    if (this.fim) return;
    const chave = Object.hasOwn(MOTIVOS_SEM_TELA, motivo) ? MOTIVOS_SEM_TELA[motivo] : 'sessao.semTela.texto';
    const texto = t(chave);
    const mudou = this.textoSemTela.textContent !== texto;
    this.textoSemTela.textContent = texto;
    if (sim === !this.semTela.hidden && !(sim && mudou)) return;
    this.semTela.hidden = !sim;
    this.video.classList.toggle('sem-tela', sim);
    this.espera.hidden = sim || Boolean(this.quadroVisto);
    if (sim) this.anunciar(chave === 'sessao.semTela.texto' ? t('sessao.semTela.titulo') : `${t('sessao.semTela.titulo')}. ${texto}`);
  }

  mostrarSoVisualizacao(sim) {
    if (this.fim || sim === !this.tagSoVisualizacao.hidden) return;
    this.tagSoVisualizacao.hidden = !sim;
    if (sim) this.anunciar(`${t('sessao.soVisualizacao')}. ${t('sessao.soVisualizacao.dica')}`);
  }

  definirQualidade(resultado) {
    this.medidor?.atualizar(resultado);
  }

  recolher(sim) {
    this.barra.hidden = sim;
    this.alca.hidden = !sim;
    (sim ? this.alca : this.botaoRecolher).focus();
  }

  focarVideo() {
    this.video.focus({ preventScroll: true });
  }

  encerrada(chave) {
    this.fim = true;
    this.pararEntrada();
    this.arquivos.destruir();
    this.gravacao.parar();
    this.botaoEncerrar.disabled = true;
    this.medidor?.destruir();
    this.medidor = null;
    this.menuQualidade?.destruir();
    this.menuQualidade = null;
    this.video.srcObject = null;
    this.barra.hidden = true;
    this.alca.hidden = true;
    this.semTela.hidden = true;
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

  // Begins the stop of a running recording; resolves without waiting for the file.
  pararGravacao() {
    return Promise.resolve(this.gravacao.parar());
  }

  pararEntrada() {
    this.entrada.parar();
    this.cursor.parar();
    document.removeEventListener('fullscreenchange', this.aoMudarTelaCheia);
    if (document.fullscreenElement === this.el) document.exitFullscreen().catch(() => {});
    navigator.keyboard?.unlock?.();
  }

  destruir() {
    for (const o of this.observadores) o.disconnect();
    this.pararEntrada();
    this.arquivos.destruir();
    this.gravacao.destruir();
    this.modalFim?.fechar();
    this.modalFim = null;
    this.medidor?.destruir();
    this.medidor = null;
    this.menuQualidade?.destruir();
    this.menuQualidade = null;
    this.video.srcObject = null;
    this.el.remove();
  }
}
