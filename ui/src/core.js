// The pages' one way to the program: IPC commands, events, raw binary calls and window
// operations over the local bridge. Every other module of the UI reaches the program only
// through this one.
//
// A page served by the bridge talks to it over one WebSocket on its own origin; a page served any
// other way finds no bridge (`emShell()` resolves false) and the UI runs its demonstration mode.

const paginaDoRotulo = { 'indicador.html': 'indicador' };

function rotuloDaPagina() {
  const daUrl = new URLSearchParams(location.search).get('janela');
  if (daUrl) return daUrl;
  const pagina = location.pathname.split('/').pop() || 'index.html';
  return paginaDoRotulo[pagina] ?? 'main';
}

export const rotulo = rotuloDaPagina();

// This load of the page, on its connections and on its leaving notice: the program tells a notice
// of this page from one of the page it was before a reload (or before it came back from the
// browser's back-forward cache).
function novaInstancia() {
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
}
let instancia = novaInstancia();

let socket = null;
let aberto = null;  // Promise<boolean>: whether the bridge answered
let proximoId = 1;
const pendentes = new Map();  // id -> {resolve, reject}
const ouvintes = new Map();   // event name -> Set of payload handlers

function base64ParaBytes(texto) {
  const bin = atob(texto);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

function aoReceber(texto) {
  let msg;
  try {
    msg = JSON.parse(texto);
  } catch {
    return;
  }
  if (typeof msg.event === 'string') {
    for (const f of ouvintes.get(msg.event) ?? []) {
      try {
        f(msg.payload);
      } catch (e) {
        console.error(e);
      }
    }
    return;
  }
  if (typeof msg.janela === 'string') {
    if (msg.janela === 'fechar') window.close();
    else if (msg.janela === 'focar') window.focus();
    else if (msg.janela === 'titulo' && typeof msg.titulo === 'string') document.title = msg.titulo;
    return;
  }
  const p = pendentes.get(msg.id);
  if (!p) return;
  pendentes.delete(msg.id);
  if ('err' in msg) p.reject(msg.err);
  else if ('bytes' in msg) p.resolve(base64ParaBytes(msg.bytes).buffer);
  else p.resolve(msg.ok);
}

function enviarEvento(corpo) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(corpo));
}

// The page is being unloaded (closed, reloaded or navigated away): the program hears it, and only
// then takes a lost connection for a closed window. The message on the connection may never
// leave a page that is torn down at once (a busy machine), so the notice also goes as a beacon,
// which the browser delivers after the page is gone.
let saindo = false;
// Wait before the next attempt to rejoin the bridge after a lost connection (ms).
const esperaInicial = 250;
const esperaMaxima = 5000;
let espera = esperaInicial;

function observarJanela() {
  window.addEventListener('focus', () => enviarEvento({ janela: 'foco' }));
  window.addEventListener('blur', () => enviarEvento({ janela: 'desfoco' }));
  window.addEventListener('pagehide', () => {
    saindo = true;
    enviarEvento({ janela: 'fechando' });
    navigator.sendBeacon(`/_fechando?janela=${encodeURIComponent(rotulo)}&instancia=${instancia}`);
  });
  window.addEventListener('pageshow', (e) => {
    if (!e.persisted) return;
    saindo = false;
    instancia = novaInstancia();
    if (!socket) abrirSocket(() => {}, reconectarDepois);
  });
  let x = window.screenX;
  let y = window.screenY;
  setInterval(() => {
    if (window.screenX === x && window.screenY === y) return;
    x = window.screenX;
    y = window.screenY;
    const escala = window.devicePixelRatio || 1;
    enviarEvento({ janela: 'movida', x: Math.round(x * escala), y: Math.round(y * escala) });
  }, 500);
}

// One connection to the bridge. `aoAbrir` runs once it is open; `aoFalhar` when it never opened.
// A connection lost after it opened (the program dropped it, the socket broke) is rejoined.
function abrirSocket(aoAbrir, aoFalhar) {
  let ws;
  try {
    ws = new WebSocket(`ws://${location.host}/ipc/ws?janela=${encodeURIComponent(rotulo)}&instancia=${instancia}`);
  } catch {
    aoFalhar();
    return;
  }
  let abriu = false;
  ws.onopen = () => {
    abriu = true;
    socket = ws;
    espera = esperaInicial;
    if (document.hasFocus()) enviarEvento({ janela: 'foco' });
    aoAbrir();
  };
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') aoReceber(e.data);
  };
  ws.onclose = () => {
    if (socket === ws) socket = null;
    for (const p of pendentes.values()) p.reject('ponte fechada');
    pendentes.clear();
    if (abriu) reconectarDepois();
    else aoFalhar();
  };
}

function reconectarDepois() {
  if (saindo) return;
  const atraso = espera;
  espera = Math.min(espera * 2, esperaMaxima);
  setTimeout(() => {
    if (!saindo && !socket) abrirSocket(() => {}, reconectarDepois);
  }, atraso);
}

// Joins the bridge once; later calls return the same promise.
export function conectar() {
  if (aberto) return aberto;
  aberto = new Promise((resolve) => {
    if (location.protocol !== 'http:') {
      resolve(false);
      return;
    }
    abrirSocket(
      () => {
        observarJanela();
        resolve(true);
      },
      () => resolve(false),
    );
  });
  return aberto;
}

// Whether this page runs inside the program (a bridge answered).
export function emShell() {
  return conectar();
}

async function enviar(corpo) {
  if (!(await conectar())) throw 'fora do aplicativo';
  if (!socket) throw 'ponte fechada';
  const id = proximoId++;
  return new Promise((resolve, reject) => {
    pendentes.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, ...corpo }));
  });
}

// Calls a program command with a JSON arguments object. Resolves with its answer (an
// ArrayBuffer for raw answers) or rejects with its error value.
export function invoke(cmd, args = {}) {
  return enviar({ cmd, args });
}

// Subscribes to a program event; `f` gets each event's payload. Returns the function that
// unsubscribes: no call to `f` happens after it ran. Its `pronto` settles once the subscription is
// in place.
export function listen(evento, f) {
  let ativo = true;
  const ouvinte = (payload) => {
    if (ativo) f(payload);
  };
  if (!ouvintes.has(evento)) ouvintes.set(evento, new Set());
  ouvintes.get(evento).add(ouvinte);
  const fim = () => {
    ativo = false;
    ouvintes.get(evento)?.delete(ouvinte);
  };
  fim.pronto = Promise.resolve();
  return fim;
}

// Calls a command with a raw byte body and request headers (or, with a plain object as body,
// with JSON arguments whose answer may be raw bytes). Resolves with an ArrayBuffer for a raw
// answer, otherwise with the JSON value; rejects with the error value.
//
// Raw bytes go up as a Blob (of exactly the view's bytes): Chromium uploads an ArrayBuffer body
// to the loopback bridge at about a fifth of a Blob's rate, and the file pump's batches are the
// whole of a download's data.
export async function invokeBinario(cmd, corpo, cabecalhos = {}) {
  const bruto = corpo instanceof ArrayBuffer || ArrayBuffer.isView(corpo);
  const resp = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: {
      'Content-Type': bruto ? 'application/octet-stream' : 'application/json',
      'x-ox-janela': rotulo,
      ...cabecalhos,
    },
    body: bruto ? new Blob([corpo]) : JSON.stringify(corpo ?? {}),
  });
  const tipo = resp.headers.get('Content-Type') ?? '';
  const valor = tipo.startsWith('application/octet-stream') ? await resp.arrayBuffer() : await resp.json();
  if (!resp.ok) throw valor;
  return valor;
}

let antesDeMaximizar = null;

// Window operations. Each asks the bridge first: a window may only do what its label is allowed.
export const janela = {
  rotulo,
  async versao() {
    return enviar({ op: 'app.versao' });
  },
  async estaMaximizada() {
    await enviar({ op: 'janela.maximizada' });
    return window.outerWidth >= screen.availWidth && window.outerHeight >= screen.availHeight;
  },
  async maximizar() {
    await enviar({ op: 'janela.maximizar' });
    antesDeMaximizar = [window.screenX, window.screenY, window.outerWidth, window.outerHeight];
    window.moveTo(screen.availLeft ?? 0, screen.availTop ?? 0);
    window.resizeTo(screen.availWidth, screen.availHeight);
  },
  async restaurar() {
    await enviar({ op: 'janela.restaurar' });
    if (!antesDeMaximizar) return;
    const [x, y, w, h] = antesDeMaximizar;
    antesDeMaximizar = null;
    window.resizeTo(w, h);
    window.moveTo(x, y);
  },
  async definirTitulo(titulo) {
    await enviar({ op: 'janela.definir_titulo' });
    document.title = titulo;
  },
  async fechar() {
    await enviar({ op: 'janela.fechar' });
    window.close();
  },
};
