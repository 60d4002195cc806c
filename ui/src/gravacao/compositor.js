// Draws the host's cursor into the recorded picture. While the local pointer is over the picture
// the host leaves its cursor out of the video and the page shows it instead (viewer/cursor.js),
// so a recording of the bare track would have no cursor then; frames recorded meanwhile get the
// cursor image at its natural size, its hot spot on the remote position.
//
// Works on a clone of the remote track, frame by frame (MediaStreamTrackProcessor into a
// MediaStreamTrackGenerator); where the platform lacks those, there is no compositor and the
// recording takes the picture as it comes.

// `sobreposicao()` gives, for each frame, null or {x, y (fractions of the picture), img, hx, hy}.
// Returns {trilha, parar} or null.
export function compositorCursor(video, sobreposicao) {
  const g = globalThis;
  if (!g.MediaStreamTrackProcessor || !g.MediaStreamTrackGenerator || !g.OffscreenCanvas || !g.VideoFrame) return null;
  const clone = video.clone();
  let processador;
  let gerador;
  try {
    processador = new g.MediaStreamTrackProcessor({ track: clone });
    gerador = new g.MediaStreamTrackGenerator({ kind: 'video' });
  } catch {
    clone.stop();
    return null;
  }
  const tela = new g.OffscreenCanvas(2, 2);
  const ctx = tela.getContext('2d');
  if (!ctx) {
    clone.stop();
    return null;
  }
  const desenhar = new TransformStream({
    transform(quadro, saida) {
      const c = sobreposicao();
      if (!c) {
        saida.enqueue(quadro);
        return;
      }
      const w = quadro.displayWidth;
      const a = quadro.displayHeight;
      let novo;
      try {
        if (tela.width !== w || tela.height !== a) {
          tela.width = w;
          tela.height = a;
        }
        ctx.drawImage(quadro, 0, 0, w, a);
        ctx.drawImage(c.img, Math.round(c.x * w - c.hx), Math.round(c.y * a - c.hy));
        const init = { timestamp: quadro.timestamp };
        if (quadro.duration !== null && quadro.duration !== undefined) init.duration = quadro.duration;
        novo = new g.VideoFrame(tela, init);
      } catch {
        // One frame that cannot be drawn goes out as it came rather than ending the track.
        saida.enqueue(quadro);
        return;
      }
      quadro.close();
      saida.enqueue(novo);
    },
  });
  const abortar = new AbortController();
  processador.readable.pipeThrough(desenhar, { signal: abortar.signal }).pipeTo(gerador.writable, { signal: abortar.signal })
    .catch(() => {});
  return {
    trilha: gerador,
    parar() {
      abortar.abort();
      gerador.stop();
      clone.stop();
    },
  };
}
