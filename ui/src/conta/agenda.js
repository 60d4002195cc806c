// The "Agenda" tab of the account panel: the account's address book as a table grouped by
// group, with search, collapsed groups, the group menu and the entry actions; and the home
// screen's offer to save a partner that is not in the address book yet.
//
// Contract with the account panel and set-up (painel.js):
// - `new AgendaTab(backend, {conectar(deviceId), aoMudarLista(lista)})`: `el`, `carregar(atualizar)`
//   (called once per sign-in, the first time the tab shows), `tomarLista(lista)`, `buscar(texto)`,
//   `abrirAdicionar(deviceId?, nome?)`, `abrirEditar(contato)`, `renomearGrupo(chave)`,
//   `confirmarDesfazer(chave)`, `confirmarExcluir(contato)`, `destruir()` (drops the `agenda`
//   subscription, closes an open menu, stops the search announcement). `aoMudarLista` gets every
//   new list the tab shows, sorted for display.
// - `abrirDialogoContato(backend, {deviceId, nome, agenda, aoSalvar(contato)})`: the entry dialog.
// - `criarOfertaAgenda({deviceId, nome, dispensar(), salvar()})`: the offer the home screen shows
//   after a controller session.
// Loads overlap freely: only the newest answer counts. Names from the service are shown cleaned
// and as text nodes.
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { botaoOcupado, caixaAlerta, estadoVazio } from '../kit/formularios.js';
import { Toast } from '../kit/toast.js';
import { agruparId, agruparIdProsa, nomeSeguro, t } from '../textos.js';
import { normalizarErro, textoErro } from './comum.js';
import {
  agrupar, assinatura, buscar, elementoStatus, gravarRecolhidos, imagemContato, lerRecolhidos, ordenarParaExibicao,
} from './agenda_lista.js';
import {
  abrirDialogoContato, abrirRenomearGrupo, confirmarDesfazerGrupo, confirmarExcluir, nomeDoContato,
} from './contato.js';

export { abrirDialogoContato, ordenarParaExibicao };
export { agrupar, buscar, elementoStatus, imagemContato, pareceId, nomesDeGrupos } from './agenda_lista.js';

const ANUNCIO_MS = 500;
const MENU_DISTANCIA = 4;
const MENU_MARGEM = 8;

const nomeDoGrupo = (g) => (g.chave ? nomeSeguro(g.nome) : t('conta.agenda.grupo.semGrupo'));

export class AgendaTab {
  constructor(backend, acoes = {}) {
    this.backend = backend;
    this.acoes = acoes;
    this.estado = 'carregando';
    this.erro = null;
    this.lista = [];
    this.assinatura = null;
    this.pedido = 0;
    this.recolhidos = lerRecolhidos();
    this.menu = null;
    this.timerAnuncio = null;
    this.restaurarAtualizar = null;

    this.botaoAtualizar = h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.carregar(true) },
      icone('atualizar'), t('conta.atualizar'));
    const adicionar = h('button', { type: 'button', class: 'btn btn-primary btn-sm agenda-adicionar', onclick: () => this.abrirAdicionar() },
      icone('mais'), t('conta.agenda.adicionar'));
    this.campoBusca = h('input', {
      id: 'agenda-busca', class: 'entrada agenda-busca-campo', type: 'text', maxlength: '80', autocomplete: 'off', spellcheck: 'false',
      placeholder: t('conta.agenda.buscaPlaceholder'),
      oninput: () => this.aoDigitarBusca(),
      onkeydown: (e) => {
        if (e.key === 'Escape' && this.campoBusca.value !== '') {
          e.preventDefault();
          e.stopPropagation();
          this.buscar('');
        }
      },
    });
    this.limparBusca = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm agenda-limpar-busca', hidden: true,
      'aria-label': t('conta.agenda.limparBusca'), title: t('conta.agenda.limparBusca'),
      onclick: () => {
        this.buscar('');
        this.campoBusca.focus();
      },
    }, icone('x'));
    this.resumo = h('p', { class: 'agenda-resumo' });
    this.corpo = h('div', { class: 'agenda-corpo' });
    this.anuncio = h('p', { class: 'visualmente-oculto', role: 'status', 'aria-live': 'polite' });
    this.el = h('section', { class: 'conta-aba-conteudo conta-agenda' },
      h('div', { class: 'conta-aba-cabecalho' },
        h('div', {},
          h('h2', { class: 'conta-aba-titulo' }, t('conta.agenda.titulo')),
          h('p', { class: 'conta-aba-descricao' }, t('conta.agenda.descricao'))),
        h('div', { class: 'conta-aba-botoes' }, this.botaoAtualizar, adicionar)),
      h('div', { class: 'cartao conta-cartao-lista' },
        h('div', { class: 'agenda-barra', role: 'search' },
          h('span', { class: 'agenda-busca' },
            icone('busca', { tamanho: 16 }),
            h('label', { class: 'visualmente-oculto', for: 'agenda-busca' }, t('conta.agenda.busca')),
            this.campoBusca, this.limparBusca),
          this.resumo),
        this.corpo),
      h('p', { class: 'conta-nota' }, icone('cadeado', { tamanho: 14 }), t('conta.agenda.nota')),
      this.anuncio);
    this.desfazer = backend.on('agenda', (lista) => this.tomarLista(lista));
    this.renderizar();
  }

  get consulta() {
    return this.campoBusca.value.trim();
  }

  async carregar(atualizar = false) {
    const meu = ++this.pedido;
    if (this.estado !== 'lista') {
      this.estado = 'carregando';
      this.renderizar();
    }
    if (!this.restaurarAtualizar) this.restaurarAtualizar = botaoOcupado(this.botaoAtualizar, t('conta.atualizar'));
    try {
      const lista = await this.backend.agenda(!!atualizar);
      if (meu === this.pedido) this.tomarLista(lista);
    } catch (e) {
      if (meu !== this.pedido) return;
      const erro = normalizarErro(e);
      if (this.estado === 'lista') {
        Toast('error', t('conta.agenda.erroTitulo'), textoErro(erro));
      } else {
        this.estado = 'erro';
        this.erro = erro;
        this.renderizar();
      }
    } finally {
      if (meu === this.pedido) {
        this.restaurarAtualizar?.();
        this.restaurarAtualizar = null;
      }
    }
  }

  // A list from the backend: an identical one to the list shown changes nothing on screen (an
  // open menu and the focus stay).
  tomarLista(lista) {
    const ordenada = ordenarParaExibicao(lista);
    const nova = assinatura(ordenada);
    const igual = this.estado === 'lista' && nova === this.assinatura;
    this.lista = ordenada;
    this.assinatura = nova;
    if (igual) return;
    this.estado = 'lista';
    this.acoes.aoMudarLista?.(ordenada);
    this.renderizar();
  }

  buscar(texto) {
    this.campoBusca.value = String(texto ?? '');
    this.aoDigitarBusca();
  }

  aoDigitarBusca() {
    this.limparBusca.hidden = this.campoBusca.value === '';
    this.renderizar();
    clearTimeout(this.timerAnuncio);
    this.timerAnuncio = setTimeout(() => this.anunciarResultados(), ANUNCIO_MS);
  }

  anunciarResultados() {
    if (!this.consulta || this.estado !== 'lista') {
      this.anuncio.textContent = '';
      return;
    }
    const n = buscar(this.lista, this.consulta).length;
    this.anuncio.textContent = n === 0 ? t('conta.agenda.resultados0') : n === 1 ? t('conta.agenda.resultados1') : t('conta.agenda.resultadosN', { n });
  }

  abrirAdicionar(deviceId = null, nome = '') {
    return abrirDialogoContato(this.backend, { deviceId, nome, agenda: this.lista });
  }

  abrirEditar(contato) {
    return abrirDialogoContato(this.backend, { contato, agenda: this.lista });
  }

  confirmarExcluir(contato) {
    return confirmarExcluir(this.backend, contato);
  }

  grupoDe(chave) {
    return agrupar(this.lista).find((g) => g.chave === chave) ?? null;
  }

  renomearGrupo(chave) {
    const grupo = this.grupoDe(chave);
    if (!grupo?.chave) return null;
    return abrirRenomearGrupo(this.backend, {
      grupo, lista: this.lista,
      aoRenomear: (lista, novaChave) => {
        if (this.recolhidos.has(chave)) {
          this.recolhidos.delete(chave);
          this.recolhidos.add(novaChave);
          gravarRecolhidos(this.recolhidos);
        }
        // The `agenda` event may have drawn the new list before the collapsed set knew its key.
        this.tomarLista(lista);
        this.renderizar();
        this.focarGrupo(novaChave);
      },
      aoNaoExiste: () => this.carregar(false),
    });
  }

  confirmarDesfazer(chave) {
    const grupo = this.grupoDe(chave);
    if (!grupo?.chave) return null;
    return confirmarDesfazerGrupo(this.backend, {
      grupo, membros: grupo.contatos.length,
      aoDesfazer: (lista) => {
        if (this.recolhidos.delete(chave)) gravarRecolhidos(this.recolhidos);
        this.tomarLista(lista);
        if (!this.focarGrupo('') && !this.campoBusca.disabled) this.campoBusca.focus();
      },
      aoNaoExiste: () => this.carregar(false),
    });
  }

  focarGrupo(chave) {
    const b = [...this.corpo.querySelectorAll('.agenda-grupo-alternar')].find((x) => x.dataset.grupo === chave);
    b?.focus();
    return !!b;
  }

  alternarGrupo(chave) {
    if (this.consulta) return;
    if (this.recolhidos.has(chave)) this.recolhidos.delete(chave);
    else this.recolhidos.add(chave);
    gravarRecolhidos(this.recolhidos);
    this.renderizar();
    this.focarGrupo(chave);
  }

  // ---- drawing --------------------------------------------------------------------------------

  renderizar() {
    this.fecharMenu(false);
    const comLista = this.estado === 'lista' && this.lista.length > 0;
    this.campoBusca.disabled = !comLista;
    this.resumo.textContent = comLista ? this.textoResumo() : '';
    this.resumo.hidden = !comLista;
    if (this.estado === 'carregando') {
      substituir(this.corpo,
        h('p', { class: 'visualmente-oculto', role: 'status' }, t('conta.agenda.carregando')),
        h('div', { class: 'conta-esqueletos', 'aria-hidden': 'true' },
          [0, 1, 2].map(() => h('div', { class: 'conta-esqueleto-linha' },
            h('span', { class: 'esqueleto conta-esqueleto-icone' }),
            h('span', { class: 'esqueleto esqueleto-linha' }),
            h('span', { class: 'esqueleto esqueleto-linha curta' })))));
      return;
    }
    if (this.estado === 'erro') {
      const sem = this.erro?.codigo === 'sem_conexao';
      substituir(this.corpo, h('div', { class: 'conta-vazio' }, estadoVazio(sem ? 'wifiOff' : 'alerta', t('conta.agenda.erroTitulo'),
        textoErro(this.erro), 'erro', [h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.carregar(true) },
          icone('atualizar'), t('conta.tentarNovamente'))])));
      return;
    }
    if (this.lista.length === 0) {
      substituir(this.corpo, h('div', { class: 'conta-vazio' }, estadoVazio('agenda', t('conta.agenda.vazioTitulo'), t('conta.agenda.vazioTexto'),
        null, [h('button', { type: 'button', class: 'btn btn-primary btn-sm', onclick: () => this.abrirAdicionar() },
          icone('mais'), t('conta.agenda.adicionar'))])));
      return;
    }
    const achados = buscar(this.lista, this.consulta);
    if (achados.length === 0) {
      substituir(this.corpo, h('div', { class: 'conta-vazio' }, estadoVazio('busca', t('conta.agenda.semResultadoTitulo'),
        t('conta.agenda.semResultadoTexto', { busca: this.consulta }), null,
        [h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => {
          this.buscar('');
          this.campoBusca.focus();
        } }, t('conta.agenda.limparBusca'))])));
      return;
    }
    substituir(this.corpo, h('table', { class: 'tabela conta-tabela agenda-tabela' },
      h('caption', { class: 'visualmente-oculto' }, this.textoResumo()),
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col' }, t('conta.agenda.col.nome')),
        h('th', { scope: 'col' }, t('conta.agenda.col.id')),
        h('th', { scope: 'col' }, t('conta.agenda.col.status')),
        h('th', { scope: 'col' }, h('span', { class: 'visualmente-oculto' }, t('conta.agenda.col.acoes'))))),
      agrupar(achados).map((g) => this.grupoEl(g))));
  }

  textoResumo() {
    const n = this.lista.length;
    const online = this.lista.filter((c) => c.online).length;
    let texto = n === 1 ? t('conta.agenda.resumo1', { online }) : t('conta.agenda.resumoN', { n, online });
    const g = agrupar(this.lista).filter((x) => x.chave).length;
    if (g > 0) texto += `, ${g === 1 ? t('conta.agenda.grupo.resumo1') : t('conta.agenda.grupo.resumoN', { g })}`;
    return texto;
  }

  grupoEl(g) {
    const busca = this.consulta !== '';
    const aberto = busca || !this.recolhidos.has(g.chave);
    const nome = nomeDoGrupo(g);
    const online = g.contatos.filter((c) => c.online).length;
    const n = g.contatos.length;
    const alternar = h('button', {
      type: 'button', class: 'agenda-grupo-alternar', 'data-grupo': g.chave, 'aria-expanded': String(aberto),
      'aria-disabled': busca ? 'true' : null,
      title: busca ? t('conta.agenda.grupo.buscaAberta') : t(aberto ? 'conta.agenda.grupo.recolher' : 'conta.agenda.grupo.expandir', { nome }),
      onclick: () => this.alternarGrupo(g.chave),
    }, icone(aberto ? 'chevronBaixo' : 'chevronDireita', { tamanho: 16 }), h('span', { class: 'agenda-grupo-nome' }, nome));
    const contagem = h('span', { class: 'agenda-grupo-contagem' },
      n === 1 ? t('conta.agenda.grupo.contagem1', { online }) : t('conta.agenda.grupo.contagemN', { n, online }));
    const menu = g.chave ? this.botaoMenu(g, nome) : null;
    return h('tbody', { class: 'agenda-grupo', 'data-grupo': g.chave },
      h('tr', { class: 'agenda-grupo-cabecalho' },
        h('th', { colspan: '4', scope: 'rowgroup' }, h('div', { class: 'agenda-grupo-linha' }, alternar, contagem, menu))),
      aberto ? g.contatos.map((c) => this.linha(c)) : null);
  }

  linha(c) {
    const nome = nomeDoContato(c);
    const conectar = h('button', {
      type: 'button', class: 'btn btn-secondary btn-sm agenda-conectar',
      'aria-label': c.online ? t('conta.agenda.conectarRotulo', { nome }) : t('conta.agenda.conectarOffline', { nome }),
      title: c.online ? t('conta.agenda.conectarRotulo', { nome }) : t('conta.agenda.conectarOffline', { nome }),
      'aria-disabled': c.online ? null : 'true',
      onclick: () => {
        if (c.online) this.acoes.conectar?.(c.deviceId);
      },
    }, t('conta.agenda.conectar'), icone('seta', { tamanho: 14 }));
    const editar = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm agenda-editar', 'aria-label': t('conta.agenda.editarRotulo', { nome }),
      title: t('conta.agenda.editar'), onclick: () => this.abrirEditar(c),
    }, icone('lapis'));
    const excluir = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm agenda-excluir', 'aria-label': t('conta.agenda.excluirRotulo', { nome }),
      title: t('conta.agenda.excluir'), onclick: () => this.confirmarExcluir(c),
    }, icone('lixeira'));
    return h('tr', { 'data-id': String(c.deviceId) },
      h('td', {}, h('span', { class: 'agenda-celula-nome' }, imagemContato(c, 'sm'), h('span', { class: 'agenda-nome', title: nome }, nome))),
      h('td', { class: 'disp-id' }, agruparId(c.deviceId)),
      h('td', {}, elementoStatus(!!c.online)),
      h('td', { class: 'agenda-acoes' }, h('div', { class: 'agenda-acoes-linha' }, conectar, editar, excluir)));
  }

  // ---- group menu -----------------------------------------------------------------------------

  botaoMenu(g, nome) {
    const rotulo = t('conta.agenda.grupo.menu', { nome });
    const botao = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm agenda-grupo-menu-botao', 'aria-haspopup': 'menu', 'aria-expanded': 'false',
      'aria-label': rotulo, title: rotulo, 'data-grupo': g.chave,
      onclick: () => (this.menu?.botao === botao ? this.fecharMenu(true) : this.abrirMenu(botao, g.chave, rotulo)),
      onkeydown: (e) => {
        if (e.key === 'ArrowDown' && this.menu?.botao !== botao) {
          e.preventDefault();
          this.abrirMenu(botao, g.chave, rotulo);
        }
      },
    }, icone('maisOpcoes'));
    return botao;
  }

  abrirMenu(botao, chave, rotulo) {
    this.fecharMenu(false);
    const escolher = (f) => {
      this.fecharMenu(true);
      f();
    };
    const itens = [
      h('button', { type: 'button', role: 'menuitem', class: 'menu-item', tabindex: '-1', onclick: () => escolher(() => this.renomearGrupo(chave)) },
        icone('lapis'), t('conta.agenda.grupo.renomear')),
      h('button', { type: 'button', role: 'menuitem', class: 'menu-item', tabindex: '-1', onclick: () => escolher(() => this.confirmarDesfazer(chave)) },
        icone('pasta'), t('conta.agenda.grupo.desfazer')),
    ];
    const el = h('div', { class: 'agenda-grupo-menu', role: 'menu', 'aria-label': rotulo,
      onkeydown: (e) => {
        const i = itens.indexOf(document.activeElement);
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          const passo = e.key === 'ArrowDown' ? 1 : -1;
          itens[(i + passo + itens.length) % itens.length].focus();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          this.fecharMenu(true);
        } else if (e.key === 'Tab') {
          this.fecharMenu(false);
        }
      } }, itens);
    this.el.append(el);
    const caixa = botao.getBoundingClientRect();
    const direita = Math.max(MENU_MARGEM, window.innerWidth - caixa.right);
    el.style.top = `${caixa.bottom + MENU_DISTANCIA}px`;
    el.style.right = `${direita}px`;
    botao.setAttribute('aria-expanded', 'true');
    const fora = (e) => {
      if (!el.contains(e.target) && !botao.contains(e.target)) this.fecharMenu(false);
    };
    const rolar = () => this.fecharMenu(false);
    document.addEventListener('pointerdown', fora, true);
    window.addEventListener('scroll', rolar, true);
    this.menu = {
      botao, el,
      desfazer: () => {
        document.removeEventListener('pointerdown', fora, true);
        window.removeEventListener('scroll', rolar, true);
      },
    };
    itens[0].focus();
  }

  fecharMenu(focarBotao) {
    const m = this.menu;
    if (!m) return;
    this.menu = null;
    m.desfazer();
    m.el.remove();
    m.botao.setAttribute('aria-expanded', 'false');
    if (focarBotao && m.botao.isConnected) m.botao.focus();
  }

  destruir() {
    this.desfazer?.();
    this.desfazer = null;
    this.fecharMenu(false);
    clearTimeout(this.timerAnuncio);
  }
}

// The home screen's offer to save a partner in the address book.
export function criarOfertaAgenda({ deviceId, nome, dispensar, salvar }) {
  const alerta = caixaAlerta('info', 'salvarAgenda', t('inicio.agenda.salvarTitulo', { id: agruparIdProsa(deviceId) }),
    t('inicio.agenda.salvarTexto'), [
      h('button', { type: 'button', class: 'btn btn-ghost btn-sm', onclick: () => dispensar?.() }, t('inicio.agenda.agoraNao')),
      h('button', { type: 'button', class: 'btn btn-primary btn-sm', onclick: () => salvar?.(nome) },
        icone('salvarAgenda'), t('inicio.agenda.salvar')),
    ]);
  alerta.classList.add('inicio-oferta-agenda');
  alerta.setAttribute('role', 'status');
  return alerta;
}
