// The update notice on the home screen and the update dialog: offer, download with progress,
// then the install, which replaces the program. While a download or an install start is under way
// the dialog cannot be closed by any means.
import { h, substituir } from '../kit/dom.js';
import { caixaAlerta } from '../kit/formularios.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { formatarBytes, t } from '../textos.js';

// The home screen's notice for an update record; `abrir` opens the dialog.
export function UpdateNotice(registro, abrir) {
  const pronta = !!registro.baixada;
  const botao = pronta
    ? h('button', { type: 'button', class: 'btn btn-primary btn-sm', onclick: abrir },
      icone('atualizar'), t('atualizacao.instalarBotao'))
    : h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: abrir },
      icone('download'), t('atualizacao.ver'));
  const caixa = pronta
    ? caixaAlerta('info', 'download', t('atualizacao.pronta', { versao: registro.versao }),
      t('atualizacao.pronta.texto'), [botao])
    : caixaAlerta('info', 'download', t('atualizacao.disponivel', { versao: registro.versao }),
      t('atualizacao.atual', { versao: registro.versaoAtual }), [botao]);
  caixa.classList.add('aviso-atualizacao');
  caixa.botao = botao;
  return caixa;
}

// The home screen's notice for an install that did not start ({versao, versaoAtual, restaurada};
// restaurada false: the version it replaced could not be put back, and the one in use is not the
// one the person had); `verificar` runs a check and resolves with the update record it found, or
// null.
export function UpdateFailedNotice(falha, verificar) {
  const botao = h('button', { type: 'button', class: 'btn btn-secondary btn-sm' },
    icone('atualizar'), t('atualizacao.procurar'));
  const restaurada = falha.restaurada !== false;
  const caixa = caixaAlerta('warn', 'alerta',
    t(restaurada ? 'atualizacao.falhou' : 'atualizacao.falhouSemRestaurar', { versao: falha.versao }),
    t(restaurada ? 'atualizacao.falhou.texto' : 'atualizacao.falhouSemRestaurar.texto', { versao: falha.versaoAtual }),
    [botao]);
  const texto = caixa.querySelector('.alerta-texto');
  botao.onclick = async () => {
    if (botao.disabled) return;
    botao.disabled = true;
    botao.setAttribute('aria-busy', 'true');
    substituir(botao, icone('carregando', { girando: true }), t('atualizacao.procurando'));
    let achou = false;
    try {
      achou = !!(await verificar());
      if (!achou) texto.textContent = t('atualizacao.procurar.nada');
    } catch {
      texto.textContent = t('atualizacao.procurar.erro');
    }
    if (achou) return;
    botao.disabled = false;
    botao.removeAttribute('aria-busy');
    substituir(botao, icone('atualizar'), t('atualizacao.procurar'));
  };
  caixa.classList.add('aviso-atualizacao-falhou');
  caixa.botao = botao;
  return caixa;
}

export class UpdateDialog {
  constructor(registro, backend, { aoFechar, aoBaixada } = {}) {
    this.registro = registro;
    this.backend = backend;
    this.baixada = !!registro.baixada;
    this.ocupado = false;
    this.aoFechar = aoFechar ?? (() => {});
    this.aoBaixada = aoBaixada ?? (() => {});

    this.modal = new ModalDialog({
      icone: 'download',
      eyebrow: t('atualizacao.eyebrow'),
      titulo: t('atualizacao.titulo', { versao: registro.versao }),
      fecharRotulo: t('atualizacao.fecharRotulo'),
      aoEsc: () => this.fechar(),
      classe: 'modal-atualizacao',
    });
    this.texto = h('p', { class: 'atualizacao-texto' });
    const tags = h('div', { class: 'atualizacao-tags' },
      h('span', { class: 'tag tag-lg tag-gray' }, t('atualizacao.tagAtual', { versao: registro.versaoAtual })),
      h('span', { class: 'tag tag-lg tag-navy' }, icone('download'), t('atualizacao.tagNova', { versao: registro.versao })));
    // The notes are plain text: their line breaks are kept by the style, never turned into markup.
    const notas = registro.notas
      ? h('div', { class: 'atualizacao-notas', role: 'region', tabindex: '0', 'aria-label': t('atualizacao.notas') },
        registro.notas)
      : null;
    this.barra = h('span', { class: 'progresso-barra' });
    this.trilho = h('div', {
      class: 'progresso', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-label': t('atualizacao.progressoRotulo'),
    }, this.barra);
    this.linhaProgresso = h('p', { class: 'atualizacao-progresso-texto', 'aria-live': 'polite' });
    this.progresso = h('div', { class: 'atualizacao-progresso', hidden: true }, this.trilho, this.linhaProgresso);
    this.erros = h('div', { class: 'atualizacao-erros' });
    this.modal.corpo.append(tags, this.texto, notas ?? '', this.progresso, this.erros);

    this.secundario = h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => this.fechar() });
    this.primario = h('button', {
      type: 'button', class: 'btn btn-primary',
      onclick: () => (this.baixada ? this.instalar() : this.baixar()),
    });
    this.modal.rodape.append(this.secundario, this.primario);
    this.textosDaEtapa();
  }

  get el() {
    return this.modal.el;
  }

  abrir() {
    this.modal.abrir(this.secundario);
  }

  fechar() {
    if (this.ocupado) return;
    this.modal.fechar();
    this.aoFechar();
  }

  textosDaEtapa() {
    const versao = this.registro.versao;
    if (this.baixada) {
      this.texto.textContent = t('atualizacao.texto.baixada', { versao });
      this.secundario.textContent = t('atualizacao.depois');
      substituir(this.primario, icone('atualizar'), t('atualizacao.instalar'));
    } else {
      this.texto.textContent = t('atualizacao.texto', { versao });
      this.secundario.textContent = t('atualizacao.agoraNao');
      substituir(this.primario, icone('download'), t('atualizacao.baixar'));
    }
  }

  ocupar(rotulo) {
    this.ocupado = true;
    substituir(this.erros);
    for (const b of [this.secundario, this.primario, this.modal.fecharBotao]) if (b) b.disabled = true;
    this.primario.setAttribute('aria-busy', 'true');
    substituir(this.primario, icone('carregando', { girando: true }), rotulo);
  }

  liberar() {
    this.ocupado = false;
    for (const b of [this.secundario, this.primario, this.modal.fecharBotao]) if (b) b.disabled = false;
    this.primario.removeAttribute('aria-busy');
    this.textosDaEtapa();
  }

  mostrarProgresso(p) {
    const total = Number(p?.total);
    if (p && total > 0) {
      const fracao = Math.min(1, Number(p.baixado) / total);
      this.trilho.classList.remove('progresso-indeterminado');
      this.barra.style.width = `${fracao * 100}%`;
      this.trilho.setAttribute('aria-valuenow', String(Math.floor(fracao * 100)));
      this.linhaProgresso.textContent = t('atualizacao.baixando', { feito: formatarBytes(p.baixado), total: formatarBytes(total) });
      return;
    }
    this.trilho.classList.add('progresso-indeterminado');
    this.barra.style.width = '';
    this.trilho.removeAttribute('aria-valuenow');
    this.linhaProgresso.textContent = p
      ? t('atualizacao.baixandoSemTotal', { feito: formatarBytes(p.baixado) })
      : t('atualizacao.preparando');
  }

  mostrarErro(e) {
    const caixa = e?.codigo === 'sessao_em_andamento'
      ? caixaAlerta('warn', 'monitor', t('atualizacao.erro.sessao.titulo'), t('atualizacao.erro.sessao'))
      : caixaAlerta('danger', 'alerta', t('atualizacao.erro.titulo'), t('atualizacao.erro'));
    substituir(this.erros, caixa);
  }

  async baixar() {
    if (this.ocupado) return;
    this.ocupar(t('atualizacao.baixandoBotao'));
    this.progresso.hidden = false;
    this.mostrarProgresso(null);
    try {
      await this.backend.baixar((p) => this.mostrarProgresso(p));
    } catch (e) {
      this.progresso.hidden = true;
      this.trilho.classList.remove('progresso-indeterminado');
      this.liberar();
      this.mostrarErro(e);
      this.primario.focus();
      return;
    }
    this.baixada = true;
    this.progresso.hidden = true;
    this.liberar();
    this.aoBaixada();
    this.secundario.focus();
  }

  async instalar() {
    if (this.ocupado) return;
    this.ocupar(t('atualizacao.instalandoBotao'));
    try {
      await this.backend.instalar();
    } catch (e) {
      this.liberar();
      this.mostrarErro(e);
      this.primario.focus();
      return;
    }
    // The program is being replaced: the dialog stays busy until the page goes away.
    this.progresso.hidden = false;
    this.trilho.hidden = true;
    this.linhaProgresso.textContent = t('atualizacao.abrindoInstalador');
  }
}
