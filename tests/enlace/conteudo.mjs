// The content the measurements show on A's screen, as one page: `modo('calmo')` a grey box with a
// ticker (the time, once a second), `modo('ruido')` fresh random pixels over the whole page 30
// times a second, `modo('texto')` a page of text scrolled up by a line 30 times a second. Each key
// pressed on the page toggles the box's colour (KEY_CORES), for the key's way back to be seen.
// With `canvas`, the page is a canvas of largura×altura (the reference's captured canvas,
// window.canvasConteudo) on which calm mode also paints the rest as the "root" colour that
// `cor(css)` sets; without, the canvas fills the window and the root is the X server's own.
export const CAIXA = { largura: 480, altura: 160 };
export const KEY_CORES = ['#3050d0', '#d07020'];

export function paginaConteudo({ canvas = false, largura = 0, altura = 0 } = {}) {
  return `<!doctype html><html><body style="margin:0;background:#808080;overflow:hidden"><canvas id="c"></canvas><script>
  const c = document.getElementById('c');
  const proprio = ${canvas};
  const tamanho = () => {
    const w = proprio ? ${largura} : innerWidth, h = proprio ? ${altura} : innerHeight;
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  };
  tamanho();
  window.canvasConteudo = c;
  const g = c.getContext('2d', { alpha: false });
  let modoAtual = 'calmo', raiz = '#204060', caixa = 0, n = 0, semente = 1;
  window.modo = (m) => { modoAtual = m; desenhar(); };
  window.cor = (css) => { raiz = css; desenhar(); return performance.timeOrigin + performance.now(); };
  addEventListener('keydown', () => { caixa ^= 1; desenhar(); });
  window.caixaAtual = () => caixa;
  const aleatorio = () => { semente ^= semente << 13; semente ^= semente >>> 17; semente ^= semente << 5; return semente >>> 0; };
  const palavras = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore magna aliqua'.split(' ');
  const linha = (i) => { let s = '', x = i * 2654435761 >>> 0; while (s.length < 200) { x = (x * 1103515245 + 12345) >>> 0; s += palavras[x % palavras.length] + ' '; } return i + ': ' + s; };
  function desenhar() {
    tamanho();
    if (modoAtual === 'ruido') {
      const img = g.createImageData(c.width, c.height);
      const p = new Uint32Array(img.data.buffer);
      for (let i = 0; i < p.length; i++) p[i] = aleatorio() | 0xff000000;
      g.putImageData(img, 0, 0);
    } else if (modoAtual === 'texto') {
      g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
      g.fillStyle = '#111'; g.font = '14px monospace'; g.textBaseline = 'top';
      for (let y = 0, i = n; y < c.height; y += 18, i++) g.fillText(linha(i), 4, y);
    } else {
      g.fillStyle = proprio ? raiz : '#808080'; g.fillRect(0, 0, c.width, c.height);
      g.fillStyle = ${JSON.stringify(KEY_CORES)}[caixa]; g.fillRect(0, 0, ${CAIXA.largura}, ${CAIXA.altura});
      g.fillStyle = '#fff'; g.font = '28px sans-serif'; g.textBaseline = 'top';
      g.fillText(new Date().toISOString().slice(11, 19), 16, 16);
    }
  }
  let ultimoSegundo = -1;
  setInterval(() => {
    n++;
    if (modoAtual !== 'calmo') desenhar();
    else { const s = Math.floor(Date.now() / 1000); if (s !== ultimoSegundo) { ultimoSegundo = s; desenhar(); } }
  }, 1000 / 30);
  desenhar();
  </script></body></html>`;
}
