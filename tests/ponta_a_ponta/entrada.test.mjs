// The viewer's input mapping and the checks of the host's cursor shapes, as plain functions:
// HID usages, button names, letterbox geometry, the pointer packet, wheel sums, and which cursor
// shapes are refused before any of them reaches an image.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { deflateSync } from 'node:zlib';

const ui = process.env.ONDIX_UI_DIR;
const entrada = await import(pathToFileURL(join(ui, 'src/viewer/entrada.js')));
globalThis.document ??= { createElement: () => ({}) };
const cursor = await import(pathToFileURL(join(ui, 'src/viewer/cursor.js')));

test('códigos de tecla para usos HID', () => {
  const casos = [
    ['KeyA', 4], ['KeyZ', 29], ['Digit1', 30], ['Digit0', 39], ['Enter', 40], ['Escape', 41],
    ['Backspace', 42], ['Tab', 43], ['Space', 44], ['CapsLock', 57], ['F1', 58], ['F12', 69],
    ['PrintScreen', 70], ['NumpadEnter', 88], ['Numpad1', 89], ['Numpad0', 98], ['NumpadDecimal', 99],
    ['IntlBackslash', 100], ['NumpadEqual', 103], ['F13', 104], ['F24', 115], ['Help', 117],
    ['Undo', 122], ['Find', 126], ['AudioVolumeMute', 127], ['VolumeDown', 129], ['NumpadComma', 133],
    ['IntlRo', 135], ['NonConvert', 139], ['Lang1', 144], ['Lang2', 145], ['ControlLeft', 224],
    ['ShiftLeft', 225], ['AltLeft', 226], ['MetaLeft', 227], ['ControlRight', 228], ['MetaRight', 231],
    ['OSLeft', 227], ['OSRight', 231], ['ArrowUp', 82], ['Slash', 56],
  ];
  for (const [codigo, uso] of casos) assert.equal(entrada.usoHid(codigo), uso, codigo);
  for (const codigo of ['toString', 'constructor', '__proto__', 'Fn', 'Unidentified', '', undefined]) {
    assert.equal(entrada.usoHid(codigo), null, String(codigo));
  }
  assert.ok(Object.isFrozen(entrada.usoHidDoCodigo));
  assert.deepEqual([0, 1, 2, 3, 4].map(entrada.nomeBotao), ['left', 'middle', 'right', null, null]);
});

test('geometria da imagem com barras e pacote do ponteiro', () => {
  assert.equal(entrada.areaDaImagem(0, 100, 10, 10), null);
  const r = entrada.areaDaImagem(200, 100, 100, 100);
  assert.deepEqual(r, { x: 50, y: 0, largura: 100, altura: 100 });
  assert.deepEqual(entrada.fracaoNaImagem({ x: 20, y: 50 }, r), { x: 0, y: 0.5, dentro: false });
  assert.deepEqual(entrada.fracaoNaImagem({ x: 49.6, y: 100.4 }, r), { x: 0, y: 1, dentro: true });
  assert.deepEqual(entrada.fracaoNaImagem({ x: 125, y: 25 }, r), { x: 0.75, y: 0.25, dentro: true });
  const bytes = (p) => [...p];
  assert.deepEqual(bytes(entrada.pacotePonteiro(0.5, 1, 1)), [0x00, 0x80, 0xff, 0xff, 1, 0, 0, 0]);
  assert.deepEqual(bytes(entrada.pacotePonteiro(NaN, -3, 0x1_0000_0002)), [0, 0, 0, 0, 2, 0, 0, 0]);
  assert.deepEqual(bytes(entrada.pacotePonteiro(2, 0, 0xffffffff)), [0xff, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff]);
});

test('somas da roda', () => {
  const r = new entrada.WheelAccumulator();
  assert.deepEqual(r.somar(0, 50, 0, false), { dx: 0, dy: -60 });
  assert.deepEqual(r.somar(0, 1, 1, false), { dx: 0, dy: -40 });
  assert.deepEqual(r.somar(0, -1, 2, false), { dx: 0, dy: 120 });
  assert.deepEqual(r.somar(100, 0, 0, true), { dx: 0, dy: -120 });
  assert.deepEqual(r.somar(100, 0, 0, false), { dx: 120, dy: 0 });
  assert.deepEqual(r.somar(NaN, Infinity, 0, false), { dx: 0, dy: 0 });
  assert.deepEqual(r.somar(0, 0.4, 0, false), { dx: 0, dy: 0 });
  assert.deepEqual(r.somar(0, 0.4, 0, false), { dx: 0, dy: 0 });
  assert.deepEqual(r.somar(0, 0.4, 0, false), { dx: 0, dy: -1 });
  assert.ok(Math.abs(r.restoY + 0.44) < 1e-9);
  r.zerar();
  assert.deepEqual([r.restoX, r.restoY], [0, 0]);
  assert.ok(Object.is(r.somar(0, -0.5, 0, false).dy, 0));
});

// A real PNG of the given size (RGBA, all transparent), as Base64.
function png(largura, altura) {
  const crcTabela = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTabela[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const pedaco = (tipo, dados) => {
    const t = Buffer.concat([Buffer.from(tipo, 'latin1'), dados]);
    const n = Buffer.alloc(4); n.writeUInt32BE(dados.length);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(t));
    return Buffer.concat([n, t, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(largura, 0); ihdr.writeUInt32BE(altura, 4);
  ihdr[8] = 8; ihdr[9] = 6;
  const linhas = Buffer.alloc((largura * 4 + 1) * altura);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pedaco('IHDR', ihdr),
    pedaco('IDAT', deflateSync(linhas)), pedaco('IEND', Buffer.alloc(0))]).toString('base64');
}
export { png };

test('formas do cursor recusadas antes do uso', () => {
  const boa = { id: 7, width: 32, height: 24, hot_x: 31, hot_y: 0, png: png(32, 24) };
  assert.equal(cursor.motivoRecusaForma(boa), null);
  const casos = [
    [{ id: 0 }, 'id'], [{ id: 1.5 }, 'id'],
    [{ width: 129, png: png(129, 24) }, 'tamanho'], [{ width: 0 }, 'tamanho'],
    [{ png: png(1000, 1000) }, 'tamanho'], [{ png: png(32, 25) }, 'tamanho'],
    [{ hot_x: 32 }, 'ponto'], [{ hot_y: -1 }, 'ponto'],
    [{ png: 'YWJj' }, 'png'], [{ png: '' }, 'png'], [{ png: 'não é base64' }, 'base64'],
    [{ png: `${boa.png}A` }, 'base64'], [{ png: 'A'.repeat(60000) }, 'base64'],
    [{ png: Buffer.concat([Buffer.from(boa.png, 'base64'), Buffer.alloc(41000)]).toString('base64') }, 'base64'],
    [{ png: Buffer.concat([Buffer.from(boa.png, 'base64'), Buffer.alloc(40961 - Buffer.from(boa.png, 'base64').length)]).toString('base64') }, 'png'],
    [{ png: Buffer.from('GIF89a' + '\0'.repeat(30)).toString('base64') }, 'png'],
  ];
  for (const [mudanca, motivo] of casos) {
    assert.equal(cursor.motivoRecusaForma({ ...boa, ...mudanca }), motivo, JSON.stringify(mudanca).slice(0, 80));
  }
});

test('leitura das mensagens de cursor e escala', () => {
  assert.equal(cursor.lerMensagemCursor('{"type":"display.select","id":1}'), null);
  assert.equal(cursor.lerMensagemCursor('{"type":"cursor.pos","x":0.5,"y":0.5,"shape":3}'), null);
  assert.equal(cursor.lerMensagemCursor('{"type":"cursor.pos","x":"0","y":0.5,"shape":3,"visible":true}'), null);
  assert.equal(cursor.lerMensagemCursor('{"type":"cursor.pos",'), null);
  assert.deepEqual(cursor.lerMensagemCursor('{"type":"cursor.pos","x":0.5,"y":1,"shape":3,"visible":false,"z":1}'),
    { type: 'cursor.pos', x: 0.5, y: 1, shape: 3, visible: false });
  assert.equal(cursor.lerMensagemCursor('{"type":"cursor.shape","id":1,"width":1,"height":1,"hot_x":0,"hot_y":0,"png":5}'), null);
  assert.equal(cursor.escalaCursor(32, 32, 0.5), 0.5);
  assert.equal(cursor.escalaCursor(64, 64, 3), 2);
  assert.equal(cursor.escalaCursor(64, 64, 0), 1);
});
