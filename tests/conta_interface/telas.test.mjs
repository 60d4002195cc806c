// The account screens on the demonstration account backend, served as static files: the account
// button and panel, the sign-in form in its four modes, the enrolment dialog and the linked
// devices, with DOM assertions and a screenshot of each main state.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { CASOS_JUNTOS, ate, capturar, suiteDeTelas } from '../interface/comum.mjs';

const suite = suiteDeTelas();

async function abrir(t, consulta = '', { tamanho = { width: 1100, height: 720 }, antes } = {}) {
  const pagina = await suite.pagina(t, { tamanho, permissoes: ['clipboard-read', 'clipboard-write'] });
  if (antes) await pagina.addInitScript(antes);
  await pagina.goto(suite.url(`index.html?mock=1&rapido=1${consulta ? `&${consulta}` : ''}`));
  await pagina.locator('.conta-botao-topo:not([hidden])').waitFor();
  return pagina;
}

// Visible text with paragraph gaps read as single line breaks.
const texto = async (pagina, seletor) => (await pagina.locator(seletor).first().innerText()).replace(/\n+/g, '\n');
const conteudo = (pagina, seletor) => pagina.locator(seletor).first().textContent();
const focado = (pagina) => pagina.evaluate(() => {
  const e = document.activeElement;
  return e ? (e.id || e.getAttribute('aria-label') || e.textContent.trim() || e.tagName) : null;
});
const avisos = (pagina) => texto(pagina, '.conta-login-avisos');
const modo = (pagina) => texto(pagina, '.conta-login-titulo');

// Opens the panel from the header button.
// Pauses the page's clock a little ahead of where it stands. The pause must lie ahead of the
// page's clock when it arrives: a loaded machine may take a while between reading the clock and
// pausing it, so the margin grows until it holds.
async function pausarRelogio(pagina) {
  for (let folga = 200; ; folga *= 4) {
    try {
      await pagina.clock.pauseAt((await pagina.evaluate(() => Date.now())) + folga);
      return;
    } catch (e) {
      if (folga > 60000 || !/past/.test(String(e))) throw e;
    }
  }
}

async function abrirPainel(pagina) {
  await pagina.click('.conta-botao-topo');
  await pagina.locator('.tela-conta:not([hidden])').waitFor();
}

async function entrar(pagina, email, senha) {
  await pagina.fill('.conta-login input[type=email]', email);
  await pagina.fill('.conta-login .campo-senha input', senha);
  await pagina.click('.conta-login-enviar');
}

describe('botão e painel da conta', { concurrency: CASOS_JUNTOS }, () => {
  test('sem conta: "Entrar" no topo, painel com o formulário, título da janela e volta ao Início', async (t) => {
    const pagina = await abrir(t);
    assert.equal(await texto(pagina, '.conta-botao-topo'), 'Entrar');
    assert.equal(await pagina.getAttribute('.conta-botao-topo', 'aria-label'), null);
    await capturar(pagina, 'conta-inicio-sem-conta');
    await abrirPainel(pagina);
    assert.equal(await pagina.title(), 'Conta · Ondix Viewer');
    assert.equal(await modo(pagina), 'Entre na sua conta');
    assert.equal(await pagina.getAttribute('#conta-conteudo', 'role'), null);
    assert.ok(await pagina.locator('#conta-conteudo .conta-login-area .conta-login').isVisible());
    assert.equal(await pagina.evaluate(() => document.activeElement.type), 'email');
    assert.equal(await pagina.locator('.conta-abas').isVisible(), false);
    await capturar(pagina, 'conta-login-entrar');
    await pagina.click('.conta-voltar');
    assert.equal(await pagina.locator('.tela-conta').isHidden(), true);
    assert.equal(await pagina.title(), 'Ondix Viewer');
    assert.equal(await pagina.evaluate(() => document.activeElement.classList.contains('conta-botao-topo')), true);
  });

  test('com conta: avatar e nome no topo, quatro abas, carga preguiçosa, teclas das abas', async (t) => {
    const pagina = await abrir(t, 'conta=logado&foto=1');
    const botao = pagina.locator('.conta-botao-topo');
    assert.equal(await botao.getAttribute('class'), 'btn btn-ghost conta-botao-topo logado');
    assert.equal(await texto(pagina, '.conta-botao-nome'), 'Ana Souza');
    assert.equal(await botao.getAttribute('aria-label'), 'Conta de ana.souza@exemplo.com.br');
    assert.equal(await botao.getAttribute('title'), 'ana.souza@exemplo.com.br');
    assert.equal(await pagina.locator('.conta-botao-topo .avatar.avatar-topo.avatar-foto img').count(), 1);
    await abrirPainel(pagina);
    await pagina.locator('.conta-tabela').waitFor();
    assert.equal(await focado(pagina), 'conta-aba-dispositivos');
    assert.equal(await pagina.getAttribute('#conta-conteudo', 'role'), 'tabpanel');
    assert.equal(await pagina.getAttribute('#conta-conteudo', 'aria-labelledby'), 'conta-aba-dispositivos');
    assert.equal(await texto(pagina, '#conta-aba-dispositivos .conta-aba-contador'), '5');
    assert.equal(await texto(pagina, '.conta-usuario-nome'), 'Ana Souza');
    assert.equal(await texto(pagina, '.conta-usuario-email'), 'ana.souza@exemplo.com.br');
    await capturar(pagina, 'conta-painel-dispositivos');
    const teclas = [['ArrowRight', 'conta-aba-agenda'], ['ArrowRight', 'conta-aba-historico'], ['End', 'conta-aba-minha'],
      ['ArrowRight', 'conta-aba-dispositivos'], ['ArrowLeft', 'conta-aba-minha'], ['Home', 'conta-aba-dispositivos']];
    for (const [tecla, id] of teclas) {
      await pagina.keyboard.press(tecla);
      assert.equal(await focado(pagina), id, `depois de ${tecla}`);
      assert.equal(await pagina.getAttribute(`#${id}`, 'aria-selected'), 'true');
      assert.equal(await pagina.getAttribute(`#${id}`, 'tabindex'), '0');
    }
    assert.equal(await pagina.locator('.conta-aba[tabindex="0"]').count(), 1);
  });

  test('sair pela aba mostra o aviso e nenhum alerta no formulário, e esquece os grupos recolhidos', async (t) => {
    const pagina = await abrir(t, 'conta=logado', {
      antes: () => localStorage.setItem('ox:agenda-recolhidos', '["cliente1"]'),
    });
    await abrirPainel(pagina);
    await pagina.locator('.conta-tabela').waitFor();
    await pagina.click('#conta-aba-minha');
    await pagina.click('.conta-minha-sair');
    await pagina.locator('.toast', { hasText: 'Você saiu da conta' }).waitFor();
    await pagina.locator('.conta-login').waitFor();
    assert.equal(await avisos(pagina), '');
    assert.equal(await texto(pagina, '.conta-botao-topo'), 'Entrar');
    assert.equal(await pagina.evaluate(() => document.activeElement.type), 'email');
    assert.equal(await pagina.evaluate(() => localStorage.getItem('ox:agenda-recolhidos')), null);
  });
});

describe('entrar e criar conta', { concurrency: CASOS_JUNTOS }, () => {
  test('só o teclado: e-mail, senha, código de 6 dígitos que se envia sozinho, e as abas da conta', async (t) => {
    const pagina = await abrir(t);
    await pagina.focus('.conta-botao-topo');
    await pagina.keyboard.press('Enter');
    await pagina.locator('.conta-login').waitFor();
    await pagina.keyboard.type('alguem.2fa@exemplo.com');
    await pagina.keyboard.press('Tab');
    await pagina.keyboard.type('frase secreta');
    await pagina.keyboard.press('Enter');
    await pagina.locator('.conta-login-titulo', { hasText: 'Verificação em duas etapas' }).waitFor();
    assert.equal(await pagina.locator('.conta-login-abas').isHidden(), true);
    const codigo = pagina.locator('.conta-login input[autocomplete="one-time-code"]');
    assert.equal(await pagina.evaluate(() => document.activeElement.autocomplete), 'one-time-code');
    assert.equal(await codigo.getAttribute('inputmode'), 'numeric');
    assert.equal(await codigo.getAttribute('placeholder'), '000000');
    await capturar(pagina, 'conta-login-codigo');
    await pagina.keyboard.type('123456');
    await pagina.locator('.conta-tabela').waitFor();
    assert.equal(await focado(pagina), 'conta-aba-dispositivos');
    assert.equal(await pagina.getAttribute('.conta-botao-topo', 'aria-label'), 'Conta de alguem.2fa@exemplo.com');
    await pagina.keyboard.press('ArrowRight');
    assert.equal(await focado(pagina), 'conta-aba-agenda');
  });

  test('falhas ao entrar, cada uma com o seu texto e foco', async (t) => {
    const pagina = await abrir(t);
    await abrirPainel(pagina);
    const casos = [
      ['pessoa.offline@exemplo.com', 'frase secreta', 'Não foi possível falar com o servidor do Ondix Viewer. Confira a conexão com a internet.', 'wifiOff'],
      ['pessoa@exemplo.com', 'errada123', 'E-mail ou senha incorretos.', 'senha'],
    ];
    for (const [email, senha, esperado, extra] of casos) {
      await entrar(pagina, email, senha);
      await pagina.locator('.conta-login-avisos .alerta-danger').waitFor();
      assert.equal(await avisos(pagina), esperado);
      assert.equal(await pagina.inputValue('.conta-login .campo-senha input'), '', 'a senha é apagada depois da resposta');
      if (extra === 'senha') assert.equal(await pagina.evaluate(() => document.activeElement.autocomplete), 'current-password');
    }
    // Nothing is sent with a bad e-mail or an empty password; the first bad field takes the focus.
    await pagina.fill('.conta-login input[type=email]', 'sem-arroba');
    await pagina.fill('.conta-login .campo-senha input', '');
    await pagina.click('.conta-login-enviar');
    assert.equal(await pagina.evaluate(() => document.activeElement.type), 'email');
    assert.equal(await pagina.getAttribute('.conta-login input[type=email]', 'aria-invalid'), 'true');
    assert.match(await texto(pagina, '.conta-login .campo:first-child .campo-ajuda'), /Digite um e-mail válido\./);
    await pagina.fill('.conta-login input[type=email]', 'pessoa@exemplo.com');
    assert.equal(await pagina.getAttribute('.conta-login input[type=email]', 'aria-invalid'), null, 'o e-mail certo limpa o erro ao digitar');
    await pagina.click('.conta-login-enviar');
    assert.equal(await pagina.evaluate(() => document.activeElement.autocomplete), 'current-password');
    assert.match(await pagina.locator('.conta-login .campo-senha + .campo-ajuda, .conta-login .campo-senha ~ .campo-ajuda').first().innerText(),
      /Confira o e-mail e a senha \(mínimo de 6 caracteres\)\./);
  });

  test('muitas tentativas: contagem visível a cada segundo, leitor de tela uma vez, botão travado, e o aviso fica ao trocar de aba', async (t) => {
    const pagina = await abrir(t);
    await abrirPainel(pagina);
    // The page's clock moves only when the test moves it, so a loaded machine cannot count the
    // warning down while the test looks at it.
    await pausarRelogio(pagina);
    await entrar(pagina, 'limite@exemplo.com', 'frase secreta');
    const aviso = pagina.locator('.conta-login-avisos .alerta-warn');
    for (let passos = 0; !(await aviso.count()); passos++) {
      assert.ok(passos < 200, 'o aviso de muitas tentativas não apareceu');
      await pagina.clock.runFor(50);
    }
    assert.equal(await aviso.locator('[aria-hidden="true"]').last().innerText(), 'Muitas tentativas. Tente de novo em 42 s.');
    assert.equal(await aviso.locator('.visualmente-oculto').innerText(), 'Muitas tentativas. Tente de novo em 50 segundos.');
    assert.equal(await pagina.getAttribute('.conta-login-enviar', 'aria-disabled'), 'true');
    await pagina.clock.runFor(1000);
    await pagina.waitForFunction(() => /em 41 s\./.test(document.querySelector('.conta-login-avisos').textContent));
    assert.equal(await aviso.locator('.visualmente-oculto').innerText(), 'Muitas tentativas. Tente de novo em 50 segundos.');
    await capturar(pagina, 'conta-login-limite');
    await pagina.click('.conta-login-aba:nth-child(2)');
    assert.match(await avisos(pagina), /Tente de novo em 41 s\./);
    // A submit while blocked sends nothing: the warning stays as it was.
    await pagina.fill('.conta-login input[type=email]', 'pessoa@exemplo.com');
    await pagina.press('.conta-login input[type=email]', 'Enter');
    assert.equal(await pagina.locator('.conta-login-enviar[aria-busy]').count(), 0);
    assert.equal(await pagina.locator('.conta-login-avisos .alerta-warn').count(), 1);
  });

  test('criar conta: medidor, senha curta não sai do formulário, repetição, e o texto próprio de credenciais recusadas', async (t) => {
    const pagina = await abrir(t);
    await abrirPainel(pagina);
    await pagina.click('.conta-login-aba:nth-child(2)');
    assert.equal(await pagina.getAttribute('.conta-login .campo-senha input', 'autocomplete'), 'new-password');
    const ajuda = '.conta-login .forca-trilho + .campo-ajuda';
    assert.equal(await texto(pagina, ajuda), 'Mínimo de 6 caracteres. Uma frase que só você conhece é uma boa escolha.');
    const barra = '.conta-login .forca-barra';
    const casos = [['abc', 'Faltam 3 caracteres (mínimo de 6).', '15%'], ['abcdef', 'Senha razoável. Uma frase mais longa fica mais forte.', '66%'],
      ['Abcdef1!', 'Senha forte.', '100%'], ['abcde', 'Falta 1 caractere (mínimo de 6).', '25%']];
    for (const [senha, esperado, largura] of casos) {
      await pagina.fill('.conta-login .campo-senha input', senha);
      assert.equal(await texto(pagina, ajuda), esperado);
      assert.equal(await pagina.evaluate((s) => document.querySelector(s).style.width, barra), largura);
    }
    await pagina.fill('.conta-login input[type=email]', 'nova@exemplo.com');
    await pagina.click('.conta-login-enviar');
    assert.equal(await pagina.getAttribute('.conta-login .campo-senha input', 'aria-invalid'), 'true');
    assert.equal(await texto(pagina, ajuda), 'Falta 1 caractere (mínimo de 6).');
    assert.equal(await pagina.evaluate(() => document.activeElement.autocomplete), 'new-password');
    await capturar(pagina, 'conta-login-criar-erros');
    await pagina.fill('.conta-login .campo-senha input', 'errada-frase');
    await pagina.fill('.conta-login .campo:nth-child(3) input', 'outra coisa');
    assert.match(await texto(pagina, '.conta-login .campo:nth-child(3) .campo-ajuda'), /As senhas não são iguais\./);
    await pagina.fill('.conta-login .campo:nth-child(3) input', 'errada-frase');
    await pagina.click('.conta-login-enviar');
    await pagina.locator('.conta-login-avisos .alerta-danger').waitFor();
    assert.equal(await avisos(pagina), 'Não foi possível entrar com esses dados. Se este e-mail já tem conta, use a senha dela.');
    assert.equal(await pagina.inputValue('.conta-login .campo:nth-child(3) input'), '');
  });
});

describe('segunda etapa', { concurrency: CASOS_JUNTOS }, () => {
  async function ateOCodigo(t) {
    const pagina = await abrir(t);
    await abrirPainel(pagina);
    await entrar(pagina, 'conta.2fa@exemplo.com', 'frase secreta');
    await pagina.locator('.conta-login input[autocomplete="one-time-code"]').waitFor();
    return pagina;
  }
  const campo = '.conta-login .campo:nth-child(4) input';

  test('código errado fica selecionado; prazo vencido volta a "Entrar" com o aviso; "Voltar" leva à senha', async (t) => {
    const pagina = await ateOCodigo(t);
    await pagina.locator(campo).pressSequentially('000000');
    await pagina.waitForFunction((s) => document.querySelector(s).getAttribute('aria-invalid') === 'true', campo);
    assert.match(await texto(pagina, '.conta-login .campo:nth-child(4) .campo-ajuda'), /Código incorreto\. Confira e tente de novo\./);
    assert.deepEqual(await pagina.evaluate((s) => {
      const e = document.querySelector(s);
      return [document.activeElement === e, e.selectionStart, e.selectionEnd];
    }, campo), [true, 0, 6]);
    // Pasted with blanks and a hyphen: six digits stay and go at once.
    await pagina.fill(campo, '');
    await pagina.locator(campo).evaluate((e) => {
      e.value = '11 1-111';
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await pagina.locator('.conta-login-titulo', { hasText: 'Entre na sua conta' }).waitFor();
    assert.equal(await avisos(pagina), 'O tempo para digitar o código acabou. Entre de novo.');
    assert.equal(await pagina.evaluate(() => document.activeElement.autocomplete), 'current-password');
    await entrar(pagina, 'conta.2fa@exemplo.com', 'frase secreta');
    await pagina.locator(campo).waitFor();
    await pagina.click('.conta-login-extras button:has-text("Voltar")');
    assert.equal(await modo(pagina), 'Entre na sua conta');
    assert.equal(await pagina.evaluate(() => document.activeElement.autocomplete), 'current-password');
    assert.equal(await pagina.inputValue('.conta-login input[type=email]'), 'conta.2fa@exemplo.com');
  });

  test('bloqueio do aplicativo: passa ao código de recuperação, que se formata ao digitar e não se envia sozinho', async (t) => {
    const pagina = await ateOCodigo(t);
    await pagina.locator(campo).pressSequentially('222222');
    await pagina.locator('.conta-login-avisos .alerta-warn').waitFor();
    assert.equal(await avisos(pagina),
      'Código do aplicativo bloqueado\nA verificação em duas etapas foi bloqueada por excesso de tentativas. Use um código de recuperação ou tente de novo em 15 min.');
    assert.equal(await texto(pagina, '.conta-login .campo:nth-child(4) .campo-label'), 'Código de recuperação');
    assert.equal(await pagina.getAttribute(campo, 'placeholder'), 'XXXXX-XXXXX');
    assert.equal(await pagina.evaluate((s) => document.activeElement === document.querySelector(s), campo), true);
    await capturar(pagina, 'conta-login-bloqueado');
    await pagina.locator(campo).evaluate((e) => {
      e.value = 'abcde12345fg';
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await pagina.inputValue(campo), 'ABCDE-12345');
    // What did not fit is not dropped without a word.
    assert.match(await texto(pagina, '.conta-login .campo:nth-child(4) .campo-ajuda'), /O código tem 10 letras e números, como ABCDE-23456\./);
    await pagina.locator(campo).press('Backspace');
    assert.equal(await texto(pagina, '.conta-login .campo:nth-child(4) .campo-ajuda'), 'Cada código de recuperação vale uma vez.');
    // Back to the app's code: six digits do not go by themselves while the lock stands.
    await pagina.click('.conta-login-extras button:has-text("Usar o código do aplicativo")');
    assert.equal(await pagina.inputValue(campo), '');
    await pagina.locator(campo).pressSequentially('123456');
    assert.equal(await pagina.locator('.conta-login-enviar[aria-busy]').count(), 0);
    assert.equal(await modo(pagina), 'Verificação em duas etapas');
    await pagina.click('.conta-login-extras button:has-text("Usar um código de recuperação")');
    await pagina.fill(campo, 'ABCDE');
    await pagina.click('.conta-login-enviar');
    assert.match(await texto(pagina, '.conta-login .campo:nth-child(4) .campo-ajuda'), /O código tem 10 letras e números, como ABCDE-23456\./);
    await pagina.fill(campo, 'ABCDE-23456');
    await pagina.click('.conta-login-enviar');
    await pagina.locator('.conta-tabela').waitFor();
    assert.equal(await texto(pagina, '.conta-botao-nome'), 'Ana Souza');
  });
});

// One case at a time: a case reads back what it copied, and the others copy the recovery codes to
// the browser's one clipboard.
describe('ativar a verificação em duas etapas', () => {
  test('três passos: senha, QR code e chave, códigos copiados com CRLF; "Concluir" só com a caixa marcada', async (t) => {
    const pagina = await abrir(t, 'conta=logado');
    await abrirPainel(pagina);
    await pagina.click('#conta-aba-minha');
    await pagina.click('.conta-minha-2fa-ativar');
    const modal = pagina.locator('.modal-totp');
    await modal.waitFor();
    assert.equal(await conteudo(pagina, '.modal-totp .modal-eyebrow'), 'Passo 1 de 3');
    assert.equal(await texto(pagina, '.modal-totp .modal-titulo'), 'Confirme a sua senha');
    assert.equal(await pagina.evaluate(() => document.activeElement.autocomplete), 'current-password');
    const senha = '.modal-totp .campo-senha input';
    await pagina.keyboard.press('Enter');
    assert.match(await texto(pagina, '.modal-totp .campo-ajuda'), /Digite a senha atual\./);
    await pagina.fill(senha, 'errada1');
    await pagina.keyboard.press('Enter');
    await pagina.waitForFunction(() => /Senha atual incorreta\./.test(document.querySelector('.modal-totp .campo-ajuda').textContent));
    assert.deepEqual(await pagina.evaluate((s) => {
      const e = document.querySelector(s);
      return [document.activeElement === e, e.selectionStart, e.selectionEnd];
    }, senha), [true, 0, 7]);
    await pagina.fill(senha, 'frase certa');
    await pagina.keyboard.press('Enter');
    await pagina.locator('.modal-totp .conta-qr').waitFor();
    assert.equal(await conteudo(pagina, '.modal-totp .modal-eyebrow'), 'Passo 2 de 3');
    const qr = await pagina.evaluate(() => {
      const svg = document.querySelector('.conta-qr');
      const lado = Number(svg.getAttribute('viewBox').split(' ')[2]);
      const fundo = svg.querySelector('rect.conta-qr-fundo');
      return {
        papel: svg.getAttribute('role'), rotulo: svg.getAttribute('aria-label'), bordas: svg.getAttribute('shape-rendering'),
        lado, fundo: [fundo.getAttribute('width'), fundo.getAttribute('height')].map(Number),
        // The quiet zone: no module square starts before 4 or after lado - 5.
        dentro: [...svg.querySelector('path.conta-qr-modulos').getAttribute('d').matchAll(/M(\d+) (\d+)/g)]
          .every(([, x, y]) => x >= 4 && y >= 4 && x <= lado - 5 && y <= lado - 5),
        largura: svg.getBoundingClientRect().width,
        focado: document.activeElement.autocomplete,
      };
    });
    assert.deepEqual({ ...qr, lado: (qr.lado - 8 - 17) % 4 }, {
      papel: 'img', rotulo: 'QR code para o aplicativo autenticador', bordas: 'crispEdges', lado: 0,
      fundo: [qr.lado, qr.lado], dentro: true, largura: 160, focado: 'one-time-code',
    });
    assert.equal(await texto(pagina, '.conta-totp-chave'), 'JBSW Y3DP EHPK 3PXP KVQW 4ZLS MFXG K5LT');
    await pagina.click('.modal-totp button:has-text("Copiar chave")');
    await pagina.locator('.toast', { hasText: 'Chave copiada' }).waitFor();
    assert.equal(await pagina.evaluate(() => navigator.clipboard.readText()), 'JBSWY3DPEHPK3PXPKVQW4ZLSMFXGK5LT');
    await capturar(pagina, 'conta-totp-qr');
    await pagina.fill('.modal-totp input[autocomplete="one-time-code"]', '000000');
    await pagina.keyboard.press('Enter');
    await pagina.waitForFunction(() => /Código incorreto/.test(document.querySelector('.modal-totp .conta-totp-passos .campo-ajuda').textContent));
    await pagina.fill('.modal-totp input[autocomplete="one-time-code"]', '12a34');
    assert.equal(await pagina.inputValue('.modal-totp input[autocomplete="one-time-code"]'), '1234');
    await pagina.fill('.modal-totp input[autocomplete="one-time-code"]', '123456');
    await pagina.click('.modal-totp button:has-text("Ativar")');
    await pagina.locator('.conta-totp-codigos').waitFor();
    assert.equal(await conteudo(pagina, '.modal-totp .modal-eyebrow'), 'Passo 3 de 3');
    assert.equal(await pagina.locator('.modal-totp .modal-fechar').isHidden(), true);
    const codigos = await pagina.locator('.conta-totp-codigos li').allInnerTexts();
    assert.equal(codigos.length, 10);
    assert.equal(await pagina.evaluate(() => document.activeElement.textContent), 'Copiar códigos');
    const concluir = pagina.locator('.modal-totp .modal-rodape button');
    assert.equal(await concluir.innerText(), 'Concluir');
    assert.equal(await concluir.isDisabled(), true);
    await pagina.keyboard.press('Escape');
    assert.equal(await modal.isVisible(), true);
    assert.equal(await pagina.evaluate(() => document.activeElement.type), 'checkbox');
    await pagina.click('.modal-totp button:has-text("Copiar códigos")');
    await pagina.locator('.toast', { hasText: 'Códigos copiados' }).waitFor();
    assert.equal(await pagina.evaluate(() => navigator.clipboard.readText()), codigos.join('\r\n'));
    await capturar(pagina, 'conta-totp-codigos');
    await pagina.check('.modal-totp input[type=checkbox]');
    await concluir.click();
    await modal.waitFor({ state: 'detached' });
    await pagina.locator('.toast', { hasText: 'Verificação em duas etapas ativada' }).waitFor();
    assert.match(await texto(pagina, '.toast-success:last-child'), /Os outros computadores foram desconectados da sua conta\./);
  });

  // Three notices over the last step, at window sizes from the smallest up: none covers a button
  // of the dialog's footer or leaves the window, and with the dialog closed the stack is back in
  // its usual place. The page's clock stands still, so no notice expires while they pile up.
  for (const [largura, altura] of [[720, 480], [720, 600], [720, 700], [720, 800], [1024, 700], [1366, 768]]) {
    test(`os avisos não cobrem os botões do diálogo a ${largura}×${altura}`, async (t) => {
      const pagina = await abrir(t, 'tela=conta-2fa-codigos', { tamanho: { width: largura, height: altura } });
      await pagina.locator('.conta-totp-codigos').waitFor();
      await pausarRelogio(pagina);
      for (let n = 1; n <= 3; n++) {
        await pagina.click('.modal-totp button:has-text("Copiar códigos")');
        await pagina.locator('.toast').nth(n - 1).waitFor();
      }
      await pagina.check('.modal-totp input[type=checkbox]');
      const medir = () => pagina.evaluate(() => {
        const pilha = document.querySelector('.toasts').getBoundingClientRect();
        const cobertos = [...document.querySelectorAll('.modal-rodape button, .modal-totp input[type=checkbox]')].filter((b) => {
          const r = b.getBoundingClientRect();
          return !b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        }).map((b) => b.textContent || b.type);
        // A short window scrolls the dialog's body; its buttons keep their height.
        const espremidos = [...document.querySelectorAll('.modal-corpo .btn')]
          .filter((b) => b.getBoundingClientRect().height < (b.classList.contains('btn-sm') ? 28 : 36)).map((b) => b.textContent);
        return { cobertos, espremidos, naJanela: pilha.top >= 0 && pilha.bottom <= innerHeight };
      });
      // The stack takes its place when the page lays out the new notices.
      const esperado = { cobertos: [], espremidos: [], naJanela: true };
      let visto;
      await ate(async () => {
        visto = await medir();
        return JSON.stringify(visto) === JSON.stringify(esperado);
      }, 5000, 'os avisos fora dos botões').catch(() => {});
      assert.deepEqual(visto, esperado);
      await capturar(pagina, `conta-totp-avisos-${largura}x${altura}`);
      await pagina.click('.modal-totp .modal-rodape button');
      await pagina.locator('.modal-totp').waitFor({ state: 'detached' });
      assert.deepEqual(await pagina.evaluate(() => [document.querySelector('.toasts').style.top, document.querySelector('.toasts').style.bottom]), ['', '']);
    });
  }

  test('Escape nos dois primeiros passos fecha e devolve o foco ao botão', async (t) => {
    const pagina = await abrir(t, 'conta=logado');
    await abrirPainel(pagina);
    await pagina.click('#conta-aba-minha');
    await pagina.click('.conta-minha-2fa-ativar');
    await pagina.locator('.modal-totp').waitFor();
    await pagina.keyboard.press('Escape');
    await pagina.locator('.modal-totp').waitFor({ state: 'detached' });
    assert.equal(await pagina.evaluate(() => document.activeElement.classList.contains('conta-minha-2fa-ativar')), true);
  });
});

describe('meus dispositivos', { concurrency: CASOS_JUNTOS }, () => {
  test('este computador fora da lista: vincular com sucesso, e desvincular traz o convite de volta', async (t) => {
    const pagina = await abrir(t, 'conta=logado&este=livre');
    await abrirPainel(pagina);
    const convite = pagina.locator('.conta-avisos .alerta-info');
    await convite.waitFor();
    assert.match(await convite.innerText(), /^Este computador não está na sua lista\nVincule para acessá-lo/);
    await capturar(pagina, 'conta-disp-convite');
    await convite.locator('button').click();
    await pagina.locator('.conta-avisos .alerta-success').waitFor();
    assert.equal(await texto(pagina, '.conta-avisos'), 'Computador vinculado\nEste computador foi vinculado à sua conta.');
    await pagina.locator('tr.disp-este').waitFor();
    assert.equal(await pagina.locator('tbody tr').first().getAttribute('data-id'), '482915307');
    await pagina.click('tr.disp-este button[aria-label="Desvincular ESCRITORIO-01"]');
    const dialogo = pagina.locator('.modal-desvincular');
    await dialogo.waitFor();
    assert.equal(await texto(pagina, '.modal-desvincular .modal-titulo'), 'Desvincular ESCRITORIO-01?');
    assert.match(await texto(pagina, '.modal-desvincular .modal-corpo'), /^Este computador sai da sua lista\. Para ele voltar, use “Vincular este computador” de novo\.\nESCRITORIO-01\n482 915 307$/);
    await capturar(pagina, 'conta-disp-desvincular');
    await dialogo.locator('.btn-destructive').click();
    await pagina.locator('.toast', { hasText: 'ESCRITORIO-01 foi desvinculado' }).waitFor();
    await pagina.locator('.conta-avisos .alerta-info').waitFor();
    assert.equal(await pagina.locator('tr.disp-este').count(), 0);
  });

  for (const [vinculo, titulo, textoEsperado] of [
    ['outra', 'Vinculado a outra conta', 'Este computador já está vinculado a outra conta. Peça para quem usa essa conta desvinculá-lo e tente de novo.'],
    ['prova', 'Não foi possível vincular', 'O servidor não aceitou a confirmação deste computador. Reinicie o Ondix Viewer e tente de novo.'],
  ]) {
    test(`vincular recusado (${vinculo}): título, texto e foco em "Tentar de novo"`, async (t) => {
      const pagina = await abrir(t, `conta=logado&este=livre&vinculo=${vinculo}`);
      await abrirPainel(pagina);
      await pagina.click('.conta-avisos .alerta-info button');
      await pagina.locator('.conta-avisos .alerta-danger').waitFor();
      assert.equal(await texto(pagina, '.conta-avisos .alerta-conteudo'), `${titulo}\n${textoEsperado}`);
      assert.equal(await pagina.evaluate(() => document.activeElement.textContent), 'Tentar de novo');
      if (vinculo === 'outra') await capturar(pagina, 'conta-disp-outra-conta');
    });
  }

  test('conectar: online abre a chamada, offline não faz nada; lista vazia', async (t) => {
    const pagina = await abrir(t, 'conta=logado');
    await abrirPainel(pagina);
    await pagina.locator('.conta-tabela').waitFor();
    assert.equal(await pagina.locator('caption').innerText(), '5 dispositivos, 3 online');
    // The list drawn again by an event keeps the focus on the same button.
    await pagina.focus('tr[data-id="615204873"] button[aria-label="Desvincular NOTEBOOK-ANA"]');
    await pagina.evaluate(() => window.oxConta.online(903118442, true));
    await pagina.locator('tr[data-id="903118442"] .tag-green').waitFor();
    assert.equal(await pagina.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Desvincular NOTEBOOK-ANA');
    assert.equal(await pagina.locator('caption').innerText(), '5 dispositivos, 4 online');
    await pagina.evaluate(() => window.oxConta.online(903118442, false));
    await pagina.locator('tr[data-id="903118442"] .tag-red').waitFor();
    await pagina.click('tr[data-id="903118442"] button:has-text("Conectar")', { force: true });
    assert.equal(await pagina.locator('.modal-chamada').count(), 0);
    await pagina.click('tr[data-id="274650991"] button:has-text("Conectar")');
    await pagina.locator('.modal-chamada').waitFor();
    assert.match(await texto(pagina, '.modal-chamada .modal-eyebrow'), /274\s650\s991/);

    const vazia = await abrir(t, 'conta=logado&dispositivos=vazio');
    await abrirPainel(vazia);
    await vazia.locator('.estado-vazio').waitFor();
    assert.equal(await texto(vazia, '.estado-vazio'), 'Nenhum dispositivo vinculado\nVincule este computador para ele aparecer aqui. Faça o mesmo em cada computador que você quer acessar pela conta.');
    await capturar(vazia, 'conta-disp-vazia');
  });

  // The actions column at the window sizes people use: every row's buttons sit at the right edge
  // of the same column (this computer's row, without "Conectar", included) and in the middle of
  // their row's height.
  test('ações dos dispositivos alinhadas à direita e no meio da linha, de 720 a 1366 px', async (t) => {
    for (const [largura, altura] of [[720, 600], [1024, 700], [1366, 768]]) {
      const pagina = await abrir(t, 'conta=logado', { tamanho: { width: largura, height: altura } });
      await abrirPainel(pagina);
      await pagina.locator('tr.disp-este').waitFor();
      const linhas = await pagina.evaluate(() => [...document.querySelectorAll('.conta-tabela tbody tr')].map((tr) => {
        const celula = tr.lastElementChild.getBoundingClientRect();
        const linha = tr.getBoundingClientRect();
        const botoes = [...tr.querySelectorAll('.disp-acoes .btn')].map((b) => b.getBoundingClientRect());
        return {
          direita: Math.round(celula.right - botoes.at(-1).right),
          meio: botoes.every((b) => Math.abs((b.top + b.bottom) / 2 - (linha.top + linha.bottom) / 2) <= 1),
          entre: botoes.length === 2 ? Math.round(botoes[1].left - botoes[0].right) : null,
        };
      }));
      const padrao = linhas.find((l) => l.entre !== null);
      for (const [i, l] of linhas.entries()) {
        assert.equal(l.direita, padrao.direita, `${largura}: linha ${i} ${JSON.stringify(linhas)}`);
        assert.equal(l.meio, true, `${largura}: linha ${i} ${JSON.stringify(linhas)}`);
        if (l.entre !== null) assert.equal(l.entre, padrao.entre, `${largura}: linha ${i}`);
      }
      await capturar(pagina, `conta-disp-acoes-${largura}`);
    }
  });

  test('a sessão terminada pelo serviço com o painel fechado deixa o aviso no formulário', async (t) => {
    const pagina = await abrir(t, 'conta=logado');
    await pagina.evaluate(() => window.oxConta.sair());
    await pagina.locator('.conta-botao-topo:not(.logado)').waitFor();
    await abrirPainel(pagina);
    assert.equal(await avisos(pagina), 'Sua sessão na conta terminou. Entre de novo.');
    await capturar(pagina, 'conta-login-sessao-terminou');
  });
});
