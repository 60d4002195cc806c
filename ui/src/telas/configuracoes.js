// The settings screen: a layer over the whole window with a vertical tab list. The
// unattended-access tab reads and changes the setting through the backend, which asks for
// administrator rights to apply a change; the page keeps no password.
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { algumModalAberto } from '../kit/modal.js';
import { botaoOcupado, caixaAlerta, campoSenhaComForca, campoSenha, erroCampo } from '../kit/formularios.js';
import { Toast } from '../kit/toast.js';
import { definirTitulo, tituloAtual } from '../kit/titulo.js';
import { agruparId, agruparIdProsa, analisarId, t } from '../textos.js';

export const SENHA_MIN = 12;
export const SENHA_MAX = 128;
export const IDS_MAX = 256;

// Splits at commas, semicolons and line breaks; gives {ids} or {invalido: the piece}.
export function analisarIds(texto) {
  const ids = [];
  for (const pedaco of String(texto ?? '').split(/[,;\r\n]+/)) {
    if (pedaco.trim() === '') continue;
    const r = analisarId(pedaco);
    if (r.erro) return { invalido: pedaco.trim() };
    if (!ids.includes(r.ok)) ids.push(r.ok);
  }
  return { ids };
}

class PainelAcesso {
  // `aoMudar` hears every state read or set here (null when it could not be read).
  constructor(backend, aoMudar) {
    this.backend = backend;
    this.aoMudar = aoMudar;
    this._estado = null;
    this.formAberto = false;
    this.tag = h('span', { class: 'tag tag-lg', tabindex: '-1', hidden: true });
    this.conteudo = h('div', { class: 'na-conteudo' });
    this.el = h('section', { class: 'cartao painel-acesso', 'aria-labelledby': 'na-titulo' },
      h('div', { class: 'cartao-cabecalho na-cabecalho' },
        h('span', { class: 'chip-icone' }, icone('escudo', { tamanho: 18 })),
        h('div', { class: 'na-titulos' },
          h('h2', { class: 'cartao-titulo', id: 'na-titulo' }, t('config.na.titulo')),
          h('p', { class: 'cartao-descricao' }, t('config.na.descricao'))),
        this.tag),
      h('div', { class: 'cartao-corpo' }, this.conteudo));
  }

  get estado() {
    return this._estado;
  }

  set estado(e) {
    this._estado = e;
    this.aoMudar?.(e);
  }

  desenharTag() {
    if (!this.estado) {
      this.tag.hidden = true;
      return;
    }
    this.tag.hidden = false;
    this.tag.className = `tag tag-lg ${this.estado.ligado ? 'tag-amber' : 'tag-gray'}`;
    substituir(this.tag, icone(this.estado.ligado ? 'atencao' : 'cadeado', { tamanho: 14 }),
      t(this.estado.ligado ? 'config.na.ligado' : 'config.na.desligado'));
  }

  async carregar() {
    if (this.formAberto) return;
    substituir(this.conteudo,
      h('span', { class: 'esqueleto esqueleto-linha' }), h('span', { class: 'esqueleto esqueleto-linha curta' }),
      h('span', { class: 'visualmente-oculto' }, t('arquivos.carregando')));
    try {
      this.estado = await this.backend.naoAssistidoEstado();
    } catch {
      this.estado = null;
    }
    if (this.formAberto) return;
    this.desenharTag();
    this.desenhar();
  }

  riscoEl() {
    return caixaAlerta('warn', 'atencao', t('config.na.riscoTitulo'), t('config.na.riscoTexto'));
  }

  notaAdmin() {
    return h('p', { class: 'na-admin' }, icone('escudo', { tamanho: 14 }), t('config.na.admin'));
  }

  // A refused elevation carries no detail when the person refused it, and the system's text when
  // nobody could be asked (no authorization service, no way to start the request).
  mostrarErro(area, e) {
    let caixa;
    if (e?.codigo === 'elevacao_recusada' && e.detalhe == null) {
      caixa = caixaAlerta('danger', 'cadeado', t('config.na.erro.elevacao.titulo'), t('config.na.erro.elevacao'));
    } else if (e?.codigo === 'elevacao_recusada') {
      caixa = caixaAlerta('danger', 'cadeado', t('config.na.erro.semPedido.titulo'), t('config.na.erro.semPedido'));
    } else {
      caixa = caixaAlerta('danger', 'alerta', t('config.na.erro.generico.titulo'),
        e?.codigo === 'senha_curta' ? t('config.na.senhaCurta') : t('config.na.erro.generico'));
    }
    substituir(area, caixa);
    caixa.scrollIntoView?.({ block: 'nearest' });
  }

  desenhar() {
    if (!this.estado) {
      substituir(this.conteudo, caixaAlerta('danger', 'alerta', t('config.na.erroLer.titulo'), t('config.na.erroLer.texto'), [
        h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.carregar() }, t('conta.tentarNovamente')),
      ]));
      return;
    }
    const avisos = h('div', { class: 'na-avisos' });
    if (!this.estado.ligado) {
      substituir(this.conteudo,
        h('p', { class: 'na-texto' }, t('config.na.desligadoTexto')),
        this.riscoEl(),
        avisos,
        h('div', { class: 'na-acoes' },
          h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.abrirFormulario(false) },
            icone('escudo'), t('config.na.ligar'))),
        this.notaAdmin());
      return;
    }
    const ids = this.estado.idsAutorizados ?? [];
    const desligar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => this.desligar(desligar, avisos) },
      icone('desligar'), t('config.na.desligar'));
    substituir(this.conteudo,
      h('p', { class: 'na-texto' }, t('config.na.ligadoTexto')),
      h('div', { class: 'na-ids' },
        h('p', { class: 'campo-label' }, t('config.na.ids')),
        ids.length
          ? h('ul', { class: 'na-ids-lista' }, ids.map((id) => h('li', { class: 'tag tag-navy' }, icone('monitor', { tamanho: 14 }), agruparIdProsa(id))))
          : h('p', {}, t('config.na.idsTodos'))),
      this.riscoEl(),
      avisos,
      h('div', { class: 'na-acoes' },
        h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.abrirFormulario(true) },
          icone('chave'), t('config.na.trocar')),
        desligar),
      this.notaAdmin());
  }

  async desligar(botao, avisos) {
    const restaurar = botaoOcupado(botao, t('config.na.aplicando'));
    try {
      this.estado = await this.backend.naoAssistidoConfigurar(false, null, []);
    } catch (e) {
      restaurar();
      this.mostrarErro(avisos, e);
      return;
    }
    this.desenharTag();
    this.desenhar();
    Toast('success', t('config.na.desligadoOk'));
    this.tag.focus();
  }

  // Opens the form for switching on (trocando false) or for a change; returns handles to its
  // fields and its submit.
  abrirFormulario(trocando = !!this.estado?.ligado) {
    this.formAberto = true;
    let tentou = false;
    const senha = campoSenhaComForca(t('config.na.senha'));
    const repetir = campoSenha(t('config.na.repetir'), 'new-password');
    const idIds = 'na-ids-campo';
    const ajudaIds = h('p', { class: 'campo-ajuda', id: 'na-ids-ajuda' }, t('config.na.idsAjuda'));
    const ids = h('input', {
      id: idIds, class: 'entrada', type: 'text', inputmode: 'numeric', autocomplete: 'off', spellcheck: 'false',
      'aria-describedby': 'na-ids-ajuda',
    });
    ids.value = (this.estado?.idsAutorizados ?? []).map((id) => agruparId(id)).join(', ');
    const entendo = h('input', { id: 'na-entendo', type: 'checkbox', 'aria-describedby': 'na-entendo-ajuda' });
    const ajudaEntendo = h('p', { class: 'campo-ajuda', id: 'na-entendo-ajuda' });
    const avisos = h('div', { class: 'na-avisos' });
    const cancelar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => {
      this.formAberto = false;
      this.desenhar();
    } }, t('conta.desv.cancelar'));
    const enviar = h('button', { type: 'submit', class: 'btn btn-primary' },
      trocando ? t('config.na.salvar') : t('config.na.ligar'));

    // The program takes fixed passwords of 12 to 128 characters; the field says so itself.
    const barra = senha.campo.querySelector('.forca-barra');
    const validarSenha = (comErro) => {
      senha.atualizar(false);
      const n = [...senha.entrada.value].length;
      if (n < SENHA_MIN) {
        barra.style.width = `${Math.min(30, (n / SENHA_MIN) * 30)}%`;
        barra.dataset.nota = '0';
      }
      let erro = null;
      if (n > SENHA_MAX) erro = t('config.na.senhaLonga');
      else if (n < SENHA_MIN) {
        if (comErro) erro = t('config.na.senhaCurta');
        else erroCampo(senha.entrada, senha.ajuda, null, t('config.na.senhaAjuda'));
      }
      if (erro) erroCampo(senha.entrada, senha.ajuda, erro);
      return n >= SENHA_MIN && n <= SENHA_MAX;
    };
    const validarRepetir = () => {
      const igual = repetir.entrada.value === senha.entrada.value;
      erroCampo(repetir.entrada, repetir.ajuda, igual ? null : t('conta.login.senhaDiferente'));
      return igual;
    };
    validarSenha(false);
    senha.entrada.addEventListener('input', () => {
      validarSenha(tentou);
      if (tentou && repetir.entrada.value !== '') validarRepetir();
    });
    repetir.entrada.addEventListener('input', () => {
      if (tentou) validarRepetir();
    });
    ids.addEventListener('input', () => erroCampo(ids, ajudaIds, null, t('config.na.idsAjuda')));
    entendo.addEventListener('change', () => {
      if (entendo.checked) erroCampo(entendo, ajudaEntendo, null);
    });

    const submeter = async () => {
      tentou = true;
      const okSenha = validarSenha(true);
      const okRepetir = validarRepetir();
      const r = analisarIds(ids.value);
      let okIds = true;
      if (r.invalido !== undefined) {
        okIds = false;
        erroCampo(ids, ajudaIds, t('config.na.idInvalido', { id: r.invalido }));
      } else if (r.ids.length > IDS_MAX) {
        okIds = false;
        erroCampo(ids, ajudaIds, t('config.na.idsDemais', { max: IDS_MAX }));
      }
      const okEntendo = entendo.checked;
      if (!okEntendo) erroCampo(entendo, ajudaEntendo, t('config.na.entendoErro'));
      const primeiro = [[okSenha, senha.entrada], [okRepetir, repetir.entrada], [okIds, ids], [okEntendo, entendo]].find(([ok]) => !ok);
      if (primeiro) {
        primeiro[1].focus();
        return;
      }
      const restaurar = botaoOcupado(enviar, t('config.na.aplicando'));
      cancelar.disabled = true;
      try {
        this.estado = await this.backend.naoAssistidoConfigurar(true, senha.entrada.value, r.ids);
      } catch (e) {
        restaurar();
        cancelar.disabled = false;
        this.mostrarErro(avisos, e);
        return;
      }
      senha.entrada.value = '';
      repetir.entrada.value = '';
      this.formAberto = false;
      this.desenharTag();
      this.desenhar();
      Toast('success', t(trocando ? 'config.na.trocadoOk' : 'config.na.ligadoOk'), t('config.na.ligadoOkTexto'));
      this.tag.focus();
    };

    const form = h('form', { class: 'na-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); submeter(); } },
      this.riscoEl(),
      senha.campo,
      repetir.campo,
      h('div', { class: 'campo' },
        h('label', { class: 'campo-label', for: idIds }, t('config.na.idsCampo'), ' ',
          h('span', { class: 'campo-opcional' }, t('config.na.opcional'))),
        ids, ajudaIds),
      h('div', { class: 'campo campo-check' },
        h('label', { class: 'check', for: 'na-entendo' }, entendo, t('config.na.entendo')),
        ajudaEntendo),
      avisos,
      h('div', { class: 'na-acoes' }, cancelar, enviar),
      this.notaAdmin());
    substituir(this.conteudo, form);
    senha.entrada.focus();
    return { senha: senha.entrada, repetir: repetir.entrada, ids, entendo, submeter };
  }
}

export class SettingsScreen {
  // `aoMudarAcesso` hears the unattended-access state each time the screen reads or changes it.
  constructor(backend, aoFechar, { criarRegistroArquivos, aoMudarAcesso } = {}) {
    this.aoFechar = aoFechar;
    this.aba = 'acesso';
    this.tituloAnterior = null;
    this.painelAcesso = new PainelAcesso(backend, aoMudarAcesso);
    this.criarRegistroArquivos = criarRegistroArquivos;
    this.registro = null;

    const abas = [['acesso', 'config.aba.acesso', 'escudo']];
    if (criarRegistroArquivos) abas.push(['registro', 'config.aba.registro', 'lista']);
    this.botoesAba = new Map();
    this.listaAbas = h('div', { class: 'config-abas', role: 'tablist', 'aria-label': t('config.abas'), 'aria-orientation': 'vertical',
      onkeydown: (e) => this.teclaAbas(e) },
    abas.map(([id, chave, nomeIcone]) => {
      const b = h('button', { type: 'button', role: 'tab', id: `config-aba-${id}`, class: 'config-aba', 'aria-controls': 'config-painel',
        onclick: () => this.mostrarAba(id, true) }, icone(nomeIcone), t(chave));
      this.botoesAba.set(id, b);
      return b;
    }));
    this.painel = h('div', { class: 'config-painel', id: 'config-painel', role: 'tabpanel' });
    this.el = h('div', { class: 'tela-config', hidden: true, onkeydown: (e) => {
      if (e.key === 'Escape' && !algumModalAberto()) {
        e.preventDefault();
        this.aoFechar();
      }
    } },
    h('header', { class: 'config-cabecalho' },
      h('button', { type: 'button', class: 'btn btn-ghost', 'aria-label': t('conta.voltarRotulo'), onclick: () => this.aoFechar() },
        icone('setaVoltar'), t('conta.voltar')),
      h('span', { class: 'config-divisor', 'aria-hidden': 'true' }),
      h('h1', { class: 'config-titulo' }, t('config.titulo'))),
    h('div', { class: 'config-corpo' }, this.listaAbas, this.painel));
  }

  get aberta() {
    return !this.el.hidden;
  }

  abrir(aba) {
    if (this.el.hidden) {
      this.tituloAnterior = tituloAtual();
      definirTitulo(t('config.tituloJanela'));
    }
    this.el.hidden = false;
    this.mostrarAba(this.botoesAba.has(aba) ? aba : this.aba, true);
  }

  fechar() {
    if (this.el.hidden) return;
    this.el.hidden = true;
    if (this.tituloAnterior !== null) definirTitulo(this.tituloAnterior);
    this.tituloAnterior = null;
  }

  mostrarAba(id, focar) {
    this.aba = id;
    for (const [outra, b] of this.botoesAba) {
      b.setAttribute('aria-selected', String(outra === id));
      b.tabIndex = outra === id ? 0 : -1;
    }
    this.painel.setAttribute('aria-labelledby', `config-aba-${id}`);
    if (id === 'acesso') {
      substituir(this.painel, this.painelAcesso.el);
      this.painelAcesso.carregar();
    } else {
      this.registro ??= this.criarRegistroArquivos();
      substituir(this.painel, h('section', { class: 'config-registro' },
        h('h2', { class: 'cartao-titulo' }, t('registro.titulo')),
        h('p', {}, t('registro.intro')),
        h('div', { class: 'cartao' }, this.registro.el)));
      this.registro.carregar?.();
    }
    if (focar) this.botoesAba.get(id).focus();
  }

  teclaAbas(e) {
    const ids = [...this.botoesAba.keys()];
    const i = ids.indexOf(this.aba);
    let j = null;
    if (e.key === 'ArrowDown') j = (i + 1) % ids.length;
    else if (e.key === 'ArrowUp') j = (i - 1 + ids.length) % ids.length;
    else if (e.key === 'Home') j = 0;
    else if (e.key === 'End') j = ids.length - 1;
    if (j === null) return;
    e.preventDefault();
    this.mostrarAba(ids[j], true);
  }
}
