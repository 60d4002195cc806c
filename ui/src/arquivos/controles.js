// The file side of the controlling session screen: the toolbar's file buttons, the window-wide
// drop zone that sends files dropped from the desktop to the partner, the file manager and the
// transfers dialog (at most one of the two shown), and the life of the page's transfer store.
import { h } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { Toast } from '../kit/toast.js';
import { nomeDoParceiro, t } from '../textos.js';
import { backendPronto } from '../backend/fabrica.js';
import { FileManagerDialog } from './gerenciador.js';
import { rotuloDe } from './painel.js';
import { TransfersDialog, avisoInicio, destruirLoja, lojaTransferencias, resumoAtivas } from './transferencias.js';

export class SessionFileControls {
  constructor(parceiro, sessionId) {
    this.backend = backendPronto('arquivos');
    this.backend.definirSessao?.(sessionId);
    this.registro = lojaTransferencias(this.backend);
    this.gerenciador = null;
    this.modalTransf = null;
    this.nome = nomeDoParceiro(parceiro);
    const botao = (chave, dica, nomeIcone, f, ...extra) => h('button', {
      type: 'button', class: 'btn btn-ghost btn-sm sessao-arquivos-botao', title: t(dica), 'aria-label': t(chave), onclick: f,
    }, icone(nomeIcone), h('span', { class: 'rotulo-botao' }, t(chave)), ...extra);
    this.contador = h('span', { class: 'sessao-contador', hidden: true });
    this.botoes = [
      botao('sessao.enviarArquivo', 'sessao.enviarArquivo.dica', 'enviar', () => this.escolherEEnviar()),
      botao('sessao.arquivos', 'sessao.arquivos', 'pasta', () => this.abrirGerenciador()),
      botao('sessao.transferencias', 'sessao.transferencias', 'transferencias', () => this.abrirTransferencias(), this.contador),
    ];
    this.tituloCamada = h('p', { class: 'soltar-titulo' });
    this.textoCamada = h('p', { class: 'soltar-texto' });
    this.camada = h('div', { class: 'soltar-camada', hidden: true, 'aria-hidden': 'true' },
      h('div', { class: 'soltar-caixa' }, icone('download', { tamanho: 24 }), h('div', {}, this.tituloCamada, this.textoCamada)));
    document.body.append(this.camada);
    this.desfazer = [
      this.registro.inscrever(() => this.contar()),
      this.backend.aoSoltarArquivos((e) => this.aoSoltar(e)),
    ];
    this.contar();
  }

  contar() {
    const n = this.registro.ativas();
    const b = this.botoes[2];
    b.hidden = this.registro.vazio;
    this.contador.hidden = n === 0;
    this.contador.textContent = String(n);
    const rotulo = n === 0 ? t('sessao.transferencias') : `${t('sessao.transferencias')}: ${resumoAtivas(n)}`;
    b.title = rotulo;
    b.setAttribute('aria-label', rotulo);
  }

  async escolherEEnviar() {
    let caminhos;
    try {
      caminhos = await this.backend.escolherArquivos();
    } catch {
      return;
    }
    if (caminhos?.length) this.enviar(caminhos, null);
  }

  async enviar(caminhos, pasta) {
    try {
      const r = await this.backend.enviar(caminhos, pasta);
      avisoInicio('envio', caminhos.map(rotuloDe), r, pasta);
    } catch {
      Toast('error', t('arquivos.toast.falhou'));
    }
  }

  abrirGerenciador() {
    const g = this.gerenciador;
    if (g?.aberto) return g;
    if (this.modalTransf) this.modalTransf.fechar();
    if (g) {
      g.restaurar();
      return g;
    }
    this.gerenciador = new FileManagerDialog(this.backend, this.registro, this.nome, () => { this.gerenciador = null; });
    this.gerenciador.abrir();
    return this.gerenciador;
  }

  abrirTransferencias() {
    if (this.modalTransf) return;
    if (this.gerenciador?.aberto) this.gerenciador.minimizar();
    this.modalTransf = new TransfersDialog(this.registro, this.nome, () => { this.modalTransf = null; });
    this.modalTransf.abrir();
  }

  destinoEm(x, y) {
    const g = this.gerenciador;
    if (!g?.aberto) return { ok: true, pasta: null };
    const p = g.painelEm(x, y);
    if (p === g.remoto && p.destinoPronto) return { ok: true, pasta: p.caminho };
    if (p && p !== g.remoto) return { ok: false, pasta: null };
    return { ok: true, pasta: null };
  }

  aoSoltar(e) {
    const g = this.gerenciador;
    if (e.tipo === 'sair' || e.tipo === 'soltar') {
      this.camada.hidden = true;
      g?.marcarAlvo(null);
      if (e.tipo === 'soltar') this.soltar(e);
      return;
    }
    const d = this.destinoEm(e.x, e.y);
    this.tituloCamada.textContent = t('soltar.titulo', { parceiro: this.nome });
    this.textoCamada.textContent = !d.ok ? t('soltar.local') : d.pasta ? t('soltar.pasta', { pasta: d.pasta }) : t('soltar.padrao');
    this.camada.classList.toggle('recusa', !d.ok);
    const comGerenciador = !!g?.aberto;
    this.camada.classList.toggle('com-gerenciador', comGerenciador);
    if (comGerenciador) g.marcarAlvo(d.ok && d.pasta ? g.remoto : null);
    this.camada.hidden = false;
  }

  async soltar(e) {
    const d = this.destinoEm(e.x, e.y);
    if (!d.ok) return;
    let caminhos = e.caminhos ?? [];
    if (e.preparar) {
      try {
        caminhos = await e.preparar();
      } catch {
        Toast('error', t('arquivos.toast.falhou'));
        return;
      }
    }
    if (caminhos.length) this.enviar(caminhos, d.pasta);
  }

  destruir() {
    if (this.destruido) return;
    this.destruido = true;
    for (const b of this.botoes) b.remove();
    for (const f of this.desfazer) f();
    this.desfazer = [];
    this.gerenciador?.fechar();
    this.gerenciador = null;
    this.modalTransf?.fechar();
    this.modalTransf = null;
    this.camada.remove();
    destruirLoja();
  }
}
