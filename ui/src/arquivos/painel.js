// One pane of the file manager: one computer's folders, with its starting points, a breadcrumb
// bar, back / up / refresh, a keyboard grid of entries with selection, paging of long folders,
// and loading, empty and error states. The pane never starts transfers: it reports selection
// changes and row drags to the manager.
import { h, novoId, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { formatarBytes, formatarDataHoraCurta, nomeSeguro, t } from '../textos.js';

// A listed name comes from the other computer: shown without control and format characters (a
// U+202E would show "exe.txt" reversed), while the row keeps the exact name for every operation.
export const nomeVisivel = (nome) => nomeSeguro(nome) || '\ufffd';

export const PASSO_PAGINA = 10;
export const LIMIAR_ARRASTO = 8;
const BARRAS = 6;
const MIGALHAS_MAX = 4;
const CODIGOS = new Set(['not_found', 'access_denied', 'not_allowed', 'sem_sessao', 'tempo_esgotado']);
const ICONE_RAIZ = { home: 'casa', desktop: 'monitor', documents: 'documento', downloads: 'baixar', drive: 'disco', pasta: 'pasta' };

// A path that starts with "/" is a Linux path whatever its names hold: a backslash is an ordinary
// character in a Linux file name, not a separator.
const comBarraInvertida = (c) => /^[A-Za-z]:/.test(c) || (!c.startsWith('/') && c.includes('\\'));
const separador = (c) => (comBarraInvertida(c) ? '\\' : '/');

export function juntar(pasta, nome) {
  const s = separador(pasta);
  return pasta.endsWith(s) ? `${pasta}${nome}` : `${pasta}${s}${nome}`;
}

export function paiDe(caminho) {
  const s = separador(caminho);
  let c = caminho;
  if (/^[A-Za-z]:\\?$/.test(c) || c === '/') return null;
  if (c.length > 1 && c.endsWith(s)) c = c.slice(0, -1);
  const i = c.lastIndexOf(s);
  if (i < 0) return null;
  const resto = c.slice(0, i);
  if (/^[A-Za-z]:$/.test(resto)) return `${resto}\\`;
  return resto === '' ? '/' : resto;
}

export function migalhas(caminho) {
  if (!caminho) return [];
  if (comBarraInvertida(caminho)) {
    const partes = caminho.split('\\').filter(Boolean);
    const out = [];
    let atual = '';
    partes.forEach((p, i) => {
      atual = i === 0 ? `${p}\\` : i === 1 ? `${atual}${p}` : `${atual}\\${p}`;
      out.push({ rotulo: i === 0 ? `${p}\\` : p, caminho: atual });
    });
    return out;
  }
  const partes = caminho.split('/').filter(Boolean);
  const out = [{ rotulo: '/', caminho: '/' }];
  let atual = '';
  for (const p of partes) {
    atual += `/${p}`;
    out.push({ rotulo: p, caminho: atual });
  }
  return out;
}

export function rotuloDe(caminho) {
  const m = migalhas(caminho);
  return m.length ? m[m.length - 1].rotulo : caminho;
}

const colacao = new Intl.Collator('pt-BR', { numeric: true, sensitivity: 'base' });
function ordenar(entradas) {
  return [...entradas].sort((a, b) => (a.pasta === b.pasta ? colacao.compare(a.nome, b.nome) : a.pasta ? -1 : 1));
}

// Windows folders are named without regard to case; Linux folders that differ only in case are
// different folders.
const chaveDe = (c) => (comBarraInvertida(c) ? c.toLowerCase() : c);
export const mesmoCaminho = (a, b) => typeof a === 'string' && typeof b === 'string' && chaveDe(a) === chaveDe(b);

// The longest of `raizes` that holds `caminho`, or null.
export function raizDe(caminho, raizes) {
  if (!caminho) return null;
  const c = chaveDe(caminho);
  let melhor = null;
  for (const r of raizes) {
    const base = chaveDe(r.caminho);
    const s = separador(r.caminho);
    const comSep = base.endsWith(s) ? base : base + s;
    if ((c === base || c.startsWith(comSep)) && (!melhor || r.caminho.length > melhor.caminho.length)) melhor = r;
  }
  return melhor;
}

export class FilePane {
  constructor({ lado, titulo, subtitulo, raizes, listar, aoMudar, aoArrastar }) {
    this.lado = lado;
    this.titulo = titulo;
    this.obterRaizes = raizes;
    this.listar = listar;
    this.aoMudar = aoMudar ?? (() => {});
    this.aoArrastar = aoArrastar ?? (() => {});
    this.caminho = null;
    this.raizes = [];
    this.entradas = [];
    this.cursor = null;
    this.selecao = new Set();
    this.ativo = -1;
    this.ancora = -1;
    this.historico = [];
    this.estado = 'carregando';
    this.codigo = null;
    this.seq = 0;
    this.id = novoId(`painel-${lado}`);

    const botao = (chave, nome, f) => h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm', title: t(chave), 'aria-label': t(chave), onclick: f,
    }, icone(nome));
    this.bVoltar = botao('arquivos.voltar', 'voltar', () => this.voltar());
    this.bSubir = botao('arquivos.subir', 'subir', () => this.subir());
    this.bAtualizar = botao('arquivos.atualizar', 'atualizar', () => this.atualizar());
    this.trilha = h('nav', { class: 'painel-trilha', 'aria-label': t('arquivos.caminho', { painel: titulo }) });
    this.colRaizes = h('nav', { class: 'painel-raizes', 'aria-label': t('arquivos.raizes', { painel: titulo }) });
    this.subtituloEl = h('span', { class: 'painel-subtitulo', hidden: !subtitulo }, subtitulo ?? '');
    this.corpoTabela = h('tbody');
    this.tabela = h('table', {
      class: 'tabela painel-tabela', role: 'grid', 'aria-multiselectable': 'true', tabindex: '0',
      'aria-label': t('arquivos.tabela', { painel: titulo }),
      onkeydown: (e) => this.tecla(e), onfocus: () => this.aoFocar(),
    },
    h('thead', {}, h('tr', {},
      h('th', { class: 'col-nome', scope: 'col' }, t('arquivos.col.nome')),
      h('th', { class: 'col-tamanho', scope: 'col' }, t('arquivos.col.tamanho')),
      h('th', { class: 'col-modificado', scope: 'col' }, t('arquivos.col.modificado')))),
    this.corpoTabela);
    this.bMais = h('button', { type: 'button', class: 'btn btn-outline btn-sm painel-mais', hidden: true, onclick: () => this.carregarMais() },
      t('arquivos.mais'));
    this.areaEstado = h('div', { class: 'painel-estado' });
    this.status = h('p', { class: 'painel-status', role: 'status', 'aria-live': 'polite' });
    this.conteudo = h('div', { class: 'painel-conteudo' }, this.tabela, this.bMais, this.areaEstado);
    this.el = h('section', { class: ['painel-arquivos', `painel-${lado}`], id: this.id, 'aria-label': titulo },
      h('header', { class: 'painel-cabecalho' },
        icone(lado === 'local' ? 'notebook' : 'monitor', { tamanho: 18 }),
        h('h3', { class: 'painel-titulo' }, titulo), this.subtituloEl),
      h('div', { class: 'painel-ferramentas' }, this.bVoltar, this.bSubir, this.bAtualizar, this.trilha),
      h('div', { class: 'painel-meio' }, this.colRaizes, this.conteudo),
      this.status);
    this.observador = new ResizeObserver(() => this.ajustarLargura());
    this.observador.observe(this.el);
    this.render();
  }

  ajustarLargura() {
    const w = this.el.clientWidth;
    this.el.classList.toggle('estreito-540', w <= 540);
    this.el.classList.toggle('estreito-400', w <= 400);
    this.el.classList.toggle('estreito-320', w <= 320);
  }

  get destinoPronto() {
    return !!this.caminho && this.estado === 'lista';
  }

  selecionados() {
    return this.entradas.filter((e) => this.selecao.has(e.nome));
  }

  arquivosSelecionados() {
    return this.selecionados().filter((e) => !e.pasta).map((e) => juntar(this.caminho, e.nome));
  }

  focoDentro() {
    return this.el.contains(document.activeElement);
  }

  async iniciar() {
    const seq = ++this.seq;
    this.estado = 'carregando';
    this.render();
    try {
      const raizes = await this.obterRaizes();
      if (seq !== this.seq) return;
      this.raizes = Array.isArray(raizes) ? raizes : [];
      const home = this.raizes.find((r) => r.tipo === 'home') ?? this.raizes[0];
      if (!home) return this.erro('not_found');
      await this.abrir(home.caminho, false);
    } catch (e) {
      if (seq === this.seq) this.erro(e?.codigo);
    }
  }

  erro(codigo) {
    this.estado = 'erro';
    this.codigo = CODIGOS.has(codigo) ? codigo : 'interno';
    this.entradas = [];
    this.cursor = null;
    this.render();
  }

  async abrir(caminho, comHistorico = true) {
    const seq = ++this.seq;
    const tinhaFoco = this.focoDentro();
    if (comHistorico && this.caminho && this.caminho !== caminho) this.historico.push(this.caminho);
    this.caminho = caminho;
    this.estado = 'carregando';
    this.selecao.clear();
    this.render();
    try {
      const r = await this.listar(caminho, null);
      if (seq !== this.seq) return;
      this.caminho = r.caminho;
      this.entradas = ordenar(r.entradas ?? []);
      this.cursor = r.proximoCursor ?? null;
      this.ativo = -1;
      this.ancora = -1;
      this.estado = 'lista';
      this.render();
    } catch (e) {
      if (seq !== this.seq) return;
      this.erro(e?.codigo);
    }
    if (tinhaFoco && seq === this.seq) this.devolverFoco();
  }

  devolverFoco() {
    if (!this.tabela.hidden) return this.tabela.focus();
    const b = this.areaEstado.querySelector('button');
    if (b) return b.focus();
    if (!this.bSubir.disabled) return this.bSubir.focus();
    this.bAtualizar.focus();
  }

  async carregarMais() {
    if (!this.cursor) return;
    const seq = this.seq;
    this.bMais.disabled = true;
    try {
      const r = await this.listar(this.caminho, this.cursor);
      if (seq !== this.seq) return;
      this.entradas = ordenar([...this.entradas, ...(r.entradas ?? [])]);
      this.cursor = r.proximoCursor ?? null;
      this.render();
    } catch (e) {
      if (seq === this.seq) this.erro(e?.codigo);
    } finally {
      this.bMais.disabled = false;
    }
  }

  atualizar() {
    if (!this.raizes.length || !this.caminho) return this.iniciar();
    return this.abrir(this.caminho, false);
  }

  atualizarSe(pasta) {
    if (this.estado === 'lista' && mesmoCaminho(pasta, this.caminho)) this.abrir(this.caminho, false);
  }

  voltar() {
    const anterior = this.historico.pop();
    if (anterior !== undefined) this.abrir(anterior, false);
  }

  subir() {
    const p = this.caminho ? paiDe(this.caminho) : null;
    if (p) this.abrir(p, true);
  }

  focar() {
    this.tabela.focus();
  }

  raizAtual() {
    return raizDe(this.caminho, this.raizes);
  }

  // ---- drawing ---------------------------------------------------------------------------

  render() {
    const carregando = this.estado === 'carregando';
    this.bVoltar.disabled = this.historico.length === 0;
    this.bSubir.disabled = carregando || !this.caminho || !paiDe(this.caminho);
    this.bAtualizar.disabled = carregando;
    this.conteudo.setAttribute('aria-busy', String(carregando));
    this.desenharRaizes();
    this.desenharTrilha();
    const lista = this.estado === 'lista' && this.entradas.length > 0;
    this.tabela.hidden = !lista;
    this.bMais.hidden = !(this.estado === 'lista' && this.cursor);
    this.areaEstado.hidden = lista;
    this.el.dataset.estado = this.estado;
    if (lista) this.desenharLinhas();
    else this.corpoTabela.replaceChildren();
    this.desenharEstado();
    this.desenharSelecao();
  }

  desenharRaizes() {
    const atual = this.raizAtual();
    substituir(this.colRaizes, this.raizes.map((r) => {
      const rotulo = r.tipo === 'drive' || r.tipo === 'pasta' || !ICONE_RAIZ[r.tipo] ? r.rotulo : t(`arquivos.raiz.${r.tipo}`);
      return h('button', {
        type: 'button', class: 'painel-raiz', title: r.caminho, 'aria-current': r === atual ? 'true' : null,
        onclick: () => this.abrir(r.caminho, true),
      }, icone(ICONE_RAIZ[r.tipo] ?? 'pasta'), h('span', { class: 'painel-raiz-rotulo' }, rotulo));
    }));
  }

  desenharTrilha() {
    const todas = migalhas(this.caminho);
    const itens = [];
    if (todas.length >= 2) itens.push(h('span', { class: 'migalha-reticencias so-estreito' }, '…'));
    const mostradas = todas.length > MIGALHAS_MAX ? [todas[0], null, ...todas.slice(-3)] : todas;
    mostradas.forEach((m, i) => {
      if (i > 0) itens.push(h('span', { class: 'migalha-sep', 'aria-hidden': 'true' }, '›'));
      if (m === null) {
        itens.push(h('span', { class: 'migalha-reticencias' }, '…'));
      } else if (i === mostradas.length - 1) {
        itens.push(h('span', { class: 'migalha migalha-atual', 'aria-current': 'location', title: m.caminho }, m.rotulo));
      } else {
        itens.push(h('button', { type: 'button', class: 'migalha', title: m.caminho, onclick: () => this.abrir(m.caminho, true) }, m.rotulo));
      }
    });
    substituir(this.trilha, itens);
  }

  desenharLinhas() {
    substituir(this.corpoTabela, this.entradas.map((e, i) => h('tr', {
      id: `${this.id}-l${i}`, role: 'row', class: e.pasta ? 'linha-pasta' : null, 'data-nome': e.nome,
      onclick: (ev) => this.clique(ev, i), ondblclick: () => this.ativar(i), onpointerdown: (ev) => this.pressionar(ev, i),
    },
    h('td', { class: 'col-nome', role: 'gridcell', title: nomeVisivel(e.nome) },
      h('span', { class: 'celula-nome' }, icone(e.pasta ? 'pasta' : 'arquivo'), h('span', {}, nomeVisivel(e.nome)))),
    h('td', { class: 'col-tamanho', role: 'gridcell' }, e.pasta ? t('arquivos.tipoPasta') : formatarBytes(e.tamanho)),
    h('td', { class: 'col-modificado', role: 'gridcell' }, e.modificado > 0 ? formatarDataHoraCurta(e.modificado) : ''))));
  }

  desenharSelecao() {
    const linhas = this.corpoTabela.children;
    for (let i = 0; i < linhas.length; i++) {
      const sel = this.selecao.has(this.entradas[i]?.nome);
      linhas[i].setAttribute('aria-selected', String(sel));
      linhas[i].classList.toggle('ativa', i === this.ativo);
    }
    if (this.ativo >= 0 && linhas[this.ativo]) this.tabela.setAttribute('aria-activedescendant', linhas[this.ativo].id);
    else this.tabela.removeAttribute('aria-activedescendant');
    if (this.estado === 'lista') {
      const n = this.entradas.length;
      let texto = n === 1 ? t('arquivos.item1') : t('arquivos.itens', { n });
      const s = this.selecao.size;
      if (s > 0) texto += ` · ${s === 1 ? t('arquivos.selecionado1') : t('arquivos.selecionados', { n: s })}`;
      this.status.textContent = texto;
    } else {
      this.status.textContent = '';
    }
    this.aoMudar(this);
  }

  desenharEstado() {
    if (this.estado === 'carregando') {
      substituir(this.areaEstado,
        h('div', { class: 'painel-carregando' }, Array.from({ length: BARRAS }, () => h('span', { class: 'esqueleto esqueleto-linha' }))),
        h('span', { class: 'visualmente-oculto' }, t('arquivos.carregando')));
      return;
    }
    if (this.estado === 'lista') {
      substituir(this.areaEstado, this.entradas.length ? null : h('div', { class: 'estado-vazio painel-vazio' },
        h('span', { class: 'estado-vazio-icone' }, icone('pasta', { tamanho: 24 })),
        h('p', { class: 'painel-vazio-titulo' }, t('arquivos.vazio.titulo')),
        h('p', {}, t('arquivos.vazio.texto'))));
      return;
    }
    const c = this.codigo;
    const botoes = [];
    const home = this.raizes.find((r) => r.tipo === 'home');
    const temVolta = c === 'access_denied' && (this.historico.length > 0 || (this.caminho && paiDe(this.caminho)));
    if (temVolta) {
      botoes.push(h('button', { type: 'button', class: 'btn btn-outline btn-sm', onclick: () => (this.historico.length ? this.voltar() : this.subir()) },
        icone('voltar'), t('arquivos.voltar')));
    }
    if ((c === 'not_found' || c === 'access_denied') && home && !mesmoCaminho(home.caminho, this.caminho)) {
      botoes.push(h('button', { type: 'button', class: 'btn btn-outline btn-sm', onclick: () => this.abrir(home.caminho, true) },
        t('arquivos.irParaPessoal')));
    }
    if (c !== 'sem_sessao' && !temVolta) {
      botoes.push(h('button', { type: 'button', class: 'btn btn-outline btn-sm', onclick: () => this.atualizar() },
        icone('atualizar'), t('arquivos.tentarNovamente')));
    }
    const nomeIcone = c === 'not_allowed' ? 'cadeado' : c === 'access_denied' ? 'proibido' : 'atencao';
    substituir(this.areaEstado, h('div', { class: ['estado-vazio', 'painel-erro', c === 'not_allowed' ? 'aviso' : 'erro'], role: 'alert', 'data-codigo': c },
      h('span', { class: 'estado-vazio-icone' }, icone(nomeIcone, { tamanho: 24 })),
      h('p', { class: 'painel-erro-titulo' }, t(`arquivos.erro.${c}.titulo`)),
      h('p', {}, t(`arquivos.erro.${c}`)),
      botoes.length ? h('div', { class: 'painel-erro-botoes' }, botoes) : null));
  }

  // ---- selection and keys ----------------------------------------------------------------

  mover(i, estender = false, manter = false) {
    const n = this.entradas.length;
    if (n === 0) return;
    i = Math.max(0, Math.min(n - 1, i));
    this.ativo = i;
    if (estender) {
      if (this.ancora < 0) this.ancora = i;
      const [a, b] = this.ancora <= i ? [this.ancora, i] : [i, this.ancora];
      this.selecao = new Set(this.entradas.slice(a, b + 1).map((e) => e.nome));
    } else if (!manter) {
      this.ancora = i;
      this.selecao = new Set([this.entradas[i].nome]);
    }
    this.desenharSelecao();
    this.corpoTabela.children[i]?.scrollIntoView({ block: 'nearest' });
  }

  alternar(i) {
    const nome = this.entradas[i]?.nome;
    if (nome === undefined) return;
    if (this.selecao.has(nome)) this.selecao.delete(nome);
    else this.selecao.add(nome);
    this.ativo = i;
    this.ancora = i;
    this.desenharSelecao();
  }

  ativar(i) {
    const e = this.entradas[i];
    if (e?.pasta) this.abrir(juntar(this.caminho, e.nome), true);
  }

  aoFocar() {
    if (this.ativo < 0 && this.entradas.length > 0 && this.estado === 'lista') {
      this.ativo = 0;
      this.desenharSelecao();
    }
  }

  tecla(e) {
    const ctrl = e.ctrlKey || e.metaKey;
    const ext = e.shiftKey;
    const a = this.ativo;
    const acoes = {
      ArrowDown: () => !e.altKey && this.mover(a + 1, ext, ctrl),
      ArrowUp: () => (e.altKey ? this.subir() : this.mover(a < 0 ? 0 : a - 1, ext, ctrl)),
      Backspace: () => this.subir(),
      Home: () => this.mover(0, ext, ctrl),
      End: () => this.mover(this.entradas.length - 1, ext, ctrl),
      PageDown: () => this.mover(a + PASSO_PAGINA, ext, ctrl),
      PageUp: () => this.mover(a - PASSO_PAGINA, ext, ctrl),
      ' ': () => a >= 0 && this.alternar(a),
      Enter: () => a >= 0 && this.ativar(a),
      ArrowLeft: () => e.altKey && this.voltar(),
      F5: () => this.atualizar(),
    };
    let f = acoes[e.key];
    if (e.key === 'ArrowLeft' && !e.altKey) f = null;
    if (e.key === 'ArrowDown' && e.altKey) f = null;
    if ((e.key === 'a' || e.key === 'A') && ctrl) {
      f = () => {
        this.selecao = new Set(this.entradas.map((x) => x.nome));
        this.desenharSelecao();
      };
    }
    if (!f) return;
    e.preventDefault();
    e.stopPropagation();
    f();
  }

  clique(e, i) {
    if (e.detail > 1) return;
    if (e.shiftKey) this.mover(i, true);
    else if (e.ctrlKey || e.metaKey) this.alternar(i);
    else this.mover(i);
  }

  pressionar(e, i) {
    if (e.button !== 0 || e.shiftKey || e.ctrlKey || e.metaKey) return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    const mover = (m) => {
      if (Math.abs(m.clientX - x0) + Math.abs(m.clientY - y0) < LIMIAR_ARRASTO) return;
      parar();
      if (!this.selecao.has(this.entradas[i]?.nome)) this.mover(i);
      this.aoArrastar(this, m);
    };
    const parar = () => {
      window.removeEventListener('pointermove', mover);
      window.removeEventListener('pointerup', parar);
    };
    window.addEventListener('pointermove', mover);
    window.addEventListener('pointerup', parar);
  }

  destruir() {
    this.observador.disconnect();
    this.seq += 1;
  }
}
