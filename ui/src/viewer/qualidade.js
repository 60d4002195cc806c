// How well the picture travels: a rating of the last five seconds of the viewer's connection
// statistics (good, unstable, slow) with a one-time warning when it stays slow, the meter that shows
// it on the session toolbar, and the three image-quality profiles the user picks from a menu. Each
// profile becomes a quality.set for the host, which clamps both values to its own limits.
import { definirTexto, h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { Toast } from '../kit/toast.js';
import { t } from '../textos.js';

export const LIMIARES = {
  rttInstavel: 150,
  rttLenta: 250,
  jitterInstavel: 30,
  perdaInstavel: 1,
  perdaLenta: 5,
  // Key-frame requests in the window: each one is a picture that stopped until a key frame came.
  pedidosChaveInstavel: 1,
  pedidosChaveLenta: 3,
  pacotesMin: 50,
  janelaMs: 5000,
  avisoLentaMs: 10000,
};

// Profile order is the menu's order; 0 leaves the value to the host.
export const PERFIS = [
  { nome: 'equilibrada', maxFps: 0, maxKbps: 0 },
  { nome: 'velocidade', maxFps: 0, maxKbps: 3000 },
  { nome: 'nitidez', maxFps: 30, maxKbps: 12000 },
];
export const PERFIL_PADRAO = 'equilibrada';

export function lerPerfilQualidade(texto) {
  return PERFIS.some((p) => p.nome === texto) ? texto : PERFIL_PADRAO;
}

export function mensagemQualidade(perfil) {
  const p = PERFIS.find((x) => x.nome === perfil) ?? PERFIS[0];
  return JSON.stringify({ type: 'quality.set', max_fps: p.maxFps, max_bitrate_kbps: p.maxKbps });
}

const finito = (v) => typeof v === 'number' && Number.isFinite(v);

function media(valores) {
  const bons = valores.filter(finito);
  return bons.length ? bons.reduce((a, b) => a + b, 0) / bons.length : null;
}

// Counters are cumulative; a statistics reset makes them go back, which counts as no growth.
export function resumirJanela(janela) {
  if (janela.length < 2) return null;
  const a = janela[0];
  const z = janela[janela.length - 1];
  const dt = (z.t - a.t) / 1000;
  if (!(dt > 0)) return null;
  const cresceu = (k) => Math.max(0, (z[k] ?? 0) - (a[k] ?? 0));
  const perdidos = cresceu('perdidos');
  const total = perdidos + cresceu('recebidos');
  return {
    rttMs: media(janela.map((s) => s.rttMs)),
    jitterMs: media(janela.map((s) => s.jitterMs)),
    perdaPct: total >= LIMIARES.pacotesMin ? (perdidos / total) * 100 : null,
    mbps: (cresceu('bytes') * 8) / dt / 1e6,
    fps: cresceu('quadros') / dt,
    pedidosChave: cresceu('pedidosChave'),
    largura: z.largura ?? 0,
    altura: z.altura ?? 0,
  };
}

export function classificarQualidade(m) {
  const rtt = m.rttMs ?? 0;
  const perda = m.perdaPct ?? 0;
  const jitter = m.jitterMs ?? 0;
  // A still screen sends no frames, so a frame rate of 0 says nothing; a picture that stops while
  // the screen changes shows as the receiver's key-frame requests.
  const pedidos = m.pedidosChave ?? 0;
  if (rtt > LIMIARES.rttLenta || perda > LIMIARES.perdaLenta || pedidos >= LIMIARES.pedidosChaveLenta) return 'lenta';
  if (rtt > LIMIARES.rttInstavel || perda > LIMIARES.perdaInstavel || jitter > LIMIARES.jitterInstavel
    || pedidos >= LIMIARES.pedidosChaveInstavel) return 'instavel';
  return 'boa';
}

export class QualityEvaluator {
  constructor() {
    this.janela = [];
    this.lentaDesde = null;
    this.avisou = false;
  }

  adicionar(amostra) {
    const j = this.janela;
    j.push(amostra);
    while (j.length > 2 && amostra.t - j[1].t >= LIMIARES.janelaMs) j.shift();
    const medidas = resumirJanela(j);
    if (!medidas) return null;
    const qualidade = classificarQualidade(medidas);
    let avisarLenta = false;
    if (qualidade === 'lenta') {
      this.lentaDesde ??= amostra.t;
      if (!this.avisou && amostra.t - this.lentaDesde >= LIMIARES.avisoLentaMs) {
        this.avisou = true;
        avisarLenta = true;
      }
    } else {
      this.lentaDesde = null;
      // Only a good rating re-arms the warning: a connection that wavers between slow and
      // unstable warns once.
      if (qualidade === 'boa') this.avisou = false;
    }
    return { qualidade, medidas, avisarLenta };
  }

  limpar() {
    this.janela = [];
    this.lentaDesde = null;
    this.avisou = false;
  }
}

const ESTADOS = {
  boa: { classe: 'tag-green', icone: 'wifi', texto: 'sessao.conexao.boa' },
  instavel: { classe: 'tag-amber', icone: 'atencao', texto: 'sessao.conexao.instavel' },
  lenta: { classe: 'tag-red', icone: 'alerta', texto: 'sessao.conexao.lenta' },
};

const decimal = (v) => v.toFixed(1).replace('.', ',');

function linhasPainel(m) {
  const ou = (v, f) => (finito(v) ? f(v) : '—');
  return [
    ['sessao.conexao.latencia', ou(m.rttMs, (v) => t('sessao.conexao.ms', { n: Math.round(v) }))],
    ['sessao.conexao.variacao', ou(m.jitterMs, (v) => t('sessao.conexao.ms', { n: Math.round(v) }))],
    ['sessao.conexao.perda', ou(m.perdaPct, (v) => t('sessao.conexao.pct', { n: decimal(v) }))],
    ['sessao.conexao.recebendo', ou(m.mbps, (v) => t('sessao.conexao.mbps', { n: decimal(v) }))],
    ['sessao.conexao.fps', ou(m.fps, (v) => String(Math.round(v)))],
    ['sessao.conexao.resolucao', m.largura && m.altura ? `${m.largura}×${m.altura}` : '—'],
  ];
}

// Closes a popup on a pointer press outside `wrap`; returns the unsubscriber.
function fecharAoClicarFora(wrap, aberto, fechar) {
  const f = (e) => {
    if (aberto() && !wrap.contains(e.target)) fechar();
  };
  document.addEventListener('pointerdown', f, true);
  return () => document.removeEventListener('pointerdown', f, true);
}

export class ConnectionMeter {
  constructor(anunciar) {
    this.anunciar = anunciar;
    this.ultima = null;
    this.medidas = null;
    this.botao = h('button', {
      type: 'button', class: 'tag sessao-medidor', 'aria-expanded': 'false', 'aria-haspopup': 'dialog',
      onclick: () => this.alternar(),
    });
    this.lista = h('dl', { class: 'sessao-medidor-lista' });
    this.painel = h('div', { class: 'sessao-medidor-painel', role: 'dialog', 'aria-label': t('sessao.conexao.titulo'), hidden: true },
    h('p', { class: 'sessao-medidor-titulo' }, t('sessao.conexao.titulo')),
    this.lista,
    h('p', { class: 'sessao-medidor-nota' }, t('sessao.conexao.nota')));
    this.el = h('span', {
      class: 'sessao-medidor-wrap', hidden: true,
      onkeydown: (e) => {
        if (e.key !== 'Escape' || this.painel.hidden) return;
        e.stopPropagation();
        this.fechar();
        this.botao.focus();
      },
    }, this.botao, this.painel);
    this.desfazerFora = fecharAoClicarFora(this.el, () => !this.painel.hidden, () => this.fechar());
  }

  atualizar(r) {
    if (!r) return;
    this.el.hidden = false;
    if (r.qualidade !== this.ultima) {
      const primeira = this.ultima === null;
      this.ultima = r.qualidade;
      const e = ESTADOS[r.qualidade];
      this.botao.className = `tag sessao-medidor ${e.classe}`;
      this.botao.dataset.qualidade = r.qualidade;
      substituir(this.botao, icone(e.icone, { tamanho: 14 }), t(e.texto));
      const rotulo = t('sessao.conexao.rotulo', { estado: t(e.texto) });
      this.botao.setAttribute('aria-label', rotulo);
      this.botao.title = rotulo;
      if (!primeira) this.anunciar?.(rotulo);
    }
    this.medidas = r.medidas;
    if (!this.painel.hidden) this.escreverPainel();
    if (r.avisarLenta) Toast('aviso', t('sessao.conexao.aviso.titulo'), t('sessao.conexao.aviso.msg'));
  }

  // This runs every second for the whole session, so the closed panel is left alone (it is written
  // when it opens) and the open one keeps its rows, changing only their values: the page then
  // makes no nodes and no layout work a second. What a page changes each second stays in the
  // renderer's memory until a full garbage collection, which a quiet page seldom has.
  escreverPainel() {
    if (!this.medidas) return;
    const linhas = linhasPainel(this.medidas);
    if (this.valores?.length !== linhas.length) {
      this.valores = linhas.map(() => h('dd'));
      substituir(this.lista, linhas.map(([termo], i) => [h('dt', {}, t(termo)), this.valores[i]]));
    }
    linhas.forEach(([, valor], i) => definirTexto(this.valores[i], valor));
  }

  alternar() {
    if (this.painel.hidden) {
      this.escreverPainel();
      this.painel.hidden = false;
      this.botao.setAttribute('aria-expanded', 'true');
    } else {
      this.fechar();
    }
  }

  fechar() {
    this.painel.hidden = true;
    this.botao.setAttribute('aria-expanded', 'false');
  }

  destruir() {
    this.desfazerFora();
    this.el.remove();
  }
}

export class QualityMenu {
  constructor(atual, escolher, anunciar) {
    this.atual = lerPerfilQualidade(atual);
    this.escolher = escolher;
    this.anunciar = anunciar;
    this.botao = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm sessao-qualidade', 'aria-haspopup': 'menu', 'aria-expanded': 'false',
      onclick: () => (this.menu.hidden ? this.abrir() : this.fechar()),
    }, icone('qualidade'));
    this.menu = h('div', {
      class: 'sessao-qualidade-menu', role: 'menu', 'aria-label': t('sessao.qualidade'), hidden: true,
      onkeydown: (e) => this.tecla(e),
    });
    this.el = h('span', { class: 'sessao-qualidade-wrap' }, this.botao, this.menu);
    this.desfazerFora = fecharAoClicarFora(this.el, () => !this.menu.hidden, () => this.fechar());
    this.desenhar();
  }

  get itens() {
    return [...this.menu.querySelectorAll('[role=menuitemradio]')];
  }

  desenhar() {
    const rotulo = t('sessao.qualidade.rotulo', { perfil: t(`sessao.qualidade.${this.atual}`) });
    this.botao.setAttribute('aria-label', rotulo);
    this.botao.title = rotulo;
    substituir(this.menu, PERFIS.map(({ nome }) => h('button', {
      type: 'button', role: 'menuitemradio', class: 'sessao-qualidade-item', 'data-perfil': nome, tabindex: '-1',
      'aria-checked': String(nome === this.atual), onclick: () => this.escolherPerfil(nome),
    },
    h('span', { class: 'sessao-qualidade-marca' }, nome === this.atual ? icone('check', { tamanho: 14 }) : null),
    h('span', { class: 'sessao-qualidade-textos' },
      h('span', { class: 'sessao-qualidade-titulo' }, t(`sessao.qualidade.${nome}`)),
      h('span', { class: 'sessao-qualidade-dica' }, t(`sessao.qualidade.${nome}.dica`))))));
  }

  abrir() {
    this.menu.hidden = false;
    this.botao.setAttribute('aria-expanded', 'true');
    this.itens.find((i) => i.dataset.perfil === this.atual)?.focus();
  }

  fechar() {
    this.menu.hidden = true;
    this.botao.setAttribute('aria-expanded', 'false');
  }

  tecla(e) {
    const itens = this.itens;
    const i = itens.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const passo = e.key === 'ArrowDown' ? 1 : -1;
      itens[(i + passo + itens.length) % itens.length].focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      this.fechar();
      this.botao.focus();
    } else if (e.key === 'Tab') {
      this.fechar();
    }
  }

  escolherPerfil(nome) {
    this.fechar();
    this.botao.focus();
    if (nome === this.atual) return;
    this.atual = nome;
    this.desenhar();
    this.escolher?.(nome);
    this.anunciar?.(t('sessao.qualidade.anuncio', { perfil: t(`sessao.qualidade.${nome}`) }));
  }

  destruir() {
    this.desfazerFora();
    this.el.remove();
  }
}
