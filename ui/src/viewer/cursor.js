// The host's cursor shown as the remote picture's own CSS cursor, so it moves with no video
// delay, plus a ghost image at the remote position when the remote cursor moves on its own while
// the local pointer rests. The host learns through "cursor.local" whether the pointer is over the
// picture (it then leaves its cursor out of the video and sends shapes and positions instead).
//
// Shapes come from the peer: a shape is used only when its "png" is Base64 of a PNG file of at
// most 40960 bytes whose header gives the announced size, at most 128×128, with the hotspot inside.
// At most 256 shapes are kept (the host's own memory of sent shapes); beyond that the least
// recently used one is dropped.
import { h } from '../kit/dom.js';
import { areaDaImagem } from './entrada.js';

export const LADO_MAX = 128;
export const PNG_MAX_BYTES = 40960;
export const FORMAS_MAX = 256;
const PARADO_MS = 300;
const DISTANCIA_FANTASMA = 4;

let enviarTexto = null;
const vivos = new Set();

export function definirEnvioCursor(f) {
  enviarTexto = f ?? null;
  for (const c of vivos) c.anunciar();
}

const numero = (v) => typeof v === 'number' && Number.isFinite(v);

export function lerMensagemCursor(texto) {
  if (typeof texto !== 'string' || !texto.includes('"cursor.')) return null;
  let m;
  try {
    m = JSON.parse(texto);
  } catch {
    return null;
  }
  if (m?.type === 'cursor.pos') {
    if (!numero(m.x) || !numero(m.y) || !numero(m.shape) || typeof m.visible !== 'boolean') return null;
    return { type: 'cursor.pos', x: m.x, y: m.y, shape: m.shape, visible: m.visible };
  }
  if (m?.type === 'cursor.shape') {
    if (![m.id, m.width, m.height, m.hot_x, m.hot_y].every(numero) || typeof m.png !== 'string') return null;
    return { type: 'cursor.shape', id: m.id, width: m.width, height: m.height, hot_x: m.hot_x, hot_y: m.hot_y, png: m.png };
  }
  return null;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const ASSINATURA = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// Checks a cursor.shape before any of it is used: the reason it is refused, or null.
export function motivoRecusaForma(f) {
  const inteiro = (v, min, max) => Number.isInteger(v) && v >= min && v <= max;
  if (!inteiro(f.id, 1, 0xffffffff)) return 'id';
  if (!inteiro(f.width, 1, LADO_MAX) || !inteiro(f.height, 1, LADO_MAX)) return 'tamanho';
  if (!inteiro(f.hot_x, 0, f.width - 1) || !inteiro(f.hot_y, 0, f.height - 1)) return 'ponto';
  const png = f.png;
  if (png.length > Math.ceil(PNG_MAX_BYTES / 3) * 4 || !BASE64.test(png)) return 'base64';
  const bytes = (png.length / 4) * 3 - (png.endsWith('==') ? 2 : png.endsWith('=') ? 1 : 0);
  if (bytes > PNG_MAX_BYTES) return 'png';
  let cabeca;
  try {
    cabeca = atob(png.slice(0, 44));
  } catch {
    return 'base64';
  }
  if (cabeca.length < 24) return 'png';
  const b = (i) => cabeca.charCodeAt(i);
  if (!ASSINATURA.every((v, i) => b(i) === v)) return 'png';
  const u32 = (i) => ((b(i) << 24) | (b(i + 1) << 16) | (b(i + 2) << 8) | b(i + 3)) >>> 0;
  if (u32(8) !== 13 || cabeca.slice(12, 16) !== 'IHDR') return 'png';
  if (u32(16) !== f.width || u32(20) !== f.height) return 'tamanho';
  return null;
}

export function tratarMensagemCursor(texto) {
  const m = lerMensagemCursor(texto);
  if (!m) return false;
  for (const c of vivos) c.receber(m);
  return true;
}

export function escalaCursor(w, h0, r) {
  if (!(r > 0 && w > 0 && h0 > 0)) return 1;
  const maior = Math.max(w, h0);
  return maior * r > LADO_MAX ? LADO_MAX / maior : r;
}

export class RemoteCursor {
  constructor(video) {
    this.video = video;
    this.fantasma = h('img', { class: 'sessao-cursor-fantasma', alt: '', 'aria-hidden': 'true', hidden: true });
    this.formas = new Map();
    this.pos = null;
    this.sobre = false;
    this.anunciado = null;
    this.local = { x: 0, y: 0, t: 0 };
    this.css = { chave: null, valor: '' };
    this.desfazer = [];
    this.observador = null;
    this.timerFantasma = 0;
    vivos.add(this);
    const ouvir = (tipo, f) => {
      video.addEventListener(tipo, f);
      this.desfazer.push(() => video.removeEventListener(tipo, f));
    };
    const registrar = (e) => {
      const caixa = video.getBoundingClientRect();
      this.local = { x: e.clientX - caixa.left, y: e.clientY - caixa.top, t: performance.now() };
    };
    ouvir('pointerenter', (e) => { this.sobre = true; registrar(e); this.anunciar(); this.aplicar(); });
    ouvir('pointerleave', () => { this.sobre = false; this.anunciar(); this.aplicar(); });
    ouvir('pointermove', (e) => { registrar(e); if (!this.fantasma.hidden) this.aplicar(); });
    ouvir('resize', () => this.aplicar());
    if (typeof ResizeObserver === 'function') {
      this.observador = new ResizeObserver(() => this.aplicar());
      this.observador.observe(video);
    }
  }

  anunciar() {
    if (!enviarTexto) {
      this.anunciado = null;
      return;
    }
    if (this.sobre !== this.anunciado) {
      this.anunciado = this.sobre;
      enviarTexto(JSON.stringify({ type: 'cursor.local', enabled: this.sobre }));
    }
  }

  receber(m) {
    if (m.type === 'cursor.pos') {
      this.pos = { x: m.x, y: m.y, visivel: m.visible, forma: m.shape };
      const f = this.formas.get(m.shape);
      if (f) {
        this.formas.delete(m.shape);
        this.formas.set(m.shape, f);
      }
      this.aplicar();
      return;
    }
    if (motivoRecusaForma(m)) return;
    const forma = { id: m.id, largura: m.width, altura: m.height, hx: m.hot_x, hy: m.hot_y, img: new Image(), pronta: false };
    forma.img.onload = () => {
      if (this.formas.get(forma.id) !== forma) return;
      if (forma.img.naturalWidth !== forma.largura || forma.img.naturalHeight !== forma.altura) {
        this.formas.delete(forma.id);
        return;
      }
      forma.pronta = true;
      if (this.pos?.forma === forma.id) this.aplicar();
    };
    forma.img.onerror = () => {
      if (this.formas.get(forma.id) === forma) this.formas.delete(forma.id);
    };
    forma.img.src = `data:image/png;base64,${m.png}`;
    this.formas.delete(forma.id);
    this.formas.set(forma.id, forma);
    if (this.css.chave?.startsWith(`${forma.id}@`)) this.css = { chave: null, valor: '' };
    while (this.formas.size > FORMAS_MAX) this.formas.delete(this.formas.keys().next().value);
  }

  retangulo() {
    const v = this.video;
    return areaDaImagem(v.clientWidth, v.clientHeight, v.videoWidth, v.videoHeight);
  }

  cursorCss(forma, r) {
    const s = escalaCursor(forma.largura, forma.altura, r);
    const chave = `${forma.id}@${s.toFixed(3)}`;
    if (chave === this.css.chave) return this.css.valor;
    const w = Math.max(1, Math.round(forma.largura * s));
    const a = Math.max(1, Math.round(forma.altura * s));
    let url = forma.img.src;
    if (w !== forma.largura || a !== forma.altura) {
      const tela = h('canvas', { width: w, height: a });
      const ctx = tela.getContext('2d');
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(forma.img, 0, 0, w, a);
      url = tela.toDataURL('image/png');
    }
    const hx = Math.min(w - 1, Math.round((forma.hx * w) / forma.largura));
    const hy = Math.min(a - 1, Math.round((forma.hy * a) / forma.altura));
    const valor = `url("${url}") ${hx} ${hy}, default`;
    this.css = { chave, valor };
    return valor;
  }

  aplicar() {
    const ativo = this.sobre && !!enviarTexto && !!this.pos;
    const rect = this.retangulo();
    let valor = '';
    const forma = this.pos ? this.formas.get(this.pos.forma) : null;
    if (ativo) {
      if (!this.pos.visivel || this.pos.forma === 0) valor = 'none';
      else if (forma?.pronta && rect) valor = this.cursorCss(forma, rect.largura / this.video.videoWidth);
    }
    if (this.video.style.cursor !== valor) this.video.style.cursor = valor;
    this.atualizarFantasma(ativo && this.pos.visivel && forma?.pronta && rect ? { forma, rect } : null);
  }

  atualizarFantasma(alvo) {
    clearTimeout(this.timerFantasma);
    if (!alvo) {
      this.fantasma.hidden = true;
      return;
    }
    const { forma, rect } = alvo;
    const rx = rect.x + this.pos.x * rect.largura;
    const ry = rect.y + this.pos.y * rect.altura;
    const parado = performance.now() - this.local.t;
    const longe = Math.hypot(rx - this.local.x, ry - this.local.y) > DISTANCIA_FANTASMA;
    if (parado <= PARADO_MS) {
      this.fantasma.hidden = true;
      // Look again once the pointer has rested long enough.
      if (longe) this.timerFantasma = setTimeout(() => this.aplicar(), PARADO_MS + 1 - parado);
      return;
    }
    if (!longe) {
      this.fantasma.hidden = true;
      return;
    }
    const c = escalaCursor(forma.largura, forma.altura, rect.largura / this.video.videoWidth);
    if (this.fantasma.src !== forma.img.src) this.fantasma.src = forma.img.src;
    this.fantasma.style.width = `${forma.largura * c}px`;
    this.fantasma.style.height = `${forma.altura * c}px`;
    this.fantasma.style.transform = `translate(${rx - forma.hx * c}px, ${ry - forma.hy * c}px)`;
    this.fantasma.hidden = false;
  }

  // The cursor to draw into a recorded frame: present only while the page shows the host's cursor
  // itself (the host then leaves it out of the video).
  paraGravacao() {
    const p = this.pos;
    if (!this.sobre || !enviarTexto || !p || !p.visivel || p.forma === 0) return null;
    const f = this.formas.get(p.forma);
    if (!f?.pronta) return null;
    return { x: p.x, y: p.y, img: f.img, hx: f.hx, hy: f.hy, largura: f.largura, altura: f.altura };
  }

  parar() {
    vivos.delete(this);
    clearTimeout(this.timerFantasma);
    for (const f of this.desfazer) f();
    this.desfazer = [];
    this.observador?.disconnect();
    this.observador = null;
    this.video.style.cursor = '';
    this.fantasma.hidden = true;
  }
}
