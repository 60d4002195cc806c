// A session across a home uplink: the link of enlace.sh at 40 ms one way, 5 Mbit/s from A to B
// with an 80 ms buffer and 0.5 % loss both ways. While A's whole screen changes (fresh noise 30
// times a second, the hardest content there is), B's picture must keep moving: frames keep being
// decoded, and no stretch without a new frame lasts long. How fast it moves is the benchmark's
// (bench/enlace); this only asks that it does not stop.
//
// Needs: root (enlace.sh makes the namespaces), ONDIX_VIEWER_BIN, ONDIX_DOUBLE_BIN,
// ONDIX_ENLACE_BIN, ONDIX_UI_DIR.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ENLACES, iniciarSessao, trafego } from './enlace.mjs';
import { instalarMonitor, quadrosEntre } from './medicao.mjs';

// The screen changes for this long; the picture may stand still for at most MAIOR_PARADA_MS at a
// time, and must show at least QUADROS_MINIMOS new frames in all. Noise over the whole screen
// hardly compresses: at this link's rate a full-size frame of it takes most of a second, so the
// bounds ask for a picture that moves, not for a frame rate.
const SEGUNDOS = 10;
const MAIOR_PARADA_MS = 3000;
const QUADROS_MINIMOS = 5;

test('com a tela mudando por inteiro num enlace de 5 Mbit/s com perda, a imagem de B continua andando', async () => {
  const s = await iniciarSessao({
    programa: process.env.ONDIX_VIEWER_BIN,
    duble: process.env.ONDIX_DOUBLE_BIN,
    emulador: process.env.ONDIX_ENLACE_BIN,
    enlace: ENLACES.P2,
  });
  let falhou = true;
  try {
    await instalarMonitor(s.b.pagina, '.sessao-video');
    await s.tela.evaluate(() => window.modo('ruido'));
    const inicio = Date.now();
    // The end of the measurement: the monitor's first sample past it.
    await s.b.pagina.waitForFunction((fim) => window.__mon.amostras.at(-1)?.t >= fim, inicio + SEGUNDOS * 1000,
      { timeout: (SEGUNDOS + 30) * 1000, polling: 100 });
    const fim = Date.now();
    const q = await quadrosEntre(s.b.pagina, inicio, fim);
    const t = trafego(s.link, inicio, fim);
    const medido = `quadros ${q?.quadros} (${q?.fps}/s), maior parada ${q?.maiorParadaMs} ms, ${q?.semQuadroS} s sem quadro novo; `
      + `oferecido ao enlace ${t.ofertadoMbps} Mbit/s em 5, ${t.descartados} descartes no buffer; `
      + `B: ${q?.nacksPorS} NACK/s, ${q?.pedidosChavePorS} pedidos de quadro-chave/s`;
    console.log(medido);
    assert.ok(q, 'sem amostras de B');
    assert.ok(q.quadros >= QUADROS_MINIMOS, `a imagem parou: ${medido}`);
    assert.ok(q.maiorParadaMs <= MAIOR_PARADA_MS, `a imagem parou por mais de ${MAIOR_PARADA_MS} ms: ${medido}`);
    falhou = false;
  } finally {
    if (falhou) {
      for (const i of [s.a, s.b]) console.log(`-- fim do registro de ${i.perfil}:\n${i.log().slice(-3000)}`);
    }
    await s.encerrar();
  }
});
