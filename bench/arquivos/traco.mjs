// Puts together the two halves of a packet-timing trace of canal.bench.mjs (ONDIX_BENCH_TRACO, see
// canais.mjs and host_channel_sender.cpp) and says where a "control" round trip and a file block
// spend their time while the file moves, in ms per stage (p50/p95/max):
//
//   node bench/arquivos/traco.mjs <trace file>        (reads <trace file>.pagina.json beside it)
//
// A probe's stages, in order: the page's send → the request's packet out of nicesrc (page → host)
// → into sctpdec → out of sctpdec → this program's event loop takes it → the reply handed to the channel →
// the reply into sctpenc (the channel's appsrc) → usrsctp took it → its packet leaves sctpenc
// (usrsctp's queue and sctpenc's packet queue) → dtlsenc's queue and the UDP send done → the
// page's message event (the network, Chromium's receive side and the page's event loop). A block's:
// handed to the channel → into sctpenc → its first chunk leaves sctpenc → its last chunk's UDP
// send → the page's message event. Probes and replies pair up in order (the sender answers each one).
import { readFileSync } from 'node:fs';
import { percentis } from './canais.mjs';

const arquivo = process.argv[2];
if (!arquivo) {
  console.error('uso: traco.mjs <arquivo do traço>');
  process.exit(2);
}
const pagina = JSON.parse(readFileSync(`${arquivo}.pagina.json`, 'utf8'));
const linhas = readFileSync(arquivo, 'utf8').split('\n').filter(Boolean).map((l) => l.split(' '));

const ev = (nome) => linhas.filter((l) => l[1] === nome);
// Lines with a packet number and a TSN (enc-out, dec-in): a chunk sent again counts once.
const unicosPorTsn = (ls) => {
  const vistos = new Set();
  return ls.filter((l) => !vistos.has(l[3]) && vistos.add(l[3]));
};
const t = (l) => Number(l[0]);

const rx = ev('app-ctl-rx').map(t);
const tx = ev('app-ctl-tx').map(t);
const pedidosChegam = unicosPorTsn(ev('dec-in')).map((l) => Number(l[7]));
const pedidosEntram = unicosPorTsn(ev('dec-in')).map(t);
const pedidosSaem = ev('dec-out').filter((l) => Number(l[3]) === '{"type":"fs.roots"}'.length).map(t);
// The control stream's pad is the one the first reply goes into.
const primeira = linhas.find((l) => l[1] === 'enc-in' && l.length === 4 && t(l) >= (rx[0] ?? Infinity));
const padControl = primeira?.[2];
const respostasEntram = ev('enc-in').filter((l) => l[2] === padControl && t(l) >= rx[0]).map(t);
const respostasAceitas = ev('enc-in-post').filter((l) => l[2] === padControl).map(t).filter((x) => x >= rx[0]);
const respostasSaem = unicosPorTsn(ev('enc-out').filter((l) => l[5] === '51'));
// When each traced packet's UDP send was done, by its number.
const udp = new Map(ev('udp-out').map((l) => [Number(l[2]), t(l)]));
const respostasEnviadas = respostasSaem.map((l) => udp.get(Number(l[2])));

// Probe k in the page's order is the k-th of every host-side list.
const estagiosSonda = {
  'página → nicesrc': [], 'nicesrc → sctpdec (DTLS)': [], 'sctpdec': [], 'até o laço do programa': [], 'o programa responde': [],
  'appsrc do canal': [], 'usrsctp aceita': [], 'fila do usrsctp e do sctpenc': [], 'fila do dtlsenc e envio UDP': [],
  'UDP → evento da página': [], 'total': [],
};
const ida = [];
pagina.sondas.forEach(([envio, parado], k) => {
  const marcos = [envio, pedidosChegam[k], pedidosEntram[k], pedidosSaem[k], rx[k], tx[k], respostasEntram[k], respostasAceitas[k],
    respostasSaem[k] && t(respostasSaem[k]), respostasEnviadas[k], pagina.respostas[k]];
  if (parado || marcos.some((m) => m === undefined)) return;
  const nomes = Object.keys(estagiosSonda);
  for (let i = 0; i + 1 < marcos.length; i++) estagiosSonda[nomes[i]].push((marcos[i + 1] - marcos[i]) / 1000);
  estagiosSonda.total.push((marcos[marcos.length - 1] - marcos[0]) / 1000);
  ida.push(k);
});

// Blocks: the chunks of the file stream that begin a message carry its number.
const blocos = new Map();
const entra = (i) => blocos.get(i) ?? blocos.set(i, {}).get(i);
for (const l of ev('app-blk')) entra(Number(l[2])).app = t(l);
for (const l of ev('enc-in')) if (l.length === 5) entra(Number(l[4])).enc = t(l);
const fimPorTsn = [];
const inicioPorTsn = [];
for (const l of unicosPorTsn(ev('enc-out'))) {
  if (l[5] === '51') continue;
  const flags = Number(l[6]);
  if (flags & 2 && l.length === 8) inicioPorTsn.push([Number(l[3]), Number(l[7]), t(l)]);
  if (flags & 1) fimPorTsn.push([Number(l[3]), udp.get(Number(l[2]))]);
}
fimPorTsn.sort((a, c) => a[0] - c[0]);
let f = 0;
for (const [tsn, i, quando] of inicioPorTsn.sort((a, b) => a[0] - b[0])) {
  const b = entra(i);
  b.primeiro = quando;
  while (f < fimPorTsn.length && fimPorTsn[f][0] < tsn) f++;
  if (f < fimPorTsn.length) b.ultimo = fimPorTsn[f][1];
}
for (const [i, quando] of pagina.blocos) if (blocos.has(i)) blocos.get(i).pagina = quando;
const estagiosBloco = { 'appsrc do canal': [], 'usrsctp até o 1º pedaço sair': [], 'do 1º pedaço ao envio UDP do último': [], 'UDP → evento da página': [], total: [] };
for (const b of blocos.values()) {
  if ([b.app, b.enc, b.primeiro, b.ultimo, b.pagina].some((m) => m === undefined)) continue;
  estagiosBloco['appsrc do canal'].push((b.enc - b.app) / 1000);
  estagiosBloco['usrsctp até o 1º pedaço sair'].push((b.primeiro - b.enc) / 1000);
  estagiosBloco['do 1º pedaço ao envio UDP do último'].push((b.ultimo - b.primeiro) / 1000);
  estagiosBloco['UDP → evento da página'].push((b.pagina - b.ultimo) / 1000);
  estagiosBloco.total.push((b.pagina - b.app) / 1000);
}

// What stood in front of each reply when it went into sctpenc: blocks handed to usrsctp whose last
// chunk had not left yet, and blocks whose last chunk had left but that the page had not had yet.
const lista = [...blocos.values()].filter((b) => b.enc !== undefined && b.ultimo !== undefined && b.pagina !== undefined);
const naFrente = { 'entre o sctpenc e o envio UDP (KiB)': [], 'depois do envio UDP, antes da página (KiB)': [] };
for (const k of ida) {
  const e = respostasEntram[k];
  naFrente['entre o sctpenc e o envio UDP (KiB)'].push(lista.filter((b) => b.enc <= e && b.ultimo > e).length * 16);
  naFrente['depois do envio UDP, antes da página (KiB)'].push(lista.filter((b) => b.ultimo <= e && b.pagina > e).length * 16);
}

const resumo = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, percentis(v)]));
console.log(JSON.stringify({
  sondas: ida.length,
  sonda: resumo(estagiosSonda),
  bloco: resumo(estagiosBloco),
  naFrenteDaResposta: resumo(naFrente),
  atrasoDoTimerDaPaginaMs: percentis(pagina.atrasos),
}, null, 1));
