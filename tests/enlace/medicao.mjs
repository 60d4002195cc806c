// What B's side sees of the video, measured in its page: every 100 ms the frames decoded so far
// (getStats of the page's peer connections, kept in window.__pcs) and, on each frame presented
// (requestVideoFrameCallback), whether a watched pixel has taken an awaited colour. Works on the
// program's viewer page and on the reference's receiver page alike.

// Installs the monitor on `pagina`'s video `seletor`.
export async function instalarMonitor(pagina, seletor) {
  await pagina.evaluate((sel) => {
    const v = document.querySelector(sel);
    const m = { amostras: [], esperas: [] };
    window.__mon = m;
    const agora = () => performance.timeOrigin + performance.now();
    setInterval(async () => {
      const s = { t: agora(), quadros: 0, nacks: 0, plis: 0, perdidos: 0, pacotes: 0, atrasoBuffer: 0, saidasBuffer: 0 };
      for (const pc of window.__pcs ?? []) {
        (await pc.getStats()).forEach((x) => {
          if (x.type !== 'inbound-rtp' || x.kind !== 'video') return;
          s.quadros += x.framesDecoded ?? 0;
          s.nacks += x.nackCount ?? 0;
          s.plis += (x.pliCount ?? 0) + (x.firCount ?? 0);
          s.perdidos += x.packetsLost ?? 0;
          s.pacotes += x.packetsReceived ?? 0;
          s.atrasoBuffer += x.jitterBufferDelay ?? 0;
          s.saidasBuffer += x.jitterBufferEmittedCount ?? 0;
        });
      }
      m.amostras.push(s);
    }, 100);
    const c = document.createElement('canvas');
    c.width = 1;
    c.height = 1;
    const g = c.getContext('2d', { willReadFrequently: true });
    const quadro = (_, meta) => {
      const t = agora();
      m.esperas = m.esperas.filter((e) => {
        g.drawImage(v, e.x, e.y, 1, 1, 0, 0, 1, 1);
        const d = g.getImageData(0, 0, 1, 1).data;
        if (Math.abs(d[0] - e.rgb[0]) + Math.abs(d[1] - e.rgb[1]) + Math.abs(d[2] - e.rgb[2]) > 60) return true;
        // When the frame's last packet reached B, where the browser says (WebRTC frames only).
        m.recepcao = meta?.receiveTime != null ? performance.timeOrigin + meta.receiveTime : null;
        e.resolve(t);
        return false;
      });
      v.requestVideoFrameCallback(quadro);
    };
    v.requestVideoFrameCallback(quadro);
    // Resolves with the wall-clock time (ms) of the first frame presented from now on whose pixel
    // at (fx, fy), fractions of the video's width and height, has about the colour `rgb`; null
    // after `ms`.
    window.esperarCor = (fx, fy, rgb, ms) => new Promise((resolve) => {
      const e = { x: Math.floor(fx * v.videoWidth), y: Math.floor(fy * v.videoHeight), rgb, resolve };
      m.esperas.push(e);
      setTimeout(() => {
        m.esperas = m.esperas.filter((o) => o !== e);
        resolve(null);
      }, ms);
    });
  }, seletor);
}

export const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// The frames B decoded between two wall-clock instants (ms): frames per second, the seconds
// spent in stretches of at least `limiar` ms without a new frame, the longest such stretch (ms),
// and the receiver's NACKs, key-frame requests and lost packets per second.
export async function quadrosEntre(pagina, inicio, fim, limiar = 1000) {
  const todas = await pagina.evaluate(() => window.__mon.amostras);
  const s = todas.filter((a) => a.t >= inicio && a.t <= fim);
  if (s.length < 2) return null;
  const primeira = s[0];
  const ultima = s[s.length - 1];
  const seg = (ultima.t - primeira.t) / 1000;
  let desde = primeira.t;
  let parado = 0;
  let maior = 0;
  // A stretch ends at the sample that shows a new frame (which came within its last 100 ms), or
  // at the end of the interval.
  for (let i = 1; i < s.length; i++) {
    if (s[i].quadros === s[i - 1].quadros && i < s.length - 1) continue;
    const trecho = s[i].t - desde;
    maior = Math.max(maior, trecho);
    if (trecho >= limiar) parado += trecho;
    desde = s[i].t;
  }
  const porSeg = (k) => +((ultima[k] - primeira[k]) / seg).toFixed(1);
  return {
    fps: porSeg('quadros'),
    quadros: ultima.quadros - primeira.quadros,
    semQuadroS: +(parado / 1000).toFixed(1),
    maiorParadaMs: Math.round(maior),
    nacksPorS: porSeg('nacks'),
    pedidosChavePorS: porSeg('plis'),
    perdidosPorS: porSeg('perdidos'),
  };
}

export const mediana = (a) => {
  if (!a.length) return null;
  const s = [...a].sort((x, y) => x - y);
  return Math.round(s[Math.floor(s.length / 2)]);
};
