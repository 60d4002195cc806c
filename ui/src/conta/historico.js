// The "Histórico" tab of the account panel: the sessions that involved computers of the account,
// newest first, read from the service in blocks of 50 and shown in pages of 10, with a filter by
// device applied in the page (further blocks are read until a page is full).
//
// Contract with the account panel (painel.js): `new HistoryTab(backend)`: `el`, `carregar()`
// (called once per sign-in, the first time the tab shows, and by "Tentar de novo"),
// `definirDispositivos(lista)` (the linked devices, for the filter; may come before or after
// `carregar`), `filtrar(deviceId | null)`, `irPara(pagina)`, `destruir()`. Page changes overlap:
// only the newest one changes the state.
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { estadoVazio } from '../kit/formularios.js';
import { LOCALE, agruparId, formatarDataHoraLonga, formatarDuracao, nomeSeguro, t } from '../textos.js';
import { normalizarErro, textoErro } from './comum.js';

export const POR_PAGINA = 10;
export const POR_PEDIDO = 50;

// `motivoFim` → [tag colour, icon, text key]; null is a running session.
const RESULTADOS = {
  user_ended: ['tag-gray', 'check', 'conta.hist.fim.user_ended'],
  peer_disconnected: ['tag-gray', 'desligar', 'conta.hist.fim.peer_disconnected'],
  cancelled: ['tag-gray', 'x', 'conta.hist.fim.cancelled'],
  timeout: ['tag-amber', 'relogio', 'conta.hist.fim.timeout'],
  rejected: ['tag-amber', 'proibido', 'conta.hist.fim.rejected'],
  auth_failed: ['tag-red', 'cadeado', 'conta.hist.fim.auth_failed'],
  connection_failed: ['tag-red', 'wifiOff', 'conta.hist.fim.connection_failed'],
};
const OUTRO = ['tag-gray', 'check', 'conta.hist.fim.outro'];

const numero = new Intl.NumberFormat(LOCALE);

export function etiquetaResultado(motivoFim) {
  if (motivoFim === null || motivoFim === undefined) {
    return h('span', { class: 'tag tag-green hist-resultado', 'data-motivo': 'andamento' },
      h('span', { class: 'ponto ponto-ok', 'aria-hidden': 'true' }), t('conta.hist.emAndamento'));
  }
  const [cor, nomeIcone, chave] = RESULTADOS[motivoFim] ?? OUTRO;
  return h('span', { class: ['tag', cor, 'hist-resultado'], 'data-motivo': RESULTADOS[motivoFim] ? motivoFim : 'outro' },
    icone(nomeIcone, { tamanho: 12 }), t(chave));
}

// The page list: 1, "…", the neighbours of the current page, "…", the last page.
export function listaDePaginas(atual, total) {
  if (total <= 1) return [1];
  const itens = [1];
  const vizinhos = [atual - 1, atual, atual + 1].filter((p) => p > 1 && p < total);
  if (vizinhos.length && vizinhos[0] > 2) itens.push('…');
  itens.push(...vizinhos);
  if (vizinhos.length && vizinhos[vizinhos.length - 1] < total - 1) itens.push('…');
  itens.push(total);
  return itens;
}

export class HistoryTab {
  constructor(backend) {
    this.backend = backend;
    this.entradas = [];
    this.proximoOffset = 0;
    this.estado = 'carregando';
    this.erro = null;
    this.pagina = 1;
    this.filtro = null;
    this.dispositivos = [];
    this.esteId = null;
    this.pedido = 0;

    this.seletor = h('select', { id: 'hist-filtro', class: 'entrada hist-filtro', onchange: () => this.filtrar(this.seletor.value === '' ? null : Number(this.seletor.value)) });
    this.corpo = h('div', { class: 'hist-corpo' });
    this.rodape = h('div', { class: 'hist-rodape', hidden: true });
    this.anuncio = h('p', { class: 'visualmente-oculto', role: 'status', 'aria-live': 'polite' });
    this.el = h('section', { class: 'conta-aba-conteudo conta-historico' },
      h('div', { class: 'conta-aba-cabecalho' },
        h('div', {},
          h('h2', { class: 'conta-aba-titulo' }, t('conta.hist.titulo')),
          h('p', { class: 'conta-aba-descricao' }, t('conta.hist.descricao')))),
      h('div', { class: 'cartao conta-cartao-lista' },
        h('div', { class: 'hist-barra' }, h('label', { class: 'campo-label', for: 'hist-filtro' }, t('conta.hist.filtro')), this.seletor),
        this.corpo),
      this.rodape,
      this.anuncio);
    this.montarFiltro();
    this.renderizar();
  }

  definirDispositivos(lista) {
    this.dispositivos = Array.isArray(lista) ? lista : [];
    const este = this.dispositivos.find((d) => d.este);
    if (este) this.esteId = este.deviceId;
    this.montarFiltro();
    if (this.estado === 'lista') this.renderizar();
  }

  montarFiltro() {
    const opcoes = [h('option', { value: '' }, t('conta.hist.filtroTodos')),
      ...this.dispositivos.map((d) => {
        const nome = nomeSeguro(d.nome) || agruparId(d.deviceId);
        return h('option', { value: String(d.deviceId) }, d.este ? `${nome} (${t('conta.disp.este').toLocaleLowerCase(LOCALE)})` : nome);
      })];
    substituir(this.seletor, opcoes);
    if (this.filtro !== null && this.dispositivos.some((d) => d.deviceId === this.filtro)) {
      this.seletor.value = String(this.filtro);
    } else {
      this.seletor.value = '';
      this.filtro = null;
    }
  }

  carregar() {
    this.entradas = [];
    this.proximoOffset = 0;
    this.estado = 'carregando';
    this.renderizar();
    return this.irPara(1);
  }

  filtrar(deviceId) {
    this.filtro = deviceId ?? null;
    this.seletor.value = this.filtro === null ? '' : String(this.filtro);
    return this.irPara(1);
  }

  filtradas() {
    if (this.filtro === null) return this.entradas;
    return this.entradas.filter((e) => e.deId === this.filtro || e.paraId === this.filtro);
  }

  async irPara(p) {
    const meu = ++this.pedido;
    try {
      while (this.proximoOffset !== null && this.filtradas().length < POR_PAGINA * p) {
        if (this.estado === 'lista' && this.filtradas().length) this.rodape.setAttribute('aria-busy', 'true');
        const resposta = await this.backend.historico(POR_PEDIDO, this.proximoOffset);
        if (meu !== this.pedido) return;
        this.entradas.push(...(Array.isArray(resposta?.sessoes) ? resposta.sessoes : []));
        this.proximoOffset = typeof resposta?.proximoOffset === 'number' ? resposta.proximoOffset : null;
      }
    } catch (e) {
      if (meu !== this.pedido) return;
      this.rodape.removeAttribute('aria-busy');
      this.estado = 'erro';
      this.erro = normalizarErro(e);
      this.renderizar();
      return;
    }
    this.rodape.removeAttribute('aria-busy');
    const n = this.filtradas().length;
    this.pagina = Math.max(1, Math.min(p, Math.ceil(n / POR_PAGINA)));
    this.estado = 'lista';
    this.renderizar();
  }

  async mudarPagina(p) {
    await this.irPara(p);
    if (this.estado !== 'lista') return;
    this.anuncio.textContent = t('conta.hist.pagina', { n: this.pagina });
    this.rodape.querySelector('[aria-current="page"]')?.focus();
  }

  renderizar() {
    this.rodape.hidden = true;
    if (this.estado === 'carregando') {
      substituir(this.corpo,
        h('p', { class: 'visualmente-oculto', role: 'status' }, t('conta.disp.carregando')),
        h('div', { class: 'conta-esqueletos', 'aria-hidden': 'true' },
          [0, 1, 2, 3].map(() => h('div', { class: 'conta-esqueleto-linha' },
            h('span', { class: 'esqueleto conta-esqueleto-icone' }),
            h('span', { class: 'esqueleto esqueleto-linha' }),
            h('span', { class: 'esqueleto esqueleto-linha curta' })))));
      return;
    }
    if (this.estado === 'erro') {
      const sem = this.erro?.codigo === 'sem_conexao';
      substituir(this.corpo, h('div', { class: 'conta-vazio' }, estadoVazio(sem ? 'wifiOff' : 'alerta', t('conta.hist.erroTitulo'),
        textoErro(this.erro), 'erro', [h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.carregar() },
          icone('atualizar'), t('conta.tentarNovamente'))])));
      return;
    }
    const lista = this.filtradas();
    if (lista.length === 0) {
      substituir(this.corpo, h('div', { class: 'conta-vazio' }, this.filtro === null
        ? estadoVazio('historico', t('conta.hist.vazioTitulo'), t('conta.hist.vazioTexto'))
        : estadoVazio('historico', t('conta.hist.vazioFiltroTitulo'), t('conta.hist.vazioFiltroTexto'), null,
          [h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.filtrar(null) }, t('conta.hist.verTodos'))])));
      return;
    }
    const primeiro = (this.pagina - 1) * POR_PAGINA;
    const linhas = lista.slice(primeiro, primeiro + POR_PAGINA);
    const agora = Math.floor(Date.now() / 1000);
    substituir(this.corpo, h('table', { class: 'tabela conta-tabela hist-tabela' },
      h('caption', { class: 'visualmente-oculto' }, t('conta.hist.tabela')),
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col' }, t('conta.hist.col.de')),
        h('th', { scope: 'col' }, t('conta.hist.col.para')),
        h('th', { scope: 'col' }, t('conta.hist.col.inicio')),
        h('th', { scope: 'col' }, t('conta.hist.col.fim')))),
      h('tbody', {}, linhas.map((e) => this.linha(e, agora)))));
    this.renderizarPaginacao(lista.length, primeiro, linhas.length);
  }

  celulaDispositivo(nomeBruto, id) {
    const nome = nomeSeguro(nomeBruto) || agruparId(id);
    return h('td', {}, h('div', { class: 'disp-textos' },
      h('p', { class: 'disp-nome', title: nome }, nome),
      h('p', { class: 'disp-detalhe' }, h('span', { class: 'disp-id' }, agruparId(id)),
        id === this.esteId ? h('span', { class: 'tag tag-navy' }, t('conta.disp.este')) : null)));
  }

  linha(e, agora) {
    const duracao = e.conectadaEm === null || e.conectadaEm === undefined
      ? t('conta.hist.semConexao')
      : t('conta.hist.duracao', { tempo: formatarDuracao((e.fimEm ?? agora) - e.conectadaEm) });
    return h('tr', { 'data-sessao': String(e.sessionId ?? '') },
      this.celulaDispositivo(e.deNome, e.deId),
      this.celulaDispositivo(e.paraNome, e.paraId),
      h('td', {}, h('p', { class: 'hist-inicio' }, formatarDataHoraLonga(e.inicio)), h('p', { class: 'disp-detalhe hist-duracao' }, duracao)),
      h('td', {}, etiquetaResultado(e.motivoFim)));
  }

  renderizarPaginacao(n, primeiro, mostradas) {
    const semMais = this.proximoOffset === null;
    const total = Math.ceil(n / POR_PAGINA);
    if (total <= 1 && semMais) return;
    const valores = { de: numero.format(primeiro + 1), ate: numero.format(primeiro + mostradas), total: numero.format(n) };
    const botao = (rotulo, nomeIcone, destino, desabilitado) => h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm', 'aria-label': rotulo, title: rotulo, disabled: desabilitado,
      onclick: () => this.mudarPagina(destino),
    }, icone(nomeIcone));
    const paginas = listaDePaginas(this.pagina, total).map((p) => (p === '…'
      ? h('span', { class: 'hist-reticencias', 'aria-hidden': 'true' }, '…')
      : h('button', {
        type: 'button', class: ['btn', 'btn-sm', 'hist-pagina', p === this.pagina ? 'btn-primary' : 'btn-ghost'],
        'aria-label': t('conta.hist.pagina', { n: p }), 'aria-current': p === this.pagina ? 'page' : null,
        onclick: () => this.mudarPagina(p),
      }, String(p))));
    substituir(this.rodape,
      h('p', { class: 'hist-exibindo' }, t(semMais ? 'conta.hist.exibindo' : 'conta.hist.exibindoMais', valores)),
      h('nav', { class: 'hist-paginas', 'aria-label': t('conta.hist.paginacao') },
        botao(t('conta.hist.anterior'), 'chevronEsquerda', this.pagina - 1, this.pagina <= 1),
        paginas,
        semMais ? null : h('span', { class: 'hist-reticencias', 'aria-hidden': 'true' }, '…'),
        botao(t('conta.hist.proxima'), 'chevronDireita', this.pagina + 1, semMais && this.pagina >= total)));
    this.rodape.hidden = false;
  }

  destruir() {
    this.pedido += 1;
  }
}
