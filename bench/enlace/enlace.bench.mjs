// The picture across home uplinks, ours against Chromium's own WebRTC, on emulated links
// (tests/enlace: two network namespaces joined by ondix-enlace). Per link, a session of two real
// programs (A controlled, its screen a private X server; B controlling, its viewer page in a
// headless browser) and beside it, on the same link in the same run, the reference: two plain
// Chromium pages streaming a canvas of the same content (captureStream, H.264, 12 Mbit/s cap via
// maxBitrate). Per content, three phases of `segundos` each:
//   1. calm: a still desktop with a small ticker window; B presses a key every second and waits
//      for the window's box to change colour on its screen (key latency; ours only, the
//      reference has no way back and only runs the phase);
//   2. fast: full-screen noise ("ruido") or a page of text scrolling a line 30 times a second
//      ("texto"): frames per second and seconds in stretches of ≥ 1 s with no new frame (from B's
//      getStats framesDecoded every 100 ms), the rate offered to the link against its rate, the
//      packets dropped at its buffer, B's NACKs and key-frame requests;
//   3. calm again, the root window's colour changed about every second (xsetroot on A's display;
//      the reference paints its canvas): glass to glass, the change to B's first frame showing it,
//      split at the arrival of that frame's last packet at B (vidroChegadaMs, where the browser
//      tells it), and the mean time B's frames spent in its jitter buffer (bufferMs).
// Latencies are medians in ms; wall clocks of one machine on both sides.
//
// Run as root (namespaces), from the repository, with built programs (a Release build gives the
// figures people see; a sanitized one is several times slower on A):
//   tests/enlace/enlace.sh node bench/enlace/enlace.bench.mjs <ondix-viewer> <ondix-service-double>
//        <ondix-enlace> [links=P0,P1,P2,P3,P4] [contents=ruido,texto] [seconds=20]
// e.g. a quick run: ... P0,P2 ruido,texto 8. The links are tests/enlace/enlace.mjs's ENLACES.
// Every program started shares one GStreamer registry ($GST_REGISTRY, or a file in the temporary
// folder kept across runs), so only the first session of the first run waits for the plugin scan.
// Prints one JSON line per link and content, then a table. ONDIX_ENLACE_REGISTRO=<prefix> keeps
// each program's log as <prefix>-<link>-<profile>.log, at the level ONDIX_ENLACE_NIVEL names (info
// unless set; debug adds the host's estimate as it moves). Not part of the test command.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { CAIXA, KEY_CORES } from '../../tests/enlace/conteudo.mjs';
import { ENLACES, iniciarReferencia, iniciarSessao, trafego } from '../../tests/enlace/enlace.mjs';
import { instalarMonitor, mediana, quadrosEntre, rgb } from '../../tests/enlace/medicao.mjs';

const [programa, duble, emulador, enlacesArg, conteudosArg, segundosArg] = process.argv.slice(2);
const LINKS = (enlacesArg ?? 'P0,P1,P2,P3,P4').split(',');
const CONTEUDOS = (conteudosArg ?? 'ruido,texto').split(',');
const SEGUNDOS = Number(segundosArg ?? 20);
const registroGst = process.env.GST_REGISTRY ?? join(tmpdir(), 'ondix-enlace-gst-registry.bin');
const CORES = ['#c03030', '#30c030', '#3030c0', '#d0d040'];
// Where the root colour is read: well away from the ticker window in the top-left corner.
const PONTO_COR = [0.75, 0.75];

const agora = () => Date.now();
const ate = (t) => new Promise((r) => setTimeout(r, Math.max(0, t - Date.now())));

// Phase 1 (ours): key presses on B's page, each timed until B sees the box change.
async function fase1(s) {
  await s.janela(false);
  await s.tela.evaluate(() => window.modo('calmo'));
  const fim = agora() + SEGUNDOS * 1000;
  // The key goes to A's window under the pointer: B clicks on the box first.
  const caixa = await s.tela.evaluate(([w, h]) => ({
    x: screenX + (outerWidth - innerWidth) + Math.min(w, innerWidth) - 30,
    y: screenY + (outerHeight - innerHeight) + Math.min(h, innerHeight) - 12,
  }), [CAIXA.largura, CAIXA.altura]);
  const v = s.b.pagina.locator('.sessao-video');
  const r = await v.boundingBox();
  const escala = Math.min(r.width / s.largura, r.height / s.altura);
  const x0 = r.x + (r.width - s.largura * escala) / 2;
  const y0 = r.y + (r.height - s.altura * escala) / 2;
  await s.b.pagina.mouse.click(x0 + caixa.x * escala, y0 + caixa.y * escala);
  let estado = await s.tela.evaluate(() => window.caixaAtual());
  const lat = [];
  let falhas = 0;
  while (agora() < fim - 1000) {
    const proxima = agora() + 1000;
    estado ^= 1;
    const espera = s.b.pagina.evaluate(([x, y, c]) => window.esperarCor(x, y, c, 3000),
      [caixa.x / s.largura, caixa.y / s.altura, rgb(KEY_CORES[estado])]);
    const t0 = agora();
    await s.b.pagina.keyboard.press('x');
    const t = await espera;
    if (t) lat.push(t - t0);
    else {
      falhas += 1;
      // Unseen: the box's colour is the page's to say.
      estado = await s.tela.evaluate(() => window.caixaAtual());
    }
    await ate(proxima);
  }
  await ate(fim);
  return { teclaMs: mediana(lat), teclas: lat.length, teclasPerdidas: falhas };
}

// Phase 3: colour changes, timed from the change to B's first frame showing it.
async function fase3(mudar, paginaB) {
  const fim = agora() + SEGUNDOS * 1000;
  const lat = [];
  const chegada = [];
  let falhas = 0;
  const inicio = agora();
  for (let i = 0; agora() < fim - 1000; i++) {
    const proxima = agora() + 1000;
    const cor = CORES[i % CORES.length];
    const espera = paginaB.evaluate(([x, y, c]) => window.esperarCor(x, y, c, 5000), [...PONTO_COR, rgb(cor)]);
    const t0 = await mudar(cor);
    const t = await espera;
    if (t) {
      lat.push(t - t0);
      const r = await paginaB.evaluate(() => window.__mon.recepcao);
      if (r) chegada.push(r - t0);
    } else falhas += 1;
    await ate(proxima);
  }
  await ate(fim);
  return { vidroMs: mediana(lat), vidroChegadaMs: mediana(chegada), bufferMs: await atrasoDoBuffer(paginaB, inicio, fim), mudancas: lat.length, mudancasPerdidas: falhas };
}

// B's jitter buffer: the mean time a frame spent in it between two wall-clock instants (ms).
async function atrasoDoBuffer(pagina, inicio, fim) {
  const s = (await pagina.evaluate(() => window.__mon.amostras)).filter((a) => a.t >= inicio && a.t <= fim);
  if (s.length < 2) return null;
  const n = s[s.length - 1].saidasBuffer - s[0].saidasBuffer;
  return n > 0 ? Math.round((s[s.length - 1].atrasoBuffer - s[0].atrasoBuffer) * 1000 / n) : null;
}

async function faseRapida(mudarModo, paginaB, link) {
  await mudarModo();
  const inicio = agora();
  await ate(inicio + SEGUNDOS * 1000);
  const fim = agora();
  return { ...(await quadrosEntre(paginaB, inicio, fim)), ...trafego(link, inicio, fim) };
}

const linhas = [];
for (const nome of LINKS) {
  const enlace = ENLACES[nome];
  const s = await iniciarSessao({ programa, duble, emulador, enlace, registro: process.env.ONDIX_ENLACE_NIVEL ?? 'info', registroGst });
  await instalarMonitor(s.b.pagina, '.sessao-video');
  const ref = await iniciarReferencia({ navA: s.navA, navB: s.navB, largura: s.largura, altura: s.altura });
  await instalarMonitor(ref.recebe, '#v');
  for (const conteudo of CONTEUDOS) {
    const nosso = { ...(await fase1(s)) };
    Object.assign(nosso, await faseRapida(async () => {
      await s.janela(true);
      await s.tela.evaluate((m) => window.modo(m), conteudo);
    }, s.b.pagina, s.link));
    await s.janela(false);
    await s.tela.evaluate(() => window.modo('calmo'));
    Object.assign(nosso, await fase3(async (cor) => {
      execFileSync('xsetroot', ['-solid', cor], { env: { ...process.env, DISPLAY: s.telaA } });
      return agora();
    }, s.b.pagina));

    // The reference's calm phase: nothing to measure (no way back for keys), but it gives its
    // bandwidth estimate the same start as ours had.
    await ref.envia.evaluate(() => window.modo('calmo'));
    await ate(agora() + SEGUNDOS * 1000);
    const referencia = await faseRapida(() => ref.envia.evaluate((m) => window.modo(m), conteudo), ref.recebe, s.link);
    await ref.envia.evaluate(() => window.modo('calmo'));
    Object.assign(referencia, await fase3((cor) => ref.envia.evaluate((c) => window.cor(c), cor), ref.recebe));
    const linha = { enlace: nome, ...enlace, conteudo, nosso, referencia: { codec: ref.codec, ...referencia }, carga: loadavg().map((x) => +x.toFixed(1)) };
    console.log(JSON.stringify(linha));
    linhas.push(linha);
  }
  await ref.encerrar();
  if (process.env.ONDIX_ENLACE_REGISTRO) {
    for (const i of [s.a, s.b]) writeFileSync(`${process.env.ONDIX_ENLACE_REGISTRO}-${nome}-${i.perfil}.log`, i.log());
  }
  const total = await s.encerrar();
  console.log(JSON.stringify({ enlace: nome, totalDoEnlace: total }));
}

const f = (v) => (v == null ? '—' : v);
console.log('\n| enlace, conteúdo | nosso: fps, s sem quadro (maior parada) | Chromium: fps, s sem quadro (maior parada) '
  + '| nosso: oferecido / enlace Mbit/s (descartes) | Chromium: oferecido | vidro a vidro nosso / Chromium ms | tecla ms |');
console.log('|---|---|---|---|---|---|---|');
for (const l of linhas) {
  const n = l.nosso;
  const r = l.referencia;
  const taxa = l.taxaKbps ? l.taxaKbps / 1000 : '∞';
  console.log(`| ${l.enlace} ${l.conteudo} | ${f(n.fps)}, ${f(n.semQuadroS)} s (${f(n.maiorParadaMs)} ms) `
    + `| ${f(r.fps)}, ${f(r.semQuadroS)} s (${f(r.maiorParadaMs)} ms) | ${n.ofertadoMbps} / ${taxa} (${n.descartados}) `
    + `| ${r.ofertadoMbps} (${r.descartados}) | ${f(n.vidroMs)} / ${f(r.vidroMs)} | ${f(n.teclaMs)} |`);
}
process.exit(0);
