// Line icons drawn for this program: 24-unit view box, no fill, stroked in the current text
// colour, hidden from assistive technology.
import { hs } from './dom.js';

// Each icon is a list of SVG shapes: [tag, attributes].
const P = (d) => ['path', { d }];
const C = (cx, cy, r) => ['circle', { cx, cy, r }];
const R = (x, y, width, height, rx = 2) => ['rect', { x, y, width, height, rx }];

const base = {
  pararGravacao: [C(12, 12, 9), R(9, 9, 6, 6, 1)],
  copiar: [R(9, 9, 11, 11), P('M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1')],
  atualizar: [P('M20 11a8 8 0 0 0-14.6-4.5L3 9'), P('M3 4v5h5'), P('M4 13a8 8 0 0 0 14.6 4.5L21 15'), P('M21 20v-5h-5')],
  monitor: [R(2, 4, 20, 13), P('M8 21h8'), P('M12 17v4')],
  compartilhar: [C(18, 5, 3), C(6, 12, 3), C(18, 19, 3), P('M8.6 13.5l6.8 4'), P('M15.4 6.5l-6.8 4')],
  notebook: [R(4, 5, 16, 11), P('M2 19h20')],
  cadeado: [R(4, 11, 16, 10), P('M8 11V7a4 4 0 0 1 8 0v4')],
  olho: [P('M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z'), C(12, 12, 3)],
  olhoFechado: [P('M10.6 5.1A10 10 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-2.2 3.2'), P('M6.6 6.6A17 17 0 0 0 2 12s3.5 7 10 7a9.7 9.7 0 0 0 5.4-1.6'), P('M9.9 9.9a3 3 0 0 0 4.2 4.2'), P('M2 2l20 20')],
  check: [P('M20 6L9 17l-5-5')],
  x: [P('M18 6L6 18'), P('M6 6l12 12')],
  minimizar: [P('M5 12h14')],
  carregando: [P('M21 12a9 9 0 1 1-6.2-8.6')],
  wifi: [P('M2 8.8a15 15 0 0 1 20 0'), P('M5 12.5a10 10 0 0 1 14 0'), P('M8.5 16a5 5 0 0 1 7 0'), P('M12 20h.01')],
  wifiOff: [P('M2 2l20 20'), P('M8.5 16a5 5 0 0 1 7 0'), P('M5 12.5a10 10 0 0 1 5-2.7'), P('M16.7 10.3a10 10 0 0 1 2.3 2.2'), P('M2 8.8a15 15 0 0 1 4.2-2.7'), P('M10.7 5.1A15 15 0 0 1 22 8.8'), P('M12 20h.01')],
  alerta: [C(12, 12, 9), P('M12 8v4'), P('M12 16h.01')],
  atencao: [P('M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z'), P('M12 9v4'), P('M12 17h.01')],
  escudo: [P('M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z')],
  relogio: [C(12, 12, 9), P('M12 7v5l3 2')],
  qualidade: [P('M4 20V14'), P('M10 20V9'), P('M16 20V4'), P('M22 20H2')],
  enviar: [P('M22 2L11 13'), P('M22 2l-7 20-4-9-9-4 20-7z')],
  pasta: [P('M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z')],
  teclado: [R(2, 6, 20, 12), P('M6 10h.01M10 10h.01M14 10h.01M18 10h.01M8 14h8')],
  desligar: [P('M12 2v10'), P('M18.4 6.6a9 9 0 1 1-12.8 0')],
  chevronCima: [P('M18 15l-6-6-6 6')],
  chevronBaixo: [P('M6 9l6 6 6-6')],
  seta: [P('M5 12h14'), P('M13 6l6 6-6 6')],
  raio: [P('M13 2L4 14h7l-1 8 9-12h-7l1-8z')],
  servidor: [R(3, 3, 18, 7), R(3, 14, 18, 7), P('M7 6.5h.01M7 17.5h.01')],
  proibido: [C(12, 12, 9), P('M5.6 5.6l12.8 12.8')],
  info: [C(12, 12, 9), P('M12 16v-5'), P('M12 8h.01')],
  engrenagem: [P('M12 4.4L14 2.2l1.8.6.4 2.9 1.2.9 2.9-.2.9 1.8-1.7 2.3.1 1.5 2.2 2-.6 1.8-2.9.4-.9 1.2.2 2.9-1.8.9-2.3-1.7-1.5.1-2 2.2-1.8-.6-.4-2.9-1.2-.9-2.9.2-.9-1.8 1.7-2.3-.1-1.5-2.2-2 .6-1.8 2.9-.4.9-1.2-.2-2.9 1.8-.9 2.3 1.7z'), C(12, 12, 3)],
  lista: [P('M8 6h13M8 12h13M8 18h13'), P('M3 6h.01M3 12h.01M3 18h.01')],
  download: [P('M12 3v12'), P('M7 10l5 5 5-5'), P('M4 21h16')],
  setaVoltar: [P('M19 12H5'), P('M11 6l-6 6 6 6')],
  setaSaida: [P('M7 17L17 7'), P('M8 7h9v9')],
  setaEntrada: [P('M17 7L7 17'), P('M16 17H7V8')],
};

const arquivos = {
  arquivo: [P('M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z'), P('M14 3v6h6')],
  documento: [P('M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z'), P('M14 3v6h6'), P('M8 13h8M8 17h5')],
  voltar: [P('M15 18l-6-6 6-6')],
  subir: [P('M9 14l-5-5 5-5'), P('M4 9h11a5 5 0 0 1 5 5v6')],
  setaCima: [P('M12 19V5'), P('M6 11l6-6 6 6')],
  setaBaixo: [P('M12 5v14'), P('M18 13l-6 6-6-6')],
  setaEsquerda: [P('M19 12H5'), P('M11 18l-6-6 6-6')],
  setaDireita: [P('M5 12h14'), P('M13 6l6 6-6 6')],
  casa: [P('M3 11l9-8 9 8'), P('M5 9.5V21h14V9.5'), P('M10 21v-6h4v6')],
  disco: [R(3, 13, 18, 7), P('M3 13l3-8h12l3 8'), P('M7 16.5h.01')],
  baixar: [P('M12 3v12'), P('M7 10l5 5 5-5'), P('M4 21h16')],
  pausa: [R(6, 4, 4, 16, 1), R(14, 4, 4, 16, 1)],
  pastaAberta: [P('M3 19V6a2 2 0 0 1 2-2h4l2 2h7a2 2 0 0 1 2 2v2'), P('M3 19l3-8h16l-3 8z')],
  transferencias: [P('M7 4v16'), P('M3 8l4-4 4 4'), P('M17 20V4'), P('M13 16l4 4 4-4')],
};

const conta = {
  usuario: [C(12, 8, 4), P('M4 21a8 8 0 0 1 16 0')],
  sair: [P('M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4'), P('M16 17l5-5-5-5'), P('M21 12H9')],
  vincular: [P('M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7'), P('M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7')],
  desvincular: [P('M18.8 13.2l1.7-1.7a5 5 0 0 0-7-7l-1.7 1.7'), P('M5.2 10.8l-1.7 1.7a5 5 0 0 0 7 7l1.7-1.7'), P('M8 2v3M2 8h3M16 22v-3M22 16h-3')],
  historico: [P('M3 12a9 9 0 1 0 3-6.7L3 8'), P('M3 3v5h5'), P('M12 7v5l4 2')],
  chevronEsquerda: [P('M15 18l-6-6 6-6')],
  chevronDireita: [P('M9 18l6-6-6-6')],
  setaEsquerda: [P('M19 12H5'), P('M11 18l-6-6 6-6')],
  chave: [C(7.5, 15.5, 4.5), P('M10.7 12.3L21 2'), P('M16 7l3 3'), P('M19 4l2 2')],
  celular: [R(6, 2, 12, 20), P('M11 18h2')],
  escudoOk: [P('M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z'), P('M8.5 12l2.5 2.5 4.5-5')],
  email: [R(2, 4, 20, 16), P('M22 6l-10 7L2 6')],
  circuloOk: [C(12, 12, 9), P('M8 12l3 3 5-6')],
  circuloX: [C(12, 12, 9), P('M15 9l-6 6'), P('M9 9l6 6')],
  agenda: [R(5, 2, 15, 20), P('M9 2v20'), P('M2 7h3M2 12h3M2 17h3')],
  busca: [C(11, 11, 7), P('M21 21l-5-5')],
  mais: [P('M12 5v14'), P('M5 12h14')],
  maisOpcoes: [P('M5 12h.01M12 12h.01M19 12h.01')],
  menos: [P('M5 12h14')],
  imagem: [R(3, 3, 18, 18), C(8.5, 8.5, 1.5), P('M21 15l-5-5L5 21')],
  lapis: [P('M17 3l4 4L8 20H4v-4z'), P('M14 6l4 4')],
  lixeira: [P('M3 6h18'), P('M8 6V4h8v2'), P('M19 6l-1 14H6L5 6'), P('M10 11v6M14 11v6')],
  salvarAgenda: [R(5, 2, 15, 20), P('M9 2v20'), P('M14.5 9v6M11.5 12h6')],
};

// A name of the file-manager or account set takes precedence over the base set.
const icones = { ...base, ...arquivos, ...conta };

// An icon element: `nome` from the sets, `tamanho` 14/16/18/20/24, `girando` for the spinner.
export function icone(nome, { tamanho = 16, girando = false, classe } = {}) {
  const formas = icones[nome];
  if (!formas) throw new Error(`ícone desconhecido: ${nome}`);
  return hs(
    'svg',
    {
      class: ['ic', `ic-${tamanho}`, girando && 'girando', classe].filter(Boolean).join(' '),
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': '2',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    formas.map(([tag, a]) => hs(tag, a)),
  );
}

export const nomesIcones = Object.keys(icones);
