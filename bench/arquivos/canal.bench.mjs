// The host's bare "file" channel into a Chromium page against the anchor, Chromium's own channel
// between two pages of the same browser, side by side in one run on loopback:
//
//   node bench/arquivos/canal.bench.mjs <host_channel_sender> [bytes,...=1048576,16777216,268435456,1073741824] [rounds=2]
//
// For each size, each round runs the anchor and the host in turn (the order alternates between
// rounds, as the machine's load drifts), and the figures are the medians of the rounds. The
// largest size also probes "control" every 20 ms while the file moves (and 20 times before, on
// the idle channel): p50/p95/max of the round trip of {"type":"fs.roots"} and of the ICE
// candidate pair's round trip as Chromium reports it. Every figure carries the load average of
// the minute it ended in.
//
// Environment: ONDIX_BENCH_CPUS_EMISSOR=<list> runs the sender under `taskset -c <list>`;
// ONDIX_BENCH_EMISSOR_ANTES=<another host_channel_sender> measures that build too ("hostAntes"),
// in the same rounds, for a before/after comparison.
// Payload figures only: Mbit/s = payload bytes x 8 / seconds / 1e6. Use a Release build.
import { abrirNavegador } from '../../tests/interface/comum.mjs';
import { encerrarProgramas, pidDoNavegador } from '../../tests/interface/programas.mjs';
import { carga, medirAncora, medirHost } from './canais.mjs';

const [emissor, tamanhosArg, rodadasArg] = process.argv.slice(2);
if (!emissor) {
  console.error('uso: canal.bench.mjs <host_channel_sender> [bytes,...] [rodadas]');
  process.exit(2);
}
const TAMANHOS = (tamanhosArg ?? '1048576,16777216,268435456,1073741824').split(',').map(Number);
const RODADAS = Number(rodadasArg ?? 2);
const antes = process.env.ONDIX_BENCH_EMISSOR_ANTES;
const variantes = ['ancora', 'host', ...(antes ? ['hostAntes'] : [])];
const prefixo = process.env.ONDIX_BENCH_CPUS_EMISSOR ? ['taskset', '-c', process.env.ONDIX_BENCH_CPUS_EMISSOR] : [];

const mediana = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const marca = `--ondix-bench-canal=${process.pid}`;
const navegador = await abrirNavegador(['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows', marca]);
const pidNavegador = pidDoNavegador(marca);
const resultado = { cargaInicio: carga(), tamanhos: [] };
try {
  const maior = Math.max(...TAMANHOS);
  for (const bytes of TAMANHOS) {
    const sondas = bytes === maior ? 20 : 0;
    const medidas = Object.fromEntries(variantes.map((v) => [v, []]));
    for (let r = 0; r < RODADAS; r++) {
      // The order turns each round, as the machine's load drifts.
      const ordem = variantes.map((_, i) => variantes[(i + r) % variantes.length]);
      for (const qual of ordem) {
        const m = qual === 'ancora'
          ? await medirAncora(navegador, bytes, { sondas, pidNavegador })
          : await medirHost(navegador, qual === 'host' ? emissor : antes, bytes, { sondas, prefixo, pidNavegador });
        medidas[qual].push(m);
        console.error(JSON.stringify({ bytes, rodada: r, [qual]: m }));
      }
    }
    const ms = Object.fromEntries(variantes.map((v) => [v, mediana(medidas[v].map((m) => m.ms))]));
    resultado.tamanhos.push({
      bytes,
      ms,
      // Rate as a share of the anchor's.
      sobreAncora: Object.fromEntries(variantes.map((v) => [v, +(ms.ancora / ms[v]).toFixed(3)])),
      ...medidas,
    });
  }
} finally {
  await navegador.close();
  await encerrarProgramas([]);
}
resultado.cargaFim = carga();
console.log(JSON.stringify(resultado, null, 1));
process.exit(0);
