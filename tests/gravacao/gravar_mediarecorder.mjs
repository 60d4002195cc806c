// Records a few seconds of a canvas (and the fake microphone) with Chromium's MediaRecorder as
// "video/mp4;codecs=avc1,opus", the way the session recorder does (1 s chunks), and writes the
// chunks back to back to the file named by the first argument; the second argument (optional)
// is the length in ms. Each chunk's length goes to standard output, one a line.
//   node gravar_mediarecorder.mjs saida.mp4 [3000]
import { writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { abrirNavegador, servirPasta } from '../interface/comum.mjs';

const [saida, duracao = '3000'] = process.argv.slice(2);
const vazia = mkdtempSync(join(tmpdir(), 'ondix-mr-'));
writeFileSync(join(vazia, 'index.html'), '<!doctype html><canvas width="160" height="120"></canvas>');
const servidor = await servirPasta(vazia);
const navegador = await abrirNavegador(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
try {
  const pagina = await navegador.newPage();
  await pagina.goto(servidor.url);
  const blocos = await pagina.evaluate(async (ms) => {
    const tipo = 'video/mp4;codecs=avc1,opus';
    if (!MediaRecorder.isTypeSupported(tipo)) throw new Error(`sem suporte a ${tipo}`);
    const canvas = document.querySelector('canvas');
    const ctx = canvas.getContext('2d');
    let quadro = 0;
    const desenhar = setInterval(() => {
      ctx.fillStyle = `hsl(${(quadro * 7) % 360} 80% 50%)`;
      ctx.fillRect(0, 0, 160, 120);
      ctx.fillStyle = '#fff';
      ctx.fillText(String(quadro++), 20 + (quadro % 100), 60);
    }, 33);
    const video = canvas.captureStream(30);
    const audio = await navigator.mediaDevices.getUserMedia({ audio: true });
    const fluxo = new MediaStream([...video.getVideoTracks(), ...audio.getAudioTracks()]);
    const rec = new MediaRecorder(fluxo, { mimeType: tipo, videoBitsPerSecond: 250000, audioBitsPerSecond: 64000 });
    const partes = [];
    rec.ondataavailable = (e) => { if (e.data.size > 0) partes.push(e.data); };
    const fim = new Promise((r) => { rec.onstop = r; });
    rec.start(1000);
    await new Promise((r) => setTimeout(r, ms));
    rec.stop();
    await fim;
    clearInterval(desenhar);
    const bytes = [];
    for (const p of partes) bytes.push(Array.from(new Uint8Array(await p.arrayBuffer())));
    return bytes;
  }, Number(duracao));
  const todos = Buffer.concat(blocos.map((b) => Buffer.from(b)));
  writeFileSync(saida, todos);
  for (const b of blocos) console.log(b.length);
} finally {
  await navegador.close();
  servidor.fechar();
}
