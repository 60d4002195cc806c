// The update notice and dialog, and the About dialog, on the demonstration backends served as
// static files: every stage of the dialog, its busy lock, progress with and without a known
// size, errors by code, and the single About dialog from its three openers.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { capturar, suiteDeTelas } from './comum.mjs';

const suite = suiteDeTelas();

async function abrir(t, consulta) {
  const pagina = await suite.pagina(t, { tamanho: { width: 1100, height: 720 } });
  await pagina.goto(suite.url(`index.html?${consulta}`));
  return pagina;
}

const texto = (pagina, seletor) => pagina.locator(seletor).innerText();
const dialogo = '.modal-atualizacao';
const primario = `${dialogo} .modal-rodape .btn-primary`;
const secundario = `${dialogo} .modal-rodape .btn-secondary`;

async function abrirDialogo(pagina) {
  await pagina.locator('.aviso-atualizacao button').click();
  await pagina.locator(dialogo).waitFor();
}

describe('atualização', () => {
  test('aviso, diálogo, download com progresso e o estágio baixado', async (t) => {
    const pagina = await abrir(t, 'atualizacao=1');
    await pagina.locator('.aviso-atualizacao').waitFor();
    assert.equal(await pagina.locator('.aviso-atualizacao').getAttribute('role'), 'status');
    assert.match(await texto(pagina, '.aviso-atualizacao'), /Versão 0\.2\.0 disponível/);
    assert.match(await texto(pagina, '.aviso-atualizacao'), /Você está na versão 0\.2\.11\./);
    assert.equal(await texto(pagina, '.aviso-atualizacao button'), 'Ver novidades');
    await capturar(pagina, 'atualizacao-aviso');

    await abrirDialogo(pagina);
    assert.equal(await texto(pagina, `${dialogo} .modal-titulo`), 'Versão 0.2.0 disponível');
    assert.equal(await texto(pagina, `${dialogo} .tag-gray`), 'Atual: 0.2.11');
    assert.equal(await texto(pagina, `${dialogo} .tag-navy`), 'Nova: 0.2.0');
    const notas = pagina.locator(`${dialogo} [role=region]`);
    assert.equal(await notas.getAttribute('aria-label'), 'Novidades da versão');
    assert.equal((await notas.innerText()).split('\n').length, 3);
    assert.equal(await notas.locator('*').count(), 0, 'as notas são só texto');
    assert.ok(await pagina.locator(secundario).evaluate((b) => b === document.activeElement));
    assert.equal(await texto(pagina, secundario), 'Agora não');
    assert.equal(await texto(pagina, primario), 'Baixar atualização');
    await capturar(pagina, 'atualizacao-dialogo');

    await pagina.locator(primario).click();
    // Busy: nothing closes it, not even Escape.
    assert.equal(await pagina.locator(primario).getAttribute('aria-busy'), 'true');
    assert.ok(await pagina.locator(secundario).isDisabled());
    assert.ok(await pagina.locator(`${dialogo} .modal-fechar`).isDisabled());
    await pagina.keyboard.press('Escape');
    assert.equal(await pagina.locator(dialogo).count(), 1);
    await pagina.waitForFunction(() => /de 38 MB/.test(document.querySelector('.atualizacao-progresso-texto')?.textContent ?? ''));
    const barra = pagina.locator(`${dialogo} [role=progressbar]`);
    assert.equal(await barra.getAttribute('aria-label'), 'Download da atualização');
    assert.ok(Number(await barra.getAttribute('aria-valuenow')) >= 0);
    await capturar(pagina, 'atualizacao-baixando');

    await pagina.waitForFunction((s) => document.querySelector(s)?.textContent === 'Instalar e reiniciar', primario);
    assert.ok(await pagina.locator(`${dialogo} .atualizacao-progresso`).isHidden());
    assert.equal(await texto(pagina, secundario), 'Instalar depois');
    assert.match(await texto(pagina, `${dialogo} .atualizacao-texto`), /foi baixada e conferida/);
    assert.doesNotMatch(await texto(pagina, `${dialogo} .atualizacao-texto`), /Windows/);
    assert.ok(await pagina.locator(secundario).evaluate((b) => b === document.activeElement));
    await capturar(pagina, 'atualizacao-baixada');
    // The notice was rebuilt for the downloaded package; closing focuses its button.
    await pagina.keyboard.press('Escape');
    assert.equal(await pagina.locator(dialogo).count(), 0);
    assert.match(await texto(pagina, '.aviso-atualizacao'), /baixada e pronta para instalar/);
    assert.ok(await pagina.locator('.aviso-atualizacao .btn-primary').evaluate((b) => b === document.activeElement));
  });

  test('progresso sem tamanho conhecido: barra cheia pulsando, sem valor', async (t) => {
    const pagina = await abrir(t, 'atualizacao=1&semTotal=1');
    await abrirDialogo(pagina);
    await pagina.locator(primario).click();
    const barra = pagina.locator(`${dialogo} [role=progressbar]`);
    assert.match(await texto(pagina, '.atualizacao-progresso-texto'), /Preparando o download…|baixados/);
    await pagina.waitForFunction(() => / baixados$/.test(document.querySelector('.atualizacao-progresso-texto')?.textContent ?? ''));
    assert.equal(await barra.getAttribute('aria-valuenow'), null);
    assert.match(await barra.getAttribute('class'), /progresso-indeterminado/);
    const animacao = await barra.locator('.progresso-barra').evaluate((e) => getComputedStyle(e).animationName);
    assert.equal(animacao, 'pulsar');
    await capturar(pagina, 'atualizacao-sem-total');
  });

  const ERROS = [
    ['erro', 'download', 'alerta-danger', 'Não foi possível atualizar', 'Baixar atualização'],
    ['sessao', 'download', 'alerta-warn', 'Termine a sessão para atualizar', 'Baixar atualização'],
    ['erro-instalar', 'instalação', 'alerta-danger', 'Não foi possível atualizar', 'Instalar e reiniciar'],
  ];
  for (const [cenario, etapa, classe, titulo, botao] of ERROS) {
    test(`falha no ${etapa} (${cenario}): o erro no diálogo, que volta a aceitar o botão`, async (t) => {
      const pagina = await abrir(t, `atualizacao=${cenario}&rapido=1`);
      if (cenario === 'erro-instalar') {
        await abrirDialogo(pagina);
        await pagina.locator(primario).click();
        await pagina.waitForFunction((s) => document.querySelector(s)?.textContent === 'Instalar e reiniciar', primario);
      } else {
        await abrirDialogo(pagina);
      }
      await pagina.locator(primario).click();
      const erro = pagina.locator(`${dialogo} .atualizacao-erros .alerta`);
      await erro.waitFor();
      assert.match(await erro.getAttribute('class'), new RegExp(classe));
      assert.equal(await erro.getAttribute('role'), 'alert');
      assert.match(await erro.innerText(), new RegExp(titulo));
      assert.equal(await texto(pagina, primario), botao);
      assert.ok(!(await pagina.locator(primario).isDisabled()));
      assert.ok(await pagina.locator(primario).evaluate((b) => b === document.activeElement));
      assert.ok(await pagina.locator(`${dialogo} .atualizacao-progresso`).isHidden());
      await capturar(pagina, `atualizacao-falha-${cenario}`);
    });
  }

  test('pacote já baixado: aviso de instalar, instalação iniciada fica ocupada', async (t) => {
    const pagina = await abrir(t, 'atualizacao=baixada&rapido=1');
    await pagina.locator('.aviso-atualizacao .btn-primary').waitFor();
    assert.match(await texto(pagina, '.aviso-atualizacao'), /Versão 0\.2\.0 baixada e pronta para instalar/);
    assert.equal(await texto(pagina, '.aviso-atualizacao button'), 'Instalar');
    await abrirDialogo(pagina);
    assert.equal(await texto(pagina, primario), 'Instalar e reiniciar');
    await pagina.locator(primario).click();
    await pagina.waitForFunction(() => document.querySelector('.atualizacao-progresso-texto')?.textContent === 'Abrindo o instalador…');
    assert.equal(await pagina.locator(primario).getAttribute('aria-busy'), 'true');
    await pagina.keyboard.press('Escape');
    assert.equal(await pagina.locator(dialogo).count(), 1);
    await capturar(pagina, 'atualizacao-instalando');
  });

  test('atualização que não iniciou: o aviso, e a procura pedida oferece a versão de novo', async (t) => {
    const pagina = await abrir(t, 'atualizacao=falhou&rapido=1');
    const falhou = pagina.locator('.aviso-atualizacao-falhou');
    await falhou.waitFor();
    assert.equal(await falhou.getAttribute('role'), 'alert');
    assert.match(await falhou.innerText(),
      /Não foi possível iniciar a atualização para a versão 0\.2\.0; a versão em uso foi mantida\./);
    assert.match(await falhou.innerText(), /Você continua na versão 0\.2\.11\./);
    // Only the person's check offers the version again: nothing comes by itself.
    assert.equal(await pagina.locator('.aviso-atualizacao').count(), 0);
    await capturar(pagina, 'atualizacao-nao-iniciou');
    await falhou.locator('button').click();
    await pagina.locator('.aviso-atualizacao').waitFor();
    assert.equal(await falhou.count(), 0);
    assert.match(await texto(pagina, '.aviso-atualizacao'), /Versão 0\.2\.0 disponível/);
    await capturar(pagina, 'atualizacao-nao-iniciou-procurada');
  });

  test('atualização que não iniciou e versão anterior que não voltou: o aviso diz as duas coisas', async (t) => {
    const pagina = await abrir(t, 'atualizacao=falhou-sem-restaurar&rapido=1');
    const falhou = pagina.locator('.aviso-atualizacao-falhou');
    await falhou.waitFor();
    const aviso = await falhou.innerText();
    assert.match(aviso,
      /A atualização para a versão 0\.2\.0 não iniciou e não foi possível restaurar a versão anterior\./);
    assert.match(aviso, /A versão em uso agora é a 0\.2\.11\./);
    assert.doesNotMatch(aviso, /foi mantida|Você continua/);
    await capturar(pagina, 'atualizacao-nao-iniciou-sem-restaurar');
  });
});

describe('sobre', () => {
  test('versão, termos e um só diálogo pelo botão, pelo evento do programa e pelo evento da página', async (t) => {
    const pagina = await abrir(t, 'rapido=1');
    await pagina.locator('.cabecalho-acoes button[aria-label="Sobre o Ondix Viewer"]').click();
    const sobre = pagina.locator('.modal-sobre');
    await sobre.waitFor();
    assert.equal(await texto(pagina, '.modal-sobre .modal-titulo'), 'Sobre o Ondix Viewer');
    assert.equal(await texto(pagina, '.sobre-versao'), 'Versão 0.2.11');
    assert.equal(await texto(pagina, '.sobre-nome strong'), 'Ondix Viewer');
    assert.ok(await pagina.locator('.modal-sobre .modal-rodape .btn-secondary').evaluate((b) => b === document.activeElement));
    const termos = pagina.locator('.sobre-termos');
    assert.ok(await termos.isHidden());
    await pagina.locator('.sobre-alternar').click();
    assert.ok(await termos.isVisible());
    assert.equal(await pagina.locator('.sobre-alternar').getAttribute('aria-expanded'), 'true');
    assert.equal(await termos.locator('li').count(), 5);
    await capturar(pagina, 'sobre-termos');
    await pagina.evaluate(() => window.dispatchEvent(new Event('ox:abrir-sobre')));
    await pagina.evaluate(() => window.oxMock.simular('abrirSobre', null));
    assert.equal(await pagina.locator('.modal-sobre').count(), 1);
    await pagina.keyboard.press('Escape');
    assert.equal(await pagina.locator('.modal-sobre').count(), 0);
    // Once closed it opens again, from the program's event.
    await pagina.evaluate(() => window.oxMock.simular('abrirSobre', null));
    await sobre.waitFor();
    assert.ok(await termos.isHidden());
  });
});

describe('cenários de demonstração', () => {
  test('atualizacao-baixando abre o diálogo e baixa; sobre-termos abre os termos', async (t) => {
    const pagina = await abrir(t, 'tela=atualizacao-baixando');
    await pagina.locator(dialogo).waitFor();
    await pagina.waitForFunction(() => /de 38 MB/.test(document.querySelector('.atualizacao-progresso-texto')?.textContent ?? ''));
    assert.equal(await pagina.locator(primario).getAttribute('aria-busy'), 'true');
    const sobre = await abrir(t, 'tela=sobre-termos');
    await sobre.locator('.modal-sobre .sobre-termos li').first().waitFor();
    assert.equal(await sobre.locator('.sobre-alternar').getAttribute('aria-expanded'), 'true');
  });
});
