// The session toolbar's recording button on the demonstration backend, in Chromium: the page's
// MediaRecorder really records the demonstration picture and its chunks go to the demonstration
// recording backend. Idle, recording and stopping states, the host told on start and stop, every
// notice (no sound, start refused, stopped by a failure, nothing recorded, saved with "Abrir
// pasta"), and the end of the session during a recording. Screenshots go to
// interface-capturas/gravacao-*.png.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { capturar, suiteDeTelas } = await import(
  pathToFileURL(join(process.env.ONDIX_UI_DIR, '..', 'tests', 'interface', 'comum.mjs')).href
);

// The demonstration partner 123 456 789, called at 12h00 in São Paulo (the pinned clock).
const ARQUIVO = 'Sessão 123 456 789 - 2026-03-10 12h00.mp4';
const suite = suiteDeTelas();

// A demonstration session with its picture playing, and the page's record of what it sent on
// the data channels and when the peer connection closed.
async function sessao(t) {
  const pagina = await suite.pagina(t, { tamanho: { width: 1280, height: 760 } });
  await pagina.addInitScript(() => {
    window.linhaDoTempo = [];
    const enviar = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (d) {
      if (this.label === 'control' && typeof d === 'string' && d.includes('session.recording')) window.linhaDoTempo.push(d);
      return enviar.call(this, d);
    };
    const fechar = RTCPeerConnection.prototype.close;
    RTCPeerConnection.prototype.close = function () {
      window.linhaDoTempo.push('close');
      return fechar.call(this);
    };
  });
  await pagina.goto(suite.url('index.html?rapido=1'));
  await pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
  await pagina.fill('#parceiro-id', '123456789');
  await pagina.click('.form-conectar button[type=submit]');
  await pagina.locator('.tela-sessao').waitFor();
  await pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0 && window.oxGravacao);
  return pagina;
}

const botao = (pagina) => pagina.locator('.sessao-gravar');
const estado = (pagina) => pagina.evaluate(() => window.oxGravacao.estado());
const avisos = (pagina) => pagina.evaluate(() => [...document.querySelectorAll('.toast')].map((e) => [
  e.classList[1].replace('toast-', ''), e.querySelector('.toast-titulo').textContent, e.querySelector('.toast-texto')?.textContent ?? null]));
const fecharAvisos = (pagina) => pagina.evaluate(() => document.querySelectorAll('.toast').forEach((e) => e.remove()));
const recebidosPeloHost = (pagina) => pagina.evaluate(() => window.oxMock.controlVisto()
  .map((x) => JSON.parse(x)).filter((m) => m.type === 'session.recording').map((m) => m.active));

// Holds the next notice on screen as a person does who reads it (the focus in it) until it is
// closed: its six seconds would otherwise run out during the checks before its button is pressed,
// on a loaded machine.
const segurarProximoAviso = (pagina) => pagina.evaluate(() => {
  new MutationObserver((_, observador) => {
    const aviso = document.querySelector('.toast');
    if (!aviso) return;
    observador.disconnect();
    aviso.dispatchEvent(new FocusEvent('focusin'));
  }).observe(document.body, { childList: true, subtree: true });
});

async function gravar(pagina) {
  await botao(pagina).click();
  await pagina.locator('.sessao-gravar.gravando').waitFor();
}

// Waits until the demonstration backend holds `n` chunks of the running recording.
const blocos = (pagina, n) => pagina.waitForFunction((x) => (window.oxGravacao.estado().ativa?.blocos ?? 0) >= x, n);

// Waits until `n` notices show. A notice that follows a stop comes after the recorder's last chunk
// and the backend's finish, which on a loaded machine take longer than the page's usual wait.
async function esperarAvisos(pagina, n) {
  await pagina.waitForFunction((x) => document.querySelectorAll('.toast').length >= x, n, { timeout: 60000 });
  return avisos(pagina);
}

describe('gravação da sessão', () => {
  test('botão: parado, gravando com o tempo, parando; o host sabe; sem microfone avisa; salva e abre a pasta', async (t) => {
    const pagina = await sessao(t);
    const b = botao(pagina);
    await pagina.waitForFunction(() => !document.querySelector('.sessao-gravar').disabled);
    assert.deepEqual(await b.evaluate((e) => [e.getAttribute('aria-label'), e.title, e.getAttribute('aria-pressed'),
      !!e.querySelector('.sessao-gravar-bolinha')]), ['Gravar sessão',
      'Gravar a tela remota e o seu microfone em Vídeos › Ondix Viewer. O outro computador é avisado.', 'false', true]);
    // In the toolbar between the file buttons and the quality menu.
    assert.deepEqual(await pagina.evaluate(() => {
      const filhos = [...document.querySelector('.sessao-barra').children];
      const i = filhos.indexOf(document.querySelector('.sessao-gravar'));
      return [filhos[i - 1].classList.contains('sessao-arquivos-botao'), filhos[i + 1].classList.contains('sessao-qualidade-wrap')];
    }), [true, true]);
    await capturar(pagina, 'gravacao-parado');

    // This browser has no microphone: the recording runs without sound and says so.
    await gravar(pagina);
    assert.equal(await b.getAttribute('aria-pressed'), 'true');
    assert.equal(await pagina.locator('.tela-sessao > .visualmente-oculto').textContent(), 'Gravação iniciada.');
    assert.deepEqual(await esperarAvisos(pagina, 1), [['aviso', 'Gravando sem áudio', 'Microfone indisponível ou bloqueado no sistema.']]);
    await pagina.waitForFunction(() => window.oxMock.controlVisto().some((x) => x.includes('session.recording')));
    assert.deepEqual(await recebidosPeloHost(pagina), [true]);
    // The elapsed time, in the button and its label, refreshed every second.
    await blocos(pagina, 2);
    await pagina.waitForFunction(() => /^00:0[2-9]$/.test(document.querySelector('.sessao-gravacao-tempo').textContent));
    const [tempo, rotulo, dica] = await b.evaluate((e) => [e.querySelector('.sessao-gravacao-tempo').textContent,
      e.getAttribute('aria-label'), e.title]);
    assert.equal(rotulo, `Parar gravação (${tempo})`);
    assert.equal(dica, rotulo);
    assert.equal(await pagina.locator('.sessao-gravacao-ponto').count(), 1);
    await capturar(pagina, 'gravacao-gravando');
    await fecharAvisos(pagina);

    // Stopping: the chunks still unanswered hold the finish; the button is busy and takes no click.
    await pagina.evaluate(() => window.oxGravacao.segurarBlocos());
    await pagina.waitForFunction(() => window.oxGravacao.estado().segurados >= 1);
    await b.click();
    await pagina.locator('.sessao-gravar[aria-busy="true"]').waitFor();
    assert.deepEqual(await b.evaluate((e) => [e.disabled, e.getAttribute('aria-pressed'), !!e.querySelector('.girando')]), [true, 'false', true]);
    assert.match(await b.getAttribute('aria-label'), /^Parar gravação \(00:\d\d\)$/);
    await b.click({ force: true });
    await capturar(pagina, 'gravacao-parando');
    await segurarProximoAviso(pagina);
    await pagina.evaluate(() => window.oxGravacao.soltarBlocos());

    const lista = await esperarAvisos(pagina, 1);
    assert.deepEqual(lista, [['success', 'Gravação salva', `${ARQUIVO} em Vídeos › Ondix Viewer.`]]);
    assert.deepEqual(await recebidosPeloHost(pagina), [true, false]);
    const e = await estado(pagina);
    assert.equal(e.ativa, null);
    assert.equal(e.salvas.length, 1);
    assert.equal(e.salvas[0].nome, ARQUIVO);
    assert.ok(e.salvas[0].bytes > 1000, `${e.salvas[0].bytes} bytes`);
    assert.deepEqual(await b.evaluate((x) => [x.disabled, x.getAttribute('aria-pressed'), x.hasAttribute('aria-busy'),
      x.getAttribute('aria-label')]), [false, 'false', false, 'Gravar sessão']);
    await capturar(pagina, 'gravacao-salva');
    await pagina.getByRole('button', { name: 'Abrir pasta' }).click();
    await pagina.waitForFunction(() => window.oxGravacao.estado().mostradas.length === 1);
    assert.deepEqual((await estado(pagina)).mostradas, [ARQUIVO]);
    assert.equal(await pagina.locator('.toast').count(), 0);

    // A second recording in the same minute gets the next free name.
    await gravar(pagina);
    await blocos(pagina, 1);
    await fecharAvisos(pagina);
    await b.click();
    assert.deepEqual(await esperarAvisos(pagina, 1),
      [['success', 'Gravação salva', 'Sessão 123 456 789 - 2026-03-10 12h00 (1).mp4 em Vídeos › Ondix Viewer.']]);
  });

  test('início recusado: o aviso fica e o botão volta a gravar', async (t) => {
    const pagina = await sessao(t);
    const casos = [
      ['disco_cheio', 'Pouco espaço livre no disco.'],
      ['sem_pasta', 'A pasta Vídeos não foi encontrada.'],
      ['io', 'Tente de novo.'],
    ];
    for (const [codigo, texto] of casos) {
      await pagina.evaluate((c) => window.oxGravacao.falhar('iniciar', c), codigo);
      await pagina.waitForFunction(() => !document.querySelector('.sessao-gravar').disabled);
      await botao(pagina).click();
      assert.deepEqual(await esperarAvisos(pagina, 1), [['error', 'Não foi possível começar a gravar', texto]], codigo);
      await pagina.waitForFunction(() => !document.querySelector('.sessao-gravar').disabled);
      assert.equal(await botao(pagina).getAttribute('aria-pressed'), 'false');
      if (codigo === 'disco_cheio') await capturar(pagina, 'gravacao-erro-inicio');
      await fecharAvisos(pagina);
    }
    assert.deepEqual(await recebidosPeloHost(pagina), []);
    assert.equal((await estado(pagina)).salvas.length, 0);
  });

  test('parada por falha: o aviso diz a causa e o que foi gravado é salvo; vazia não salva nada', async (t) => {
    const pagina = await sessao(t);
    const casos = [
      ['bloco', 'disco_cheio', ['error', 'A gravação parou', 'Pouco espaço livre no disco. O que já foi gravado foi salvo.']],
      ['bloco', 'sem_pasta', ['error', 'A gravação parou', 'A pasta Vídeos não foi encontrada.']],
      ['bloco', 'io', ['error', 'A gravação parou', 'Não foi possível gravar. O que já foi gravado foi salvo.']],
    ];
    let salvas = 0;
    for (const [op, codigo, aviso] of casos) {
      await gravar(pagina);
      await blocos(pagina, 1);
      await fecharAvisos(pagina);
      await pagina.evaluate(([o, c]) => window.oxGravacao.falhar(o, c), [op, codigo]);
      const lista = await esperarAvisos(pagina, 2);
      salvas += 1;
      assert.deepEqual(lista[0], aviso, codigo);
      assert.equal(lista[1][0], 'success', codigo);
      assert.equal(lista.length, 2);
      await pagina.waitForFunction(() => !document.querySelector('.sessao-gravar').disabled);
      assert.equal(await botao(pagina).getAttribute('aria-label'), 'Gravar sessão');
      if (codigo === 'disco_cheio') await capturar(pagina, 'gravacao-erro-disco');
      await fecharAvisos(pagina);
    }
    assert.equal((await estado(pagina)).salvas.length, salvas);

    // The program finds nothing written: the info notice alone.
    await gravar(pagina);
    await fecharAvisos(pagina);
    await pagina.evaluate(() => window.oxGravacao.falhar('finalizar', 'vazia'));
    await botao(pagina).click();
    assert.deepEqual(await esperarAvisos(pagina, 1),
      [['info', 'Nada foi gravado', 'A gravação parou antes de ter conteúdo. Nenhum arquivo foi criado.']]);
    await capturar(pagina, 'gravacao-vazia');
    await fecharAvisos(pagina);

    // More than 32 MiB of chunks unanswered (here four chunks of 10 MiB from the recorder while the
    // program holds its answers): "lento"; what the program took is saved.
    await pagina.evaluate(() => {
      const iniciar = MediaRecorder.prototype.start;
      MediaRecorder.prototype.start = function (...a) {
        window.gravadorAtual = this;
        return iniciar.apply(this, a);
      };
    });
    await gravar(pagina);
    await blocos(pagina, 1);
    await fecharAvisos(pagina);
    // The first chunk reaches the program (and is held there) before the rest: the stop then waits
    // for its answer however slowly the page reads the chunks.
    await pagina.evaluate(() => {
      window.oxGravacao.segurarBlocos();
      window.grande = new Blob([new Uint8Array(10 * 1024 * 1024)]);
      window.gravadorAtual.dispatchEvent(new BlobEvent('dataavailable', { data: window.grande }));
    });
    await pagina.waitForFunction(() => window.oxGravacao.estado().segurados >= 1);
    await pagina.evaluate(() => {
      for (let i = 0; i < 3; i++) window.gravadorAtual.dispatchEvent(new BlobEvent('dataavailable', { data: window.grande }));
    });
    await pagina.locator('.sessao-gravar[aria-busy="true"]').waitFor();
    await pagina.evaluate(() => window.oxGravacao.soltarBlocos());
    const lento = await esperarAvisos(pagina, 2);
    assert.deepEqual(lento[0], ['error', 'A gravação parou', 'O disco não acompanhou a gravação. O que já foi gravado foi salvo.']);
    assert.equal(lento[1][0], 'success');
    await capturar(pagina, 'gravacao-erro-lento');
    assert.deepEqual(await recebidosPeloHost(pagina), [true, false, true, false, true, false, true, false, true, false]);
  });

  test('o cursor do parceiro, mostrado pela página, é desenhado nos quadros gravados só enquanto ela o mostra', async (t) => {
    const pagina = await sessao(t);
    const caixa = await pagina.locator('.sessao-video').boundingBox();
    await pagina.mouse.move(caixa.x + caixa.width / 2, caixa.y + caixa.height / 2);
    // A 24 x 24 magenta shape with its hot spot at (4, 4), at a quarter of the width and three
    // quarters of the height, where the demonstration picture is blue.
    await pagina.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 24;
      c.height = 24;
      const g = c.getContext('2d');
      g.fillStyle = '#ff00ff';
      g.fillRect(0, 0, 24, 24);
      const png = c.toDataURL('image/png').split(',')[1];
      window.oxMock.controlHost(JSON.stringify({ type: 'cursor.shape', id: 9, width: 24, height: 24, hot_x: 4, hot_y: 4, png }));
      window.oxMock.controlHost(JSON.stringify({ type: 'cursor.pos', x: 0.25, y: 0.75, shape: 9, visible: true }));
      const iniciar = MediaRecorder.prototype.start;
      MediaRecorder.prototype.start = function (...a) {
        window.trilhaGravada = this.stream.getVideoTracks()[0];
        return iniciar.apply(this, a);
      };
    });
    await pagina.waitForFunction(() => document.querySelector('.sessao-video').style.cursor.startsWith('url("data:image/png'));
    // Clicked without moving the mouse off the picture.
    await pagina.evaluate(() => document.querySelector('.sessao-gravar').click());
    await pagina.locator('.sessao-gravar.gravando').waitFor();
    assert.equal(await pagina.evaluate(() => window.trilhaGravada instanceof MediaStreamTrackGenerator), true);
    // The colour of the recorded picture at the cursor's place and far from it, from a frame
    // that arrived after `depois` ms.
    await pagina.evaluate(() => {
      const v = document.createElement('video');
      v.muted = true;
      v.srcObject = new MediaStream([window.trilhaGravada]);
      v.play();
      window.videoGravado = v;
      window.amostrar = (depois) => new Promise((pronto) => {
        const inicio = performance.now();
        const ver = () => {
          if (performance.now() - inicio < depois || v.videoWidth === 0) {
            v.requestVideoFrameCallback(ver);
            return;
          }
          const c = document.createElement('canvas');
          c.width = v.videoWidth;
          c.height = v.videoHeight;
          const g = c.getContext('2d', { willReadFrequently: true });
          g.drawImage(v, 0, 0);
          const cor = (x, y) => [...g.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)];
          pronto({ cursor: cor(0.25 * c.width + 8, 0.75 * c.height + 8), longe: cor(0.25 * c.width + 60, 0.75 * c.height + 8) });
        };
        v.requestVideoFrameCallback(ver);
      });
    });
    const magenta = ([r, g, b]) => r > 200 && g < 80 && b > 200;
    const com = await pagina.evaluate(() => window.amostrar(300));
    assert.ok(magenta(com.cursor), JSON.stringify(com));
    assert.ok(!magenta(com.longe), JSON.stringify(com));
    // The pointer leaves the picture: the host draws its own cursor again, the page adds none.
    const nome = await pagina.locator('.sessao-parceiro').boundingBox();
    await pagina.mouse.move(nome.x + 5, nome.y + 5);
    await pagina.waitForFunction(() => document.querySelector('.sessao-video').style.cursor === '');
    const sem = await pagina.evaluate(() => window.amostrar(300));
    assert.ok(!magenta(sem.cursor), JSON.stringify(sem));
    await botao(pagina).click();
    await pagina.locator('.sessao-gravar[aria-pressed="false"]:not([aria-busy])').waitFor();
  });

  test('encerrar durante a gravação: o host sabe antes do fim, o botão para na hora e só o aviso de salva aparece', async (t) => {
    const pagina = await sessao(t);
    await gravar(pagina);
    await blocos(pagina, 1);
    await fecharAvisos(pagina);
    await pagina.evaluate(() => window.oxGravacao.segurarBlocos());
    await pagina.getByRole('button', { name: 'Encerrar', exact: true }).click();
    const linha = await pagina.evaluate(() => window.linhaDoTempo);
    const parada = linha.findIndex((x) => x.includes('"active":false'));
    assert.ok(parada >= 0 && (linha.indexOf('close') === -1 || parada < linha.indexOf('close')), JSON.stringify(linha));
    await pagina.locator('.tela-inicio:not([hidden])').waitFor();
    await pagina.evaluate(() => window.oxGravacao.soltarBlocos());
    await pagina.waitForFunction(() => [...document.querySelectorAll('.toast-titulo')].some((e) => e.textContent === 'Gravação salva'));
    const lista = await avisos(pagina);
    assert.deepEqual(lista.map((a) => a[1]).sort(), ['Gravação salva', 'Sessão encerrada']);

    // The partner ends it: no message can go any more, and the file is still saved.
    await pagina.fill('#parceiro-id', '123456789');
    await pagina.click('.form-conectar button[type=submit]');
    await pagina.locator('.tela-sessao').waitFor();
    await pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0);
    await fecharAvisos(pagina);
    await gravar(pagina);
    await blocos(pagina, 1);
    await fecharAvisos(pagina);
    await pagina.evaluate(() => { window.linhaDoTempo = []; window.oxMock.encerrarRemoto(); });
    await pagina.getByRole('dialog', { name: 'Sessão encerrada' }).waitFor();
    assert.equal(await botao(pagina).isDisabled(), true);
    assert.equal(await botao(pagina).getAttribute('aria-pressed'), 'false');
    assert.deepEqual(await esperarAvisos(pagina, 1), [['success', 'Gravação salva', `${ARQUIVO.replace('.mp4', ' (1).mp4')} em Vídeos › Ondix Viewer.`]]);
    assert.deepEqual(await pagina.evaluate(() => window.linhaDoTempo.filter((x) => x !== 'close')), []);
    await capturar(pagina, 'gravacao-parceiro-encerrou');
  });
});
