// Input capture of the session screen: keys, mouse buttons, wheel and pointer moves over the
// remote picture become the host's input messages. Keys, buttons and the wheel go as control
// messages ("key", "mouse.button", "mouse.wheel"); moves go as 8-byte packets on "pointer", the
// newest position only, at most one per display frame and never two within 1000/120 − 0.5 ms.
//
// Nothing leaves before the viewer connection sets a target (the session is authenticated);
// everything held is released on blur, when the page is hidden and when the target goes away.
// The letterbox geometry here is shared with the remote cursor.

const INTERVALO_MIN_MS = 1000 / 120 - 0.5;

function tabelaUsos() {
  const t = Object.create(null);
  const seguidos = (codigos, primeiro) => codigos.forEach((c, i) => { t[c] = primeiro + i; });
  seguidos([...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'].map((l) => `Key${l}`), 4);
  seguidos(['Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9', 'Digit0'], 30);
  seguidos(['Enter', 'Escape', 'Backspace', 'Tab', 'Space', 'Minus', 'Equal', 'BracketLeft', 'BracketRight',
    'Backslash', 'IntlHash', 'Semicolon', 'Quote', 'Backquote', 'Comma', 'Period', 'Slash', 'CapsLock'], 40);
  seguidos(Array.from({ length: 12 }, (_, i) => `F${i + 1}`), 58);
  seguidos(['PrintScreen', 'ScrollLock', 'Pause', 'Insert', 'Home', 'PageUp', 'Delete', 'End', 'PageDown',
    'ArrowRight', 'ArrowLeft', 'ArrowDown', 'ArrowUp', 'NumLock', 'NumpadDivide', 'NumpadMultiply',
    'NumpadSubtract', 'NumpadAdd', 'NumpadEnter'], 70);
  seguidos(['Numpad1', 'Numpad2', 'Numpad3', 'Numpad4', 'Numpad5', 'Numpad6', 'Numpad7', 'Numpad8', 'Numpad9',
    'Numpad0', 'NumpadDecimal'], 89);
  seguidos(['IntlBackslash', 'ContextMenu', 'Power', 'NumpadEqual'], 100);
  seguidos(Array.from({ length: 12 }, (_, i) => `F${i + 13}`), 104);
  t.Help = 117;
  seguidos(['Undo', 'Cut', 'Copy', 'Paste', 'Find'], 122);
  seguidos(['AudioVolumeMute', 'AudioVolumeUp', 'AudioVolumeDown'], 127);
  seguidos(['VolumeMute', 'VolumeUp', 'VolumeDown'], 127);
  t.NumpadComma = 133;
  seguidos(['IntlRo', 'KanaMode', 'IntlYen', 'Convert', 'NonConvert'], 135);
  seguidos(['Lang1', 'Lang2'], 144);
  seguidos(['ControlLeft', 'ShiftLeft', 'AltLeft', 'MetaLeft', 'ControlRight', 'ShiftRight', 'AltRight', 'MetaRight'], 224);
  t.OSLeft = 227;
  t.OSRight = 231;
  return Object.freeze(t);
}

export const usoHidDoCodigo = tabelaUsos();

// The HID usage of a KeyboardEvent.code, or null (only the table's own entries count).
export function usoHid(codigo) {
  return typeof codigo === 'string' && Object.hasOwn(usoHidDoCodigo, codigo) ? usoHidDoCodigo[codigo] : null;
}

export function nomeBotao(botao) {
  return botao === 0 ? 'left' : botao === 1 ? 'middle' : botao === 2 ? 'right' : null;
}

// The rectangle the picture occupies inside an element that shows it with object-fit contain.
export function areaDaImagem(lw, la, iw, ia) {
  if (!(lw > 0 && la > 0 && iw > 0 && ia > 0)) return null;
  const s = Math.min(lw / iw, la / ia);
  const largura = iw * s;
  const altura = ia * s;
  return { x: (lw - largura) / 2, y: (la - altura) / 2, largura, altura };
}

const limitar = (v) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

export function fracaoNaImagem(p, r) {
  const fx = (p.x - r.x) / r.largura;
  const fy = (p.y - r.y) / r.altura;
  const tx = 0.5 / r.largura;
  const ty = 0.5 / r.altura;
  const dentro = fx >= -tx && fx <= 1 + tx && fy >= -ty && fy <= 1 + ty;
  return { x: limitar(fx), y: limitar(fy), dentro };
}

export function pacotePonteiro(x, y, seq) {
  const b = new ArrayBuffer(8);
  const v = new DataView(b);
  v.setUint16(0, Math.floor(limitar(x) * 65535 + 0.5), true);
  v.setUint16(2, Math.floor(limitar(y) * 65535 + 0.5), true);
  v.setUint32(4, seq >>> 0, true);
  return new Uint8Array(b);
}

export function unidadesRoda(delta, modo) {
  if (!Number.isFinite(delta)) return 0;
  if (modo === 1) return delta * 40;
  if (modo === 2) return delta * 120;
  return delta * 1.2;
}

// Running wheel sums: the integer part (toward zero) goes out, the fraction carries over.
export class WheelAccumulator {
  constructor() { this.zerar(); }
  zerar() { this.restoX = 0; this.restoY = 0; }
  somar(dx, dy, modo, shift) {
    let h = dx;
    let v = dy;
    if (shift && v === 0 && h !== 0) [h, v] = [v, h];
    this.restoX += unidadesRoda(h, modo);
    this.restoY -= unidadesRoda(v, modo);
    const ix = Math.trunc(this.restoX);
    const iy = Math.trunc(this.restoY);
    this.restoX -= ix;
    this.restoY -= iy;
    return { dx: ix + 0, dy: iy + 0 };
  }
}

let destino = null;
const vivas = new Set();

// Sets the target (or none). Going to none first releases everything every capture holds,
// through the target that is still set.
export function definirDestinoEntrada(novo) {
  if (!novo) for (const c of vivas) c.soltarTudo();
  destino = novo ?? null;
}

export function injetarTeclaSistema(code, down) {
  if (!Number.isInteger(code) || code < 0 || code > 65535) return;
  for (const c of vivas) c.teclaSistema(code, !!down);
}

export class InputCapture {
  constructor(video) {
    this.video = video;
    if (!video.hasAttribute('tabindex')) video.tabIndex = 0;
    this.teclas = new Set();
    this.botoes = new Set();
    this.roda = new WheelAccumulator();
    this.seq = 0;
    this.pendente = null;
    this.ultimaPos = { x: 0.5, y: 0.5 };
    this.raf = 0;
    this.ultimoEnvio = -Infinity;
    this.ativa = true;
    this.desfazer = [];
    vivas.add(this);
    const ouvir = (alvo, tipo, f, opcoes) => {
      alvo.addEventListener(tipo, f, opcoes);
      this.desfazer.push(() => alvo.removeEventListener(tipo, f, opcoes));
    };
    const impedir = (e) => e.preventDefault();
    const soltar = () => this.soltarTudo();
    ouvir(video, 'keydown', (e) => this.tecla(e));
    ouvir(video, 'keyup', (e) => this.tecla(e));
    ouvir(video, 'pointerdown', (e) => this.botao(e));
    ouvir(video, 'pointerup', (e) => this.botao(e));
    ouvir(video, 'pointermove', (e) => this.mover(e));
    ouvir(video, 'wheel', (e) => this.rodar(e), { passive: false });
    ouvir(video, 'contextmenu', impedir);
    ouvir(video, 'auxclick', impedir);
    ouvir(video, 'mousedown', (e) => { if (e.button !== 0) e.preventDefault(); });
    ouvir(video, 'blur', soltar);
    ouvir(video, 'lostpointercapture', () => this.soltarBotoes());
    ouvir(document, 'visibilitychange', () => { if (document.visibilityState === 'hidden') soltar(); });
    ouvir(window, 'blur', soltar);
  }

  get focado() {
    return document.activeElement === this.video && document.hasFocus();
  }

  enviar(m) {
    destino?.enviarControl(m);
  }

  ponto(e) {
    const v = this.video;
    const r = areaDaImagem(v.clientWidth, v.clientHeight, v.videoWidth, v.videoHeight);
    if (!r) return null;
    const caixa = v.getBoundingClientRect();
    return fracaoNaImagem({ x: e.clientX - caixa.left, y: e.clientY - caixa.top }, r);
  }

  tecla(e) {
    if (!this.ativa || !destino) return;
    const code = usoHid(e.code);
    if (code === null) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.type === 'keydown') {
      if (!this.focado) return;
      if (e.repeat || this.teclas.has(code)) {
        if (this.teclas.has(code)) this.enviar({ type: 'key', code, down: true });
        return;
      }
      this.teclas.add(code);
      this.enviar({ type: 'key', code, down: true });
    } else if (this.teclas.delete(code)) {
      this.enviar({ type: 'key', code, down: false });
    } else if (e.code === 'PrintScreen' && this.focado) {
      this.enviar({ type: 'key', code, down: true });
      this.enviar({ type: 'key', code, down: false });
    }
  }

  teclaSistema(code, down) {
    if (!this.ativa || !destino) return;
    if (down) {
      if (!this.focado || this.teclas.has(code)) return;
      this.teclas.add(code);
      this.enviar({ type: 'key', code, down: true });
    } else if (this.teclas.delete(code)) {
      this.enviar({ type: 'key', code, down: false });
    }
  }

  botao(e) {
    if (!this.ativa) return;
    const nome = nomeBotao(e.button);
    if (e.type === 'pointerdown') {
      this.video.focus({ preventScroll: true });
      if (!nome || !destino) return;
      const p = this.ponto(e);
      if (!p || !p.dentro) return;
      e.preventDefault();
      if (this.botoes.has(nome)) return;
      this.botoes.add(nome);
      try { this.video.setPointerCapture(e.pointerId); } catch { /* the capture is optional */ }
      this.pendente = null;
      this.ultimaPos = { x: p.x, y: p.y };
      this.enviar({ type: 'mouse.button', button: nome, down: true, x: p.x, y: p.y });
      return;
    }
    if (!nome || !this.botoes.has(nome)) return;
    e.preventDefault();
    const p = this.ponto(e);
    const pos = p ? { x: p.x, y: p.y } : this.ultimaPos;
    this.botoes.delete(nome);
    this.pendente = null;
    this.ultimaPos = pos;
    this.enviar({ type: 'mouse.button', button: nome, down: false, x: pos.x, y: pos.y });
    if (this.botoes.size === 0) {
      try { this.video.releasePointerCapture(e.pointerId); } catch { /* already released */ }
    }
  }

  mover(e) {
    if (!this.ativa || !destino) return;
    const p = this.ponto(e);
    if (!p || (!p.dentro && this.botoes.size === 0)) return;
    this.pendente = { x: p.x, y: p.y };
    this.ultimaPos = this.pendente;
    if (!this.raf) this.raf = requestAnimationFrame((t) => this.descarregar(t));
  }

  descarregar(t) {
    this.raf = 0;
    if (!this.ativa || !this.pendente) return;
    if (t - this.ultimoEnvio < INTERVALO_MIN_MS) {
      this.raf = requestAnimationFrame((t2) => this.descarregar(t2));
      return;
    }
    const seq = (this.seq + 1) >>> 0;
    const aceito = destino ? destino.enviarPonteiro(pacotePonteiro(this.pendente.x, this.pendente.y, seq)) : true;
    if (!aceito) {
      this.raf = requestAnimationFrame((t2) => this.descarregar(t2));
      return;
    }
    this.seq = seq;
    this.pendente = null;
    this.ultimoEnvio = t;
  }

  rodar(e) {
    if (!this.ativa || !destino) return;
    e.preventDefault();
    if (!this.focado) return;
    const { dx, dy } = this.roda.somar(e.deltaX, e.deltaY, e.deltaMode, e.shiftKey);
    if (dx !== 0 || dy !== 0) this.enviar({ type: 'mouse.wheel', dx, dy });
  }

  soltarBotoes() {
    for (const nome of this.botoes) {
      this.enviar({ type: 'mouse.button', button: nome, down: false, x: this.ultimaPos.x, y: this.ultimaPos.y });
    }
    this.botoes.clear();
  }

  soltarTudo() {
    for (const code of this.teclas) this.enviar({ type: 'key', code, down: false });
    this.teclas.clear();
    this.soltarBotoes();
    this.roda.zerar();
  }

  parar() {
    if (!this.ativa) return;
    this.soltarTudo();
    this.ativa = false;
    if (this.raf) cancelAnimationFrame(this.raf);
    this.raf = 0;
    this.pendente = null;
    for (const f of this.desfazer) f();
    this.desfazer = [];
    vivas.delete(this);
  }
}
