// The two-pane file manager over the session screen: this computer on the left, the partner's on
// the right, Enviar / Baixar between them, rows dragged from one pane to the other, and the
// session's transfers in a resizable section at the bottom. Minimising hides it with its state;
// restoring shows it unchanged.
import { emShell, janela } from '../core.js';
import { h } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { Toast } from '../kit/toast.js';
import { t } from '../textos.js';
import { FilePane, nomeVisivel, rotuloDe } from './painel.js';
import { TransferTable, avisoInicio, resumoAtivas } from './transferencias.js';

export const CHAVE_ALTURA = 'ox.arquivos.alturaTransferencias';
const ALTURA_MIN = 130;
const FOLGA_CORPO = 180;
const PASSO_TECLADO = 32;

function lerAltura() {
  try {
    const v = Number(localStorage.getItem(CHAVE_ALTURA));
    return Number.isFinite(v) && v > 0 && localStorage.getItem(CHAVE_ALTURA) !== null ? v : null;
  } catch {
    return null;
  }
}

export class FileManagerDialog {
  constructor(backend, loja, parceiro, aoFechar) {
    this.backend = backend;
    this.loja = loja;
    this.aoFechar = aoFechar ?? (() => {});
    this.tabela = null;
    this.alturaTransf = lerAltura();
    this.fantasma = null;
    this.restaurarJanela = false;
    this.fechado = false;
    this.modal = new ModalDialog({
      titulo: t('arquivos.titulo'), eyebrow: t('arquivos.eyebrow', { parceiro }), icone: 'pasta', classe: 'modal-arquivos',
      fecharRotulo: t('arquivos.fechar'), aoEsc: () => this.fechar(),
    });
    this.modal.caixa.append(h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm modal-minimizar', 'aria-label': t('arquivos.minimizar'),
      title: t('arquivos.minimizar.dica'), onclick: () => this.minimizar(),
    }, icone('minimizar')));
    const aoMudar = () => this.revisarBotoes();
    const aoArrastar = (painel, e) => this.arrastar(painel, e);
    this.local = new FilePane({
      lado: 'local', titulo: t('arquivos.local'), raizes: () => backend.raizesLocais(),
      listar: (c, cur) => backend.listarLocal(c, cur), aoMudar, aoArrastar,
    });
    this.remoto = new FilePane({
      lado: 'remoto', titulo: t('arquivos.remoto'), subtitulo: parceiro, raizes: () => backend.raizesRemotas(),
      listar: (c, cur) => backend.listarRemoto(c, cur), aoMudar, aoArrastar,
    });
    const botaoMeio = (chave, f, antes, depois) => {
      const dica = h('p', { class: 'arquivos-dica' });
      dica.id = `${chave.replace('.', '-')}-dica`;
      const b = h('button', { type: 'button', class: 'btn btn-primary arquivos-acao', 'aria-describedby': dica.id, onclick: f },
        antes, t(chave), depois);
      return [b, dica];
    };
    [this.bEnviar, this.dicaEnviar] = botaoMeio('arquivos.enviar', () => this.enviar(), null, icone('setaDireita'));
    [this.bBaixar, this.dicaBaixar] = botaoMeio('arquivos.baixar', () => this.baixar(), icone('setaEsquerda'), null);
    this.resumo = h('span', { class: 'arquivos-transf-resumo' });
    this.bVer = h('button', { type: 'button', class: 'btn btn-ghost btn-sm', 'aria-expanded': 'false', onclick: () => this.mostrarTransferencias(!this.tabela) });
    botaoVer(this.bVer, false);
    this.areaTabela = h('div', { class: 'arquivos-transf-tabela' });
    this.secao = h('section', { class: 'arquivos-transf' },
      h('div', { class: 'arquivos-transf-barra' }, icone('transferencias'), h('span', { class: 'arquivos-transf-titulo' }, t('transf.titulo')),
        this.resumo, this.bVer),
      this.areaTabela);
    this.divisor = h('div', {
      class: 'arquivos-divisor', role: 'separator', tabindex: '0', 'aria-orientation': 'horizontal',
      'aria-label': t('transf.divisor'), hidden: true,
    });
    this.divisor.addEventListener('pointerdown', (e) => this.arrastarDivisor(e));
    this.divisor.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
      e.preventDefault();
      this.definirAltura(this.secao.getBoundingClientRect().height + (e.key === 'ArrowUp' ? PASSO_TECLADO : -PASSO_TECLADO));
    });
    this.modal.corpo.append(
      h('div', { class: 'arquivos-paineis' },
        this.local.el,
        h('div', { class: 'arquivos-meio' }, this.bEnviar, this.dicaEnviar, h('div', { class: 'arquivos-meio-espaco' }), this.bBaixar, this.dicaBaixar),
        this.remoto.el),
      this.divisor, this.secao);
    this.desfazer = [
      loja.inscrever(() => this.revisarSecao()),
      backend.on('transferencia', (r) => {
        if (r.estado !== 'concluida' || !r.pasta) return;
        (r.direcao === 'recebimento' ? this.local : this.remoto).atualizarSe(r.pasta);
      }),
    ];
    this.aoRedimensionar = () => this.aplicarAltura();
    window.addEventListener('resize', this.aoRedimensionar);
    this.revisarSecao();
    this.revisarBotoes();
  }

  get aberto() {
    return this.modal.aberto;
  }

  abrir() {
    this.modal.abrir(this.local.tabela);
    this.local.iniciar().then(() => { if (this.aberto && !this.local.tabela.hidden) this.local.focar(); });
    this.remoto.iniciar();
    this.maximizar();
  }

  maximizar() {
    emShell().then(async (dentro) => {
      if (!dentro || (await janela.estaMaximizada())) return;
      await janela.maximizar();
      if (this.aberto) this.restaurarJanela = true;
      else await janela.restaurar();
    }).catch(() => {});
  }

  devolverJanela() {
    if (!this.restaurarJanela) return;
    this.restaurarJanela = false;
    emShell().then((dentro) => dentro && janela.restaurar()).catch(() => {});
  }

  minimizar() {
    this.cancelarArrasto?.();
    this.modal.fechar();
    this.devolverJanela();
  }

  restaurar() {
    if (this.fechado || this.aberto) return;
    this.modal.abrir(this.local.tabela);
    this.aplicarAltura();
    this.maximizar();
  }

  fechar() {
    if (this.fechado) return;
    this.fechado = true;
    for (const f of this.desfazer) f();
    this.desfazer = [];
    window.removeEventListener('resize', this.aoRedimensionar);
    this.cancelarArrasto?.();
    this.tabela?.destruir();
    this.tabela = null;
    this.local.destruir();
    this.remoto.destruir();
    this.modal.fechar();
    this.devolverJanela();
    this.aoFechar();
  }

  painelEm(x, y) {
    for (const p of [this.remoto, this.local]) {
      const r = p.el.getBoundingClientRect();
      if (this.aberto && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return p;
    }
    return null;
  }

  marcarAlvo(painel) {
    this.local.el.classList.toggle('alvo', painel === this.local);
    this.remoto.el.classList.toggle('alvo', painel === this.remoto);
  }

  // ---- Enviar / Baixar -------------------------------------------------------------------

  bloqueio(origem, destino, chaveSem) {
    const sel = origem.selecionados();
    if (sel.length === 0) return t(chaveSem);
    if (sel.every((e) => e.pasta)) return t('arquivos.pastaNaoSuportada');
    if (!destino.destinoPronto) return t('arquivos.semDestino');
    return null;
  }

  revisarBotoes() {
    const um = (b, dica, origem, destino, chaveSem, chaveDica) => {
      const motivo = this.bloqueio(origem, destino, chaveSem);
      b.disabled = !!motivo;
      b.title = motivo ?? t(chaveDica);
      dica.textContent = motivo ?? t('arquivos.para', { pasta: rotuloDe(destino.caminho) });
    };
    if (!this.local || !this.remoto) return;
    um(this.bEnviar, this.dicaEnviar, this.local, this.remoto, 'arquivos.enviar.semSelecao', 'arquivos.enviar.dica');
    um(this.bBaixar, this.dicaBaixar, this.remoto, this.local, 'arquivos.baixar.semSelecao', 'arquivos.baixar.dica');
  }

  enviar() { return this.transferir(this.local, this.remoto, 'envio'); }
  baixar() { return this.transferir(this.remoto, this.local, 'recebimento'); }

  async transferir(origem, destino, direcao) {
    const caminhos = origem.arquivosSelecionados();
    const pasta = destino.caminho;
    if (caminhos.length === 0 || !destino.destinoPronto) return;
    const pastas = origem.selecionados().filter((e) => e.pasta).length;
    try {
      const r = direcao === 'envio' ? await this.backend.enviar(caminhos, pasta) : await this.backend.baixar(caminhos, pasta);
      const resultado = { ids: r?.ids ?? [], ignorados: [...(r?.ignorados ?? []), ...Array.from({ length: pastas }, () => ({ caminho: '', motivo: 'pasta' }))] };
      avisoInicio(direcao, caminhos.map(rotuloDe), resultado, pasta);
      if (resultado.ids.length) this.mostrarTransferencias(true);
    } catch {
      Toast('error', t('arquivos.toast.falhou'));
    }
  }

  // ---- dragging rows ---------------------------------------------------------------------

  arrastar(origem, e) {
    const outro = origem === this.local ? this.remoto : this.local;
    const arquivos = origem.selecionados().filter((x) => !x.pasta);
    const conteudo = arquivos.length === 0
      ? [icone('proibido'), t('arquivos.pastaNaoSuportada')]
      : arquivos.length === 1 ? [icone('arquivo'), nomeVisivel(arquivos[0].nome)] : [icone('documento'), t('arquivos.arrastandoN', { n: arquivos.length })];
    this.fantasma = h('div', { class: ['arquivos-fantasma', arquivos.length === 0 && 'recusa'], 'aria-hidden': 'true' }, ...conteudo);
    document.body.append(this.fantasma);
    document.body.classList.add('arrastando-linhas');
    const posicionar = (ev) => {
      this.fantasma.style.transform = `translate(${ev.clientX + 14}px, ${ev.clientY + 12}px)`;
    };
    const sobre = (ev) => {
      const r = outro.el.getBoundingClientRect();
      return ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom;
    };
    const mover = (ev) => {
      posicionar(ev);
      outro.el.classList.toggle('alvo', arquivos.length > 0 && sobre(ev) && outro.destinoPronto);
    };
    const fim = () => {
      window.removeEventListener('pointermove', mover);
      window.removeEventListener('pointerup', soltar);
      window.removeEventListener('keydown', tecla, true);
      this.fantasma?.remove();
      this.fantasma = null;
      document.body.classList.remove('arrastando-linhas');
      outro.el.classList.remove('alvo');
      this.cancelarArrasto = null;
    };
    const soltar = (ev) => {
      const dentro = sobre(ev);
      fim();
      if (arquivos.length > 0 && dentro) this.transferir(origem, outro, origem === this.local ? 'envio' : 'recebimento');
    };
    const tecla = (ev) => {
      if (ev.key !== 'Escape') return;
      ev.preventDefault();
      ev.stopPropagation();
      fim();
    };
    this.cancelarArrasto = fim;
    window.addEventListener('pointermove', mover);
    window.addEventListener('pointerup', soltar);
    window.addEventListener('keydown', tecla, true);
    mover(e);
  }

  // ---- transfers section -----------------------------------------------------------------

  revisarSecao() {
    this.secao.hidden = this.loja.vazio;
    const n = this.loja.ativas();
    this.resumo.textContent = resumoAtivas(n);
    if (this.loja.vazio && this.tabela) this.mostrarTransferencias(false);
  }

  mostrarTransferencias(mostrar) {
    if (mostrar && !this.tabela) {
      this.tabela = new TransferTable(this.loja, { compacta: true });
      this.areaTabela.append(this.tabela.el);
    } else if (!mostrar && this.tabela) {
      this.tabela.destruir();
      this.tabela = null;
    }
    const visivel = !!this.tabela;
    botaoVer(this.bVer, visivel);
    this.divisor.hidden = !visivel;
    this.secao.classList.toggle('expandida', visivel);
    this.aplicarAltura();
  }

  limites() {
    const corpo = this.modal.corpo.getBoundingClientRect().height;
    return [ALTURA_MIN, Math.max(ALTURA_MIN, corpo - FOLGA_CORPO)];
  }

  definirAltura(v) {
    const [min, max] = this.limites();
    this.alturaTransf = Math.round(Math.min(max, Math.max(min, v)));
    try {
      localStorage.setItem(CHAVE_ALTURA, String(this.alturaTransf));
    } catch {
      // storage refused: the height lasts while the dialog lives
    }
    this.aplicarAltura();
  }

  aplicarAltura() {
    if (this.tabela && this.alturaTransf) {
      const [min, max] = this.limites();
      this.secao.style.height = `${Math.min(max, Math.max(min, this.alturaTransf))}px`;
      this.secao.style.maxHeight = 'none';
    } else {
      this.secao.style.height = '';
      this.secao.style.maxHeight = '';
    }
  }

  arrastarDivisor(e) {
    if (e.button !== 0) return;
    e.preventDefault();
    this.divisor.setPointerCapture(e.pointerId);
    const y0 = e.clientY;
    const h0 = this.secao.getBoundingClientRect().height;
    const mover = (ev) => this.definirAltura(h0 + (y0 - ev.clientY));
    const fim = () => {
      this.divisor.removeEventListener('pointermove', mover);
      this.divisor.removeEventListener('pointerup', fim);
      this.divisor.removeEventListener('pointercancel', fim);
    };
    this.divisor.addEventListener('pointermove', mover);
    this.divisor.addEventListener('pointerup', fim);
    this.divisor.addEventListener('pointercancel', fim);
  }
}

function botaoVer(botao, expandido) {
  botao.replaceChildren(icone(expandido ? 'chevronBaixo' : 'chevronCima'), t(expandido ? 'transf.ocultar' : 'transf.ver'));
  botao.setAttribute('aria-expanded', String(expandido));
}
