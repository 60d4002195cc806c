// The host's cursor in the viewer's page, on the demonstration backend: a sound shape becomes the
// picture's CSS cursor; a shape that is not a PNG, or whose header disagrees with its announced
// size, is never used; a position naming a refused shape leaves the default cursor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suiteDeTelas } from '../interface/comum.mjs';

const suite = suiteDeTelas();

test('formas do cursor vindas do parceiro: a boa vira o cursor da imagem, as ruins nunca', async (t) => {
  const pagina = await suite.pagina(t, { tamanho: { width: 1100, height: 720 } });
  await pagina.goto(suite.url('index.html?rapido=1'));
  await pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  await pagina.fill('#parceiro-id', '123456789');
  await pagina.click('.form-conectar button[type=submit]');
  await pagina.waitForFunction(() => document.querySelector('.sessao-video')?.videoWidth > 0);
  const caixa = await pagina.locator('.sessao-video').boundingBox();
  await pagina.mouse.move(caixa.x + caixa.width / 2, caixa.y + caixa.height / 2);

  const cursor = () => pagina.evaluate(() => document.querySelector('.sessao-video').style.cursor);
  const enviar = (m) => pagina.evaluate((t) => window.oxMock.controlHost(t), JSON.stringify(m));
  const png = (l, a) => pagina.evaluate(([w, h]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    c.getContext('2d').fillRect(0, 0, w, h);
    return c.toDataURL('image/png').split(',')[1];
  }, [l, a]);
  const pos = (shape) => enviar({ type: 'cursor.pos', x: 0.5, y: 0.5, shape, visible: true });

  await enviar({ type: 'cursor.shape', id: 5, width: 3, height: 1, hot_x: 0, hot_y: 0, png: 'YWJj' });
  await pos(5);
  await enviar({ type: 'cursor.shape', id: 6, width: 16, height: 16, hot_x: 0, hot_y: 0, png: await png(200, 200) });
  await pos(6);
  await enviar({ type: 'cursor.shape', id: 7, width: 16, height: 16, hot_x: 3, hot_y: 4, png: await png(16, 16) });
  await pos(0);
  await pagina.waitForFunction(() => document.querySelector('.sessao-video').style.cursor === 'none');
  await pos(5);
  await pagina.waitForFunction(() => document.querySelector('.sessao-video').style.cursor === '');
  await pos(6);
  await pos(7);
  await pagina.waitForFunction(() => document.querySelector('.sessao-video').style.cursor.startsWith('url("data:image/png'));
  assert.match(await cursor(), / \d+ \d+, default$/);
  await pos(6);
  await pagina.waitForFunction(() => document.querySelector('.sessao-video').style.cursor === '');
  assert.equal(await pagina.locator('.tela-sessao').count(), 1);
});
