// The profile photo's crop dialog: the person frames a square of the chosen picture by dragging,
// the arrow keys and the zoom; the square is reduced to 256 × 256 and compressed in the page
// (WebP, else JPEG, at falling qualities until it fits 64 KiB) before the upload action gets it
// as base64 text.
//
// Lengths are in source-image pixels unless named "saída" (output pixels). The crop square always
// stays inside the picture.
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { botaoOcupado, caixaAlerta } from '../kit/formularios.js';
import { ModalDialog } from '../kit/modal.js';
import { t } from '../textos.js';
import { normalizarErro, textoErro } from './comum.js';

export const LADO_SAIDA = 256;
export const PASSO_ZOOM = 1.25;
export const ZOOM_MAX = 4;
export const PASSO_TECLA = 8;
export const PASSO_TECLA_SHIFT = 32;
export const FOTO_MAX = 65536;
const QUALIDADES = [0.88, 0.8, 0.7, 0.6, 0.5, 0.4];
const TIPOS = ['image/webp', 'image/jpeg'];
const FATIA_BASE64 = 32768;

// Bytes as standard base64, converted in slices so that a large photo never builds one huge
// argument list.
export function paraBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += FATIA_BASE64) bin += String.fromCharCode(...bytes.subarray(i, i + FATIA_BASE64));
  return btoa(bin);
}

const codificar = (canvas, tipo, qualidade) => new Promise((resolve) => {
  try {
    canvas.toBlob((b) => resolve(b), tipo, qualidade);
  } catch {
    resolve(null);
  }
});

// The first encoding of `canvas` that fits, trying WebP and then JPEG at each quality; a type
// the encoder does not give back is dropped. Rejects with "photo_too_large" when none fits.
export async function comprimir(canvas, { maximo = FOTO_MAX, tipos = TIPOS, qualidades = QUALIDADES } = {}) {
  for (const tipo of tipos) {
    for (const q of qualidades) {
      const blob = await codificar(canvas, tipo, q);
      if (!blob || blob.type !== tipo) break;
      if (blob.size <= maximo) return { tipo, qualidade: q, bytes: new Uint8Array(await blob.arrayBuffer()) };
    }
  }
  throw { codigo: 'photo_too_large' };
}

export class CropDialog {
  // `imagem`: a decoded bitmap (or canvas); `devolverFoco`: the element that gets the focus back;
  // `enviar(base64)`: the upload, a promise.
  constructor(imagem, devolverFoco, enviar) {
    this.imagem = imagem;
    this.devolverFoco = devolverFoco;
    this.enviar = enviar;
    this.W = imagem.width;
    this.H = imagem.height;
    this.s0 = Math.max(LADO_SAIDA / this.W, LADO_SAIDA / this.H);
    this.z = 1;
    this.cx = this.W / 2;
    this.cy = this.H / 2;
    this.arrasto = null;
    this.ocupado = false;

    this.modal = new ModalDialog({
      titulo: t('conta.recorte.titulo'), eyebrow: t('conta.recorte.eyebrow'), icone: 'usuario', classe: 'modal-recorte',
      fecharRotulo: t('conta.recorte.cancelar'), aoEsc: () => this.fechar(),
    });
    const r = Math.min(3, Math.max(1, window.devicePixelRatio || 1));
    this.canvas = h('canvas', { class: 'recorte-canvas', width: String(Math.round(LADO_SAIDA * r)), height: String(Math.round(LADO_SAIDA * r)) });
    this.area = h('div', {
      class: 'recorte-area', tabindex: '0', role: 'img', 'aria-label': t('conta.recorte.area'),
      onkeydown: (e) => this.tecla(e),
      onwheel: (e) => {
        e.preventDefault();
        this.zoom(e.deltaY < 0 ? PASSO_ZOOM : 1 / PASSO_ZOOM);
      },
      onpointerdown: (e) => this.comecarArrasto(e),
      onpointermove: (e) => this.arrastar(e),
      onpointerup: (e) => this.terminarArrasto(e),
      onpointercancel: (e) => this.terminarArrasto(e),
    }, this.canvas, h('span', { class: 'recorte-mascara', 'aria-hidden': 'true' }));
    this.rotuloZoom = h('span', { class: 'recorte-zoom', 'aria-live': 'polite' });
    const botao = (chave, nomeIcone, f) => h('button', {
      type: 'button', class: 'btn btn-secondary btn-icone-sm', 'aria-label': t(chave), title: t(chave), onclick: f,
    }, icone(nomeIcone));
    this.avisos = h('div', { class: 'conta-avisos', 'aria-live': 'polite' });
    this.modal.corpo.append(
      h('p', {}, t('conta.recorte.texto')),
      this.area,
      h('div', { class: 'recorte-controles' },
        botao('conta.recorte.menos', 'menos', () => this.zoom(1 / PASSO_ZOOM)),
        this.rotuloZoom,
        botao('conta.recorte.mais', 'mais', () => this.zoom(PASSO_ZOOM)),
        h('button', { type: 'button', class: 'btn btn-ghost btn-sm', onclick: () => this.centralizar() }, t('conta.recorte.centralizar'))),
      this.avisos);
    this.cancelar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => this.fechar() }, t('conta.recorte.cancelar'));
    this.usar = h('button', { type: 'button', class: 'btn btn-primary recorte-usar', onclick: () => this.confirmar() },
      icone('circuloOk'), t('conta.recorte.usar'));
    this.modal.rodape.append(this.cancelar, this.usar);
  }

  get s() {
    return this.s0 * this.z;
  }

  // The source square: side and top-left corner, after clamping the centre into the picture.
  quadrado() {
    const meio = LADO_SAIDA / (2 * this.s);
    this.cx = Math.min(this.W - meio, Math.max(meio, this.cx));
    this.cy = Math.min(this.H - meio, Math.max(meio, this.cy));
    const lado = LADO_SAIDA / this.s;
    return { x: this.cx - lado / 2, y: this.cy - lado / 2, lado };
  }

  desenharEm(canvas) {
    const q = this.quadrado();
    const g = canvas.getContext('2d');
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = 'high';
    g.clearRect(0, 0, canvas.width, canvas.height);
    g.drawImage(this.imagem, q.x, q.y, q.lado, q.lado, 0, 0, canvas.width, canvas.height);
  }

  desenhar() {
    this.desenharEm(this.canvas);
    this.rotuloZoom.textContent = t('conta.recorte.zoom', { p: Math.round(100 * this.z) });
  }

  abrir() {
    this.desenhar();
    this.modal.abrir(this.area);
  }

  zoom(fator) {
    this.z = Math.min(ZOOM_MAX, Math.max(1, this.z * fator));
    this.desenhar();
  }

  mover(dx, dy) {
    this.cx -= dx / this.s;
    this.cy -= dy / this.s;
    this.desenhar();
  }

  // Zoom and offset at once, as the demonstration scenarios frame a picture.
  ajustar(z, dx = 0, dy = 0) {
    this.z = Math.min(ZOOM_MAX, Math.max(1, z));
    this.mover(dx, dy);
  }

  centralizar() {
    this.z = 1;
    this.cx = this.W / 2;
    this.cy = this.H / 2;
    this.desenhar();
  }

  tecla(e) {
    const passo = e.shiftKey ? PASSO_TECLA_SHIFT : PASSO_TECLA;
    const movimentos = { ArrowLeft: [passo, 0], ArrowRight: [-passo, 0], ArrowUp: [0, passo], ArrowDown: [0, -passo] };
    if (movimentos[e.key]) {
      e.preventDefault();
      this.mover(...movimentos[e.key]);
    } else if (e.key === '+' || e.key === '=') {
      e.preventDefault();
      this.zoom(PASSO_ZOOM);
    } else if (e.key === '-') {
      e.preventDefault();
      this.zoom(1 / PASSO_ZOOM);
    }
  }

  comecarArrasto(e) {
    if (e.button !== 0 || this.arrasto) return;
    this.area.setPointerCapture?.(e.pointerId);
    this.area.classList.add('arrastando');
    this.arrasto = { id: e.pointerId, x: e.clientX, y: e.clientY, cx: this.cx, cy: this.cy };
  }

  arrastar(e) {
    const a = this.arrasto;
    if (!a || e.pointerId !== a.id) return;
    const largura = this.area.getBoundingClientRect().width;
    const k = LADO_SAIDA / (largura || LADO_SAIDA);
    this.cx = a.cx - ((e.clientX - a.x) * k) / this.s;
    this.cy = a.cy - ((e.clientY - a.y) * k) / this.s;
    this.desenhar();
  }

  terminarArrasto(e) {
    if (!this.arrasto || e.pointerId !== this.arrasto.id) return;
    this.arrasto = null;
    this.area.classList.remove('arrastando');
  }

  // The photo as base64 text: the square on a 256 × 256 canvas, compressed to fit.
  async produzir() {
    const saida = h('canvas', { width: String(LADO_SAIDA), height: String(LADO_SAIDA) });
    this.desenharEm(saida);
    const { bytes } = await comprimir(saida);
    return paraBase64(bytes);
  }

  async confirmar() {
    if (this.ocupado) return;
    substituir(this.avisos);
    this.ocupado = true;
    const restaurar = botaoOcupado(this.usar, t('conta.recorte.enviando'));
    this.cancelar.disabled = true;
    try {
      await this.enviar(await this.produzir());
      this.ocupado = false;
      this.fechar();
    } catch (e) {
      this.ocupado = false;
      if (!this.modal.aberto) return;
      restaurar();
      this.cancelar.disabled = false;
      substituir(this.avisos, caixaAlerta('danger', 'alerta', null, textoErro(normalizarErro(e))));
    }
  }

  fechar() {
    if (this.ocupado) return;
    this.modal.fechar();
    this.imagem.close?.();
    if (this.devolverFoco?.isConnected) this.devolverFoco.focus();
  }
}
