// Generated portraits for the demonstrations: a gradient in two theme colours, six pale circles
// and a person's outline (shoulders, head, hair). Drawn on a canvas, so no picture file ships.

const PARES = [
  ['--ondix-teal', '--ondix-blue-deep'],
  ['--ondix-amber', '--ondix-red'],
  ['--ondix-blue-light', '--ondix-blue-digital'],
  ['--ondix-green', '--ondix-turquoise-mid'],
];

function cor(nome, reserva) {
  return getComputedStyle(document.documentElement).getPropertyValue(nome).trim() || reserva;
}

// A w × h canvas with the portrait of variant `v`.
export function desenharRetrato(v, w = 256, h = 256) {
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d');
  const c = Math.min(w, h);
  const [de, para] = PARES[((v % 4) + 4) % 4];
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, cor(de, '#0f8b8d'));
  grad.addColorStop(1, cor(para, '#033e66'));
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  g.fillStyle = cor('--ondix-card', '#ffffff');
  g.globalAlpha = 0.18;
  for (let n = 0; n < 6; n++) {
    g.beginPath();
    g.arc(w * (0.1 + 0.17 * n), h * (0.15 + 0.3 * (n % 3)), 0.12 * h, 0, 2 * Math.PI);
    g.fill();
  }
  g.globalAlpha = 1;
  const marinho = cor('--ondix-navy', '#0b1f33');
  g.fillStyle = marinho;
  g.beginPath();
  g.ellipse(w / 2, 0.98 * h, 0.36 * c, 0.3 * c, 0, Math.PI, 2 * Math.PI);
  g.fill();
  g.fillStyle = cor('--ondix-select-bg', '#dbeafe');
  g.beginPath();
  g.arc(w / 2, 0.42 * h, 0.17 * c, 0, 2 * Math.PI);
  g.fill();
  g.fillStyle = marinho;
  g.beginPath();
  g.arc(w / 2, 0.39 * h, 0.175 * c, 1.02 * Math.PI, 1.98 * Math.PI);
  g.fill();
  return canvas;
}

// The portrait as a data URL: WebP at 0.85, or JPEG at 0.85 when the canvas cannot make WebP.
export function retratoDataUrl(v, w = 256, h = 256) {
  const canvas = desenharRetrato(v, w, h);
  const webp = canvas.toDataURL('image/webp', 0.85);
  return webp.startsWith('data:image/webp') ? webp : canvas.toDataURL('image/jpeg', 0.85);
}
