// The main page's screens on the demonstration backend, served as static files: each screen and
// stage, with DOM assertions and a screenshot of each main state.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { CASOS_JUNTOS, ate, capturar, suiteDeTelas } from './comum.mjs';

const suite = suiteDeTelas();

async function abrir(t, consulta = 'rapido=1', tamanho = { width: 1100, height: 720 }) {
  const pagina = await suite.pagina(t, { tamanho });
  await pagina.goto(suite.url(`index.html?${consulta}`));
  return pagina;
}

const texto = (pagina, seletor) => pagina.locator(seletor).innerText();
const online = (pagina) => pagina.locator('.badge-servidor[data-fase="online"]').waitFor();
const dialogoChamada = (pagina) => pagina.locator('.modal-chamada');
const tituloChamada = (pagina) => texto(pagina, '.modal-chamada .modal-titulo');
const esperarTitulo = (pagina, titulo) =>
  pagina.waitForFunction((t) => document.querySelector('.modal-chamada .modal-titulo')?.textContent === t, titulo);

// Starts a call from the home screen; waits for the dialog unless the call may be over at once.
async function chamar(pagina, id, { esperar = true } = {}) {
  await pagina.fill('#parceiro-id', String(id));
  await pagina.click('.form-conectar button[type=submit]');
  if (esperar) await dialogoChamada(pagina).waitFor();
}

describe('página e tema', { concurrency: CASOS_JUNTOS }, () => {
  test('declara a língua, não se oferece para traduzir e carrega a fonte Sora dos arquivos embutidos', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    const r = await pagina.evaluate(async () => {
      await document.fonts.ready;
      return {
        lang: document.documentElement.lang,
        translate: document.documentElement.getAttribute('translate'),
        sora: document.fonts.check('16px Sora'),
        fonte: getComputedStyle(document.body).fontFamily,
        tokens: [...document.styleSheets].flatMap((s) => [...s.cssRules])
          .filter((r) => r.selectorText === ':root').reduce((n, r) => n + [...r.style].filter((p) => p.startsWith('--')).length, 0),
        logo: document.querySelector('.marca-logo').naturalWidth,
        titulo: document.title,
      };
    });
    assert.equal(r.lang, 'pt-BR');
    assert.equal(r.translate, 'no');
    assert.ok(r.sora, 'a fonte Sora carregou');
    assert.match(r.fonte, /^Sora, system-ui/);
    assert.equal(r.tokens, 136);
    assert.ok(r.logo > 0, 'o logo carregou');
    assert.equal(r.titulo, 'Ondix Viewer');
  });
});

describe('tela inicial', { concurrency: CASOS_JUNTOS }, () => {
  test('fases do servidor: conectando, online; offline com o erro e nova tentativa', async (t) => {
    const pagina = await abrir(t, 'rapido=1&servidor=conectando');
    assert.equal(await pagina.locator('.badge-servidor').getAttribute('data-fase'), 'conectando');
    assert.equal(await texto(pagina, '.badge-servidor'), 'Conectando');
    await pagina.evaluate(() => window.oxMock.servidor('online'));
    await online(pagina);
    assert.equal(await texto(pagina, '.badge-servidor'), 'Online');
    assert.equal(await pagina.locator('.badge-servidor').getAttribute('title'), 'Servidor: Online');
    assert.equal(await texto(pagina, '.id-proprio'), '482 915 307');
    assert.equal(await pagina.locator('.inicio-avisos').isHidden(), true);
    await capturar(pagina, 'inicio-online');

    const casos = [
      [{ fase: 'offline', erro: { tipo: 'inacessivel' } }, 'Não foi possível falar com o servidor do Ondix Viewer. Confira a conexão com a internet.'],
      [{ fase: 'offline', erro: { tipo: 'autenticacao', codigo: 'replaced' } }, 'Este ID foi conectado em outra instância do Ondix Viewer.'],
      [{ fase: 'offline', erro: { tipo: 'autenticacao', codigo: 'upgrade_required' } }, 'Esta versão do Ondix Viewer está desatualizada. Atualize o aplicativo.'],
      [{ fase: 'offline', erro: { tipo: 'autenticacao', codigo: 'unknown_device' } }, 'O servidor recusou a identificação deste computador.'],
      [{ fase: 'offline', erro: { tipo: 'registro', codigo: 'x' } }, 'Não foi possível registrar este computador.'],
      [{ fase: 'offline', erro: { tipo: 'inacessivel' }, proximaTentativa: 'futuro' },
        'Não foi possível falar com o servidor do Ondix Viewer. Confira a conexão com a internet. Nova tentativa em 10 s.'],
      [{ fase: 'offline', proximaTentativa: 'passado' }, 'Não foi possível falar com o servidor do Ondix Viewer. Confira a conexão com a internet.'],
    ];
    for (const [fase, esperado] of casos) {
      await pagina.evaluate((f) => {
        if (f.proximaTentativa === 'futuro') f.proximaTentativa = Date.now() + 10000;
        if (f.proximaTentativa === 'passado') f.proximaTentativa = Date.now() - 10000;
        window.oxMock.simular('servidor', f);
      }, fase);
      await pagina.locator('.aviso-offline').waitFor();
      assert.equal(await texto(pagina, '.aviso-offline .alerta-titulo'), 'Servidor inacessível');
      assert.equal(await pagina.locator('.aviso-offline .alerta-texto').textContent(), esperado, JSON.stringify(fase));
    }
    assert.equal(await texto(pagina, '.badge-servidor'), 'Offline');
    assert.equal(await pagina.locator('.visualmente-oculto[aria-live]').first().textContent(), 'Servidor: Offline');
    // Offline: the connect button is marked for assistive technology and a submit calls nobody.
    assert.equal(await pagina.locator('.form-conectar button[type=submit]').getAttribute('aria-disabled'), 'true');
    assert.equal(await pagina.locator('#conectar-offline').isVisible(), true);
    await pagina.fill('#parceiro-id', '123456789');
    await pagina.press('#parceiro-id', 'Enter');
    assert.equal(await dialogoChamada(pagina).count(), 0);
    await capturar(pagina, 'inicio-offline');

    // The retry button asks the backend to try again: here it comes back online.
    await pagina.click('.aviso-offline button');
    await online(pagina);
    assert.equal(await pagina.locator('.aviso-offline').count(), 0);
  });

  test('com o acesso sem confirmação ligado, o cartão deste computador não diz que cada acesso é aceito aqui', async (t) => {
    const descricao = (pagina, esperado) => pagina.waitForFunction(
      (e) => document.querySelector('.cartao-este .cartao-descricao')?.textContent === e, esperado);
    const pagina = await abrir(t, 'rapido=1&naoAssistido=ligado');
    await online(pagina);
    await descricao(pagina, 'Passe este ID a quem vai acessar.');
    await capturar(pagina, 'inicio-sem-confirmacao');
    // Turned off in the settings, each access needs to be accepted here again; turned on, not.
    await pagina.click('button[aria-label="Configurações"]');
    await pagina.getByRole('button', { name: 'Desligar' }).click();
    await pagina.waitForFunction(() => document.querySelector('.na-cabecalho .tag').textContent === 'Desligado');
    await pagina.keyboard.press('Escape');
    await descricao(pagina, 'Passe este ID a quem vai acessar. Cada acesso precisa ser aceito aqui.');
    await capturar(pagina, 'inicio-com-confirmacao');
    await pagina.click('button[aria-label="Configurações"]');
    await pagina.getByRole('button', { name: 'Ligar acesso sem confirmação' }).click();
    await pagina.getByLabel('Senha fixa', { exact: true }).fill('uma frase longa e boa');
    await pagina.getByLabel('Repita a senha fixa').fill('uma frase longa e boa');
    await pagina.check('#na-entendo');
    await pagina.click('.na-form button[type=submit]');
    await pagina.waitForFunction(() => document.querySelector('.na-cabecalho .tag').textContent === 'Ligado');
    await pagina.keyboard.press('Escape');
    await descricao(pagina, 'Passe este ID a quem vai acessar.');
  });

  test('primeira execução: registrando, depois o ID aparece', async (t) => {
    // Held in the first phase: no identity yet.
    const pagina = await abrir(t, 'servidor=registrando');
    assert.equal(await pagina.locator('.badge-servidor').getAttribute('data-fase'), 'registrando');
    assert.equal(await texto(pagina, '.linha-id-registrando'),
      'Registrando este computador… Na primeira execução o Ondix Viewer cria a identidade deste computador. Leva alguns segundos.');
    assert.equal(await pagina.locator('.id-esqueleto').count(), 1);
    await capturar(pagina, 'inicio-registrando');
    await pagina.evaluate(() => window.oxMock.simular('identidade', { deviceId: 482915307, nome: 'ESCRITORIO-01' }));
    await pagina.locator('.id-proprio').waitFor();
    assert.equal(await pagina.locator('.linha-id-registrando').count(), 0);
    // The scripted first run goes on by itself: identity, then online.
    const primeira = await abrir(t, 'primeira=1&rapido=1');
    await primeira.locator('.id-proprio').waitFor();
    await online(primeira);
  });

  test('copiar o ID põe os nove dígitos na área de transferência', async (t) => {
    const pagina = await abrir(t);
    await pagina.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await pagina.click('.btn-copiar-id');
    await pagina.locator('.toast-success').waitFor();
    assert.equal(await texto(pagina, '.toast-success .toast-titulo'), 'ID copiado');
    assert.equal(await pagina.evaluate(() => navigator.clipboard.readText()), '482915307');
  });

  test('campo do ID: agrupa, guarda o cursor e valida', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    const campo = pagina.locator('#parceiro-id');
    const ajuda = () => pagina.locator('#parceiro-id-ajuda').textContent();
    await campo.pressSequentially('12345678901');
    assert.equal(await campo.inputValue(), '123 456 789');
    assert.equal(await campo.evaluate((e) => e.selectionStart), 11);
    // Typing in the middle keeps the caret after the same count of digits.
    await campo.fill('12345');
    await campo.evaluate((e) => e.setSelectionRange(2, 2));
    await campo.press('9');
    assert.equal(await campo.inputValue(), '129 345');
    assert.equal(await campo.evaluate((e) => e.selectionStart), 3);

    const casos = [
      ['0', 'digitar', 'O ID não começa com 0.'],
      ['1234', 'sair', 'O ID tem 9 dígitos.'],
      ['482 915 307', 'digitar', 'Este é o ID deste computador.'],
      ['482.915-30', 'sair', 'O ID tem 9 dígitos.'],
      ['', 'enviar', 'O ID tem 9 dígitos.'],
    ];
    for (const [valor, como, erro] of casos) {
      await pagina.evaluate(() => location.reload());
      await online(pagina);
      await campo.pressSequentially(valor);
      if (como === 'sair') await campo.blur();
      if (como === 'enviar') await campo.press('Enter');
      assert.equal(await ajuda(), erro, `${valor} (${como})`);
      assert.equal(await campo.getAttribute('aria-invalid'), 'true');
    }
    // The own ID: submitting does not call.
    await campo.fill('482915307');
    await campo.press('Enter');
    assert.equal(await dialogoChamada(pagina).count(), 0);
    // Until the field is touched, no error shows.
    await pagina.evaluate(() => location.reload());
    await online(pagina);
    await campo.pressSequentially('1234');
    assert.equal(await ajuda(), '9 dígitos, como aparece no Ondix Viewer do parceiro.');
    assert.equal(await campo.getAttribute('aria-invalid'), null);
  });

  test('últimas conexões: nove de doze, textos de tempo e duração, limpar', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    assert.equal(await pagina.locator('.recente').count(), 9);
    const primeira = pagina.locator('.recente').first();
    assert.match(await primeira.getAttribute('aria-label'),
      /^Você acessou Financeiro-02 \(731\u00a0406\u00a0258\) · hoje \d\d:\d\d · 12 min\. Clique para conectar de novo\.$/);
    const quinta = pagina.locator('.recente').nth(4);
    assert.match(await quinta.getAttribute('aria-label'),
      /^731\u00a0410\u00a0702 acessou este computador · ontem \d\d:\d\d · 21 min · a conexão caiu$/);
    assert.match(await pagina.locator('.recente').nth(3).getAttribute('aria-label'), / · menos de 1 min\. /);
    assert.match(await pagina.locator('.recente').nth(2).getAttribute('aria-label'), / · 1 h 05 min\./);
    assert.equal(await pagina.locator('div.recente').count(), 3, 'as conexões recebidas não são botões');
    await pagina.click('.recentes-cabecalho button');
    await pagina.locator('.recentes-vazio').waitFor();
    assert.equal(await texto(pagina, '.recentes-vazio'), 'Nenhuma conexão ainda.');
    assert.equal(await pagina.locator('.recentes-cabecalho button').isHidden(), true);
  });
});

// [target, stage title after the failure, error title, error text, retry shown]
const FALHAS_DO_ROTEIRO = [
  [111111111, 'Parceiro offline', 'O computador 111\u00a0111\u00a0111 não está conectado ao Ondix Viewer agora.', true],
  [222222222, 'Parceiro ocupado', 'O computador 222\u00a0222\u00a0222 já está em outra sessão.', true],
  [333333333, 'Pedido recusado', 'O parceiro recusou o acesso.', true],
  [555555555, 'Muitos pedidos', 'Você fez muitos pedidos em pouco tempo. Aguarde um pouco e tente de novo.', false],
  [666666666, 'Falha de conexão', 'Não foi possível estabelecer a conexão com o parceiro.', true],
];

const ID = '123\u00a0456\u00a0789';
// [failure record, error title, error text, retry shown]
const TODAS_AS_FALHAS = [
  [{ tipo: 'sessao', codigo: 'target_offline' }, 'Parceiro offline', `O computador ${ID} não está conectado ao Ondix Viewer agora.`, true],
  [{ tipo: 'sessao', codigo: 'target_busy' }, 'Parceiro ocupado', `O computador ${ID} já está em outra sessão.`, true],
  [{ tipo: 'sessao', codigo: 'rejected' }, 'Pedido recusado', 'O parceiro recusou o acesso.', true],
  [{ tipo: 'sessao', codigo: 'timeout' }, 'Sem resposta', 'Ninguém respondeu ao pedido em 1 minuto.', true],
  [{ tipo: 'sessao', codigo: 'rate_limited' }, 'Muitos pedidos', 'Você fez muitos pedidos em pouco tempo. Aguarde um pouco e tente de novo.', false],
  [{ tipo: 'sessao', codigo: 'self_target' }, 'ID deste computador', 'Não é possível conectar ao próprio computador.', false],
  [{ tipo: 'sessao', codigo: 'busy' }, 'Sessão em andamento', 'Você já está em outra sessão. Encerre-a antes de conectar.', false],
  [{ tipo: 'sessao', codigo: 'internal' }, 'Problema no servidor', 'O servidor teve um problema. Tente de novo em instantes.', true],
  [{ tipo: 'sessao', codigo: 'not_found' }, 'Algo deu errado', 'A chamada não pôde ser concluída. Tente de novo.', true],
  [{ tipo: 'recusado', motivo: 'timeout' }, 'Sem resposta', 'Ninguém respondeu ao pedido em 1 minuto.', true],
  [{ tipo: 'recusado', motivo: 'busy' }, 'Parceiro ocupado', `O computador ${ID} já está em outra sessão.`, true],
  [{ tipo: 'recusado', motivo: 'locked' }, 'Acesso bloqueado',
    `Muitas senhas erradas. O acesso com senha ao computador ${ID} está bloqueado por enquanto. Sem a senha, um pedido comum ainda pode ser aceito pelo parceiro.`, false],
  [{ tipo: 'recusado', motivo: 'user_rejected' }, 'Pedido recusado', 'O parceiro recusou o acesso.', true],
  [{ tipo: 'bloqueado', lockedForSecs: 3601 }, 'Acesso bloqueado',
    `Muitas senhas erradas. O acesso com senha ao computador ${ID} ficou bloqueado por 1 h 1 min. Sem a senha, um pedido comum ainda pode ser aceito pelo parceiro.`, false],
  [{ tipo: 'encerrada', motivo: 'user_ended' }, 'Pedido recusado', 'O parceiro recusou o acesso.', true],
  [{ tipo: 'encerrada', motivo: 'timeout' }, 'Sem resposta', 'Ninguém respondeu ao pedido em 1 minuto.', true],
  [{ tipo: 'encerrada', motivo: 'peer_disconnected' }, 'Chamada encerrada', 'O parceiro encerrou antes de a sessão começar.', true],
  [{ tipo: 'conexao' }, 'Falha de conexão', 'Não foi possível estabelecer a conexão com o parceiro.', true],
  [{ tipo: 'servidor_offline' }, 'Servidor indisponível', 'A conexão com o servidor caiu durante a chamada.', true],
];

async function conferirFalha(pagina, titulo, textoErro, retentar, caso) {
  await esperarTitulo(pagina, 'Não foi possível conectar');
  assert.equal(await texto(pagina, '.chamada-erro .alerta-titulo'), titulo, caso);
  assert.equal(await pagina.locator('.chamada-erro .alerta-texto').textContent(), textoErro, caso);
  assert.equal(await pagina.locator('.chamada-erro [role=alert]').count(), 1);
  assert.equal(await pagina.locator('.modal-chamada .modal-rodape .btn-secondary').textContent(), 'Fechar', caso);
  assert.equal(await pagina.getByRole('button', { name: 'Tentar de novo' }).isVisible(), retentar, caso);
  assert.equal(await pagina.locator('.chamada-tenho-senha').isVisible(), retentar, caso);
  assert.equal(await pagina.locator('.chamada-status').isHidden(), true);
  const foco = await pagina.evaluate(() => document.activeElement.textContent);
  assert.equal(foco, retentar ? 'Tentar de novo' : 'Fechar', caso);
}

describe('diálogo de chamada', { concurrency: CASOS_JUNTOS }, () => {
  test('chamada comum: enviando, aguardando, conectando, liberada; a sessão abre', async (t) => {
    const pagina = await abrir(t, '');
    await online(pagina);
    await chamar(pagina, 123456789);
    assert.equal(await pagina.locator('.modal-chamada .modal-eyebrow').textContent(), `Conectar a ${ID}`);
    assert.equal(await tituloChamada(pagina), 'Aguardando o parceiro');
    assert.equal(await texto(pagina, '.chamada-status'), 'Aguardando o parceiro aceitar…');
    assert.equal(await pagina.evaluate(() => document.activeElement.textContent), 'Cancelar');
    await capturar(pagina, 'chamada-aguardando');
    await pagina.locator('.tela-sessao').waitFor();
    assert.equal(await dialogoChamada(pagina).count(), 0);
    assert.equal(await pagina.title(), '123 456 789 · Ondix Viewer');
    await pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0);
    await capturar(pagina, 'sessao-aberta');
    // Ended here: the screen closes at once with the notice.
    await pagina.click('.sessao-barra .btn-destructive');
    await pagina.locator('.tela-inicio:not([hidden])').waitFor();
    assert.equal(await texto(pagina, '.toast .toast-texto'), 'Você encerrou a sessão.');
    assert.equal(await pagina.title(), 'Ondix Viewer');
  });

  test('o parceiro encerra: a tela fica com o aviso até voltar', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    await chamar(pagina, 123456789, { esperar: false });
    await pagina.locator('.tela-sessao').waitFor();
    await pagina.evaluate(() => window.oxMock.encerrarRemoto());
    await pagina.getByRole('dialog', { name: 'Sessão encerrada' }).waitFor();
    assert.equal(await texto(pagina, '.app-overlay .modal-corpo'), 'A conexão com o parceiro caiu.');
    await pagina.keyboard.press('Escape');
    await pagina.locator('.tela-inicio:not([hidden])').waitFor();
    assert.equal(await pagina.locator('.tela-sessao').count(), 0);
  });

  test('senha fixa certa dispensa o aceite', async (t) => {
    const pagina = await abrir(t, '');
    await online(pagina);
    await chamar(pagina, 888888888);
    await pagina.click('.chamada-tenho-senha');
    assert.equal(await pagina.locator('.chamada-tenho-senha').getAttribute('aria-expanded'), 'true');
    assert.equal(await pagina.evaluate(() => document.activeElement.type), 'password');
    assert.equal(await pagina.getByRole('button', { name: 'Entrar com a senha' }).isDisabled(), true);
    await pagina.keyboard.type('lumen-prova-7319');
    await capturar(pagina, 'chamada-senha');
    await pagina.keyboard.press('Enter');
    await pagina.locator('.tela-sessao').waitFor();
  });

  test('senhas erradas contam as tentativas até o bloqueio', async (t) => {
    // The partner never accepts by itself: however long the five round trips take, the call stays
    // at the password.
    const pagina = await abrir(t, 'aceite=manual');
    await online(pagina);
    await chamar(pagina, 888888888);
    await pagina.click('.chamada-tenho-senha');
    const ajuda = pagina.locator('.chamada-form-senha .campo-ajuda');
    // Four wrong passwords, each sent as soon as the previous one is answered, from inside the page.
    const vistos = await pagina.evaluate(async () => {
      const entrada = document.querySelector('.chamada-form-senha input');
      const ajudaEl = document.querySelector('.chamada-form-senha .campo-ajuda');
      const mudou = (cond) => new Promise((resolve) => {
        if (cond()) return resolve();
        const o = new MutationObserver(() => { if (cond()) { o.disconnect(); resolve(); } });
        o.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      const out = [];
      for (let i = 0; i < 4; i++) {
        entrada.value = 'errada';
        entrada.dispatchEvent(new Event('input', { bubbles: true }));
        const antes = ajudaEl.textContent;
        document.querySelector('.chamada-form-senha').requestSubmit();
        await mudou(() => entrada.getAttribute('aria-invalid') === 'true' && ajudaEl.textContent !== antes && !entrada.disabled);
        out.push([ajudaEl.textContent, entrada.value, document.activeElement === entrada]);
      }
      return out;
    });
    assert.deepEqual(vistos, [
      ['Senha incorreta. Restam 4 tentativas antes do bloqueio.', '', true],
      ['Senha incorreta. Restam 3 tentativas antes do bloqueio.', '', true],
      ['Senha incorreta. Restam 2 tentativas antes do bloqueio.', '', true],
      ['Senha incorreta. Resta 1 tentativa antes do bloqueio.', '', true],
    ]);
    await capturar(pagina, 'chamada-senha-errada');
    // Typing removes the mark.
    await pagina.fill('.chamada-form-senha input', 'e');
    assert.equal(await ajuda.textContent(), 'Se o parceiro ligou o acesso sem confirmação, a senha dele dispensa o aceite.');
    await pagina.fill('.chamada-form-senha input', 'errada');
    await pagina.press('.chamada-form-senha input', 'Enter');
    await conferirFalha(pagina, 'Acesso bloqueado',
      'Muitas senhas erradas. O acesso com senha ao computador 888\u00a0888\u00a0888 ficou bloqueado por 10 min. Sem a senha, um pedido comum ainda pode ser aceito pelo parceiro.', false, 'bloqueio');
    await capturar(pagina, 'chamada-bloqueada');
    await pagina.keyboard.press('Enter');
    await dialogoChamada(pagina).waitFor({ state: 'detached' });
  });

  test('verificando a senha: botão ocupado, campo desabilitado; 777777777 bloqueia por 9 min', async (t) => {
    const pagina = await abrir(t, '');
    await online(pagina);
    await chamar(pagina, 777777777);
    await pagina.click('.chamada-tenho-senha');
    await pagina.fill('.chamada-form-senha input', 'qualquer');
    // While the check runs: the input and the button are disabled, the button spins.
    await pagina.evaluate(() => {
      const conferir = () => document.querySelector('.chamada-status')?.textContent === 'Verificando a senha…' &&
        document.querySelector('.chamada-form-senha input').disabled &&
        [...document.querySelectorAll('.modal-chamada .modal-rodape .btn-primary')].some((b) =>
          b.textContent === 'Entrar com a senha' && b.disabled && b.querySelector('.girando'));
      window.vistoVerificando = false;
      new MutationObserver(() => { window.vistoVerificando ||= conferir(); })
        .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await pagina.getByRole('button', { name: 'Entrar com a senha' }).click();
    await conferirFalha(pagina, 'Acesso bloqueado',
      'Muitas senhas erradas. O acesso com senha ao computador 777\u00a0777\u00a0777 ficou bloqueado por 9 min. Sem a senha, um pedido comum ainda pode ser aceito pelo parceiro.', false, '777');
    assert.equal(await pagina.evaluate(() => window.vistoVerificando), true);
  });

  test('falhas do roteiro do parceiro', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    for (const [alvo, titulo, textoErro, retentar] of FALHAS_DO_ROTEIRO) {
      await chamar(pagina, alvo);
      await conferirFalha(pagina, titulo, textoErro, retentar, String(alvo));
      if (alvo === 111111111) await capturar(pagina, 'chamada-falhou');
      await pagina.keyboard.press('Escape');
      await dialogoChamada(pagina).waitFor({ state: 'detached' });
    }
  });

  test('cada linha de falha: título, texto e se há nova tentativa', async (t) => {
    const pagina = await abrir(t, '');
    await online(pagina);
    await chamar(pagina, 444444444);
    // The scripted call has reached its last stage before the long wait.
    await pagina.waitForFunction(() => window.oxMock.estado().chamada?.sessionId);
    for (const [erro, titulo, textoErro, retentar] of TODAS_AS_FALHAS) {
      await pagina.evaluate((e) => window.oxMock.simular('chamada', { etapa: 'falhou', alvo: 123456789, erro: e }), erro);
      // Stages for another target are ignored.
      await pagina.evaluate((e) => window.oxMock.simular('chamada', { etapa: 'falhou', alvo: 444444444, erro: e }), erro);
      await conferirFalha(pagina, titulo, textoErro.replace(/123\u00a0456\u00a0789/g, '444\u00a0444\u00a0444'), retentar, JSON.stringify(erro));
      await pagina.evaluate(() => window.oxMock.simular('chamada', { etapa: 'aguardando_aceite', alvo: 444444444 }));
      await esperarTitulo(pagina, 'Aguardando o parceiro');
    }
  });

  test('nova tentativa reenvia a senha digitada; cancelar e Escape fecham', async (t) => {
    // Scripted delays at full length: no stage moves on while the test looks at one.
    const pagina = await abrir(t, '');
    await online(pagina);
    await chamar(pagina, 666666666);
    await pagina.click('.chamada-tenho-senha');
    await pagina.fill('.chamada-form-senha input', 'uma senha');
    await esperarTitulo(pagina, 'Não foi possível conectar');
    // Enter in the form after a failure retries.
    await pagina.press('.chamada-form-senha input', 'Enter');
    await esperarTitulo(pagina, 'Aguardando o parceiro');
    await pagina.waitForFunction(() => document.querySelector('.chamada-status').textContent ===
      'Aguardando o parceiro aceitar… A senha será usada assim que a conexão abrir.');
    await esperarTitulo(pagina, 'Não foi possível conectar');
    await pagina.getByRole('button', { name: 'Tentar de novo' }).click();
    await esperarTitulo(pagina, 'Aguardando o parceiro');
    // Escape cancels a call under way; the focus comes back to where it was.
    await pagina.keyboard.press('Escape');
    await dialogoChamada(pagina).waitFor({ state: 'detached' });
    assert.equal(await pagina.evaluate(() => document.activeElement.textContent), 'Conectar');
    // Cancel as well; a second connect while the dialog is open does nothing.
    await chamar(pagina, 444444444);
    await pagina.evaluate(() => document.querySelector('.form-conectar').requestSubmit());
    assert.equal(await dialogoChamada(pagina).count(), 1);
    await pagina.click('.modal-chamada .modal-fechar');
    await dialogoChamada(pagina).waitFor({ state: 'detached' });
    // Authenticated: Escape leaves the dialog as it is.
    await chamar(pagina, 444444444);
    await pagina.waitForFunction(() => window.oxMock.estado().chamada?.sessionId);
    await pagina.evaluate(() => window.oxMock.simular('chamada', { etapa: 'autenticada', alvo: 444444444 }));
    await esperarTitulo(pagina, 'Acesso liberado');
    await pagina.keyboard.press('Escape');
    assert.equal(await dialogoChamada(pagina).count(), 1);
    assert.equal(await pagina.locator('.modal-chamada .modal-rodape .btn-secondary').isDisabled(), true);
    assert.equal(await pagina.locator('.chamada-tenho-senha').isHidden(), true);
  });

  test('só o teclado: Tab fica dentro do diálogo, Enter chama, Escape cancela', async (t) => {
    // Scripted delays at full length: no stage moves on while the test looks at one.
    const pagina = await abrir(t, '');
    await online(pagina);
    assert.equal(await pagina.evaluate(() => document.activeElement.id), 'parceiro-id');
    await pagina.keyboard.type('444444444');
    await pagina.keyboard.press('Enter');
    await dialogoChamada(pagina).waitFor();
    const focos = [];
    for (let i = 0; i < 4; i++) {
      await pagina.keyboard.press('Tab');
      focos.push(await pagina.evaluate(() => document.activeElement.getAttribute('aria-label') ?? document.activeElement.textContent));
    }
    assert.deepEqual(focos, ['Cancelar e fechar', 'Tenho a senha de acesso', 'Cancelar', 'Cancelar e fechar']);
    await pagina.keyboard.press('Shift+Tab');
    assert.equal(await pagina.evaluate(() => document.activeElement.textContent), 'Cancelar');
    // The page behind is inert.
    assert.equal(await pagina.locator('#app').evaluate((e) => e.inert), true);
    await pagina.keyboard.press('Escape');
    await dialogoChamada(pagina).waitFor({ state: 'detached' });
    assert.equal(await pagina.locator('#app').evaluate((e) => e.inert), false);
  });
});

describe('pedido de acesso', { concurrency: CASOS_JUNTOS }, () => {
  test('aceitar: aviso de sessão controlada na tela inicial, encerrar', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    await pagina.evaluate(() => window.oxMock.pedido());
    const dialogo = pagina.getByRole('alertdialog');
    await dialogo.waitFor();
    assert.equal(await dialogo.getAttribute('aria-labelledby').then((id) => pagina.locator(`#${id}`).textContent()),
      'Notebook da Marina quer acessar este computador');
    assert.equal(await texto(pagina, '.pedido-computador'), 'Computador Notebook da Marina');
    assert.equal(await pagina.locator('.pedido-id').textContent(), 'ID 731\u00a0406\u00a0258');
    assert.match(await texto(pagina, '.pedido-contador'), /^Recusa automática em (60|59|58) s$/);
    assert.equal(await pagina.evaluate(() => document.activeElement.textContent), 'Recusar');
    await capturar(pagina, 'pedido');
    await pagina.getByRole('button', { name: 'Aceitar' }).click();
    await dialogo.waitFor({ state: 'detached' });
    await pagina.locator('.inicio-avisos .alerta-warn').waitFor();
    assert.equal(await texto(pagina, '.inicio-avisos .alerta-titulo'), 'Notebook da Marina está conectado a este computador');
    // The session's verification code, as the partner's toolbar shows it.
    const codigo = await pagina.evaluate(() => window.oxMock.estado().sessao.codigoVerificacao);
    assert.match(codigo, /^\d{4}$/);
    assert.equal(await pagina.locator('.inicio-controlado-codigo [aria-hidden=true]').textContent(), `Código ${codigo}`);
    assert.equal(await pagina.locator('.inicio-controlado-codigo .visualmente-oculto').textContent(),
      `Código de verificação ${codigo}: confira com o parceiro; o mesmo código aparece na tela dele.`);
    await capturar(pagina, 'inicio-sessao-controlada');
    await pagina.getByRole('button', { name: 'Encerrar sessão' }).click();
    await pagina.locator('.toast .toast-titulo').waitFor();
    assert.equal(await texto(pagina, '.toast .toast-titulo'), 'Sessão encerrada.');
    assert.equal(await pagina.locator('.inicio-avisos').isHidden(), true);
  });

  test('o aviso de sessão controlada diz o que o parceiro não vê nem controla', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    await pagina.evaluate(() => window.oxMock.pedido());
    await pagina.getByRole('alertdialog').waitFor();
    await pagina.getByRole('button', { name: 'Aceitar' }).click();
    const aviso = pagina.locator('.inicio-avisos .alerta-warn .alerta-texto');
    await aviso.waitFor();
    const tela = (estado, motivo) => pagina.evaluate(([e, m]) => window.oxMock.simular('sessaoTela',
      { sessionId: window.oxMock.estado().sessao.sessionId, estado: e, motivo: m }), [estado, motivo]);
    const esperarTexto = (texto) => pagina.waitForFunction((x) =>
      document.querySelector('.inicio-avisos .alerta-warn .alerta-texto')?.textContent === x, texto);
    const encerrar = 'Use o botão Encerrar na janela de sessão ativa, ou aqui.';
    for (const [motivo, texto] of [
      ['permissao', 'O parceiro não vê a sua tela: a permissão de gravação de tela foi negada.'],
      ['indisponivel', 'O parceiro não vê a sua tela: esta área de trabalho não ofereceu acesso à tela para o Ondix Viewer.'],
      ['interrompida', 'O parceiro não vê mais a sua tela: o compartilhamento da tela foi interrompido neste computador.'],
    ]) {
      await tela('sem_tela', motivo);
      await esperarTexto(`${texto} ${encerrar}`);
      if (motivo === 'permissao') await capturar(pagina, 'inicio-sessao-controlada-sem-tela');
    }
    await tela('so_visualizacao');
    await esperarTexto(`Somente visualização: o parceiro vê a sua tela, mas o mouse e o teclado dele não chegam a este computador. ${encerrar}`);
    await capturar(pagina, 'inicio-sessao-controlada-so-visualizacao');
    // Another session's state changes nothing; the picture back clears the line.
    await pagina.evaluate(() => window.oxMock.simular('sessaoTela',
      { sessionId: '00000000-0000-4000-8000-000000000000', estado: 'sem_tela', motivo: 'permissao' }));
    await tela('com_tela');
    await esperarTexto(encerrar);
  });

  test('recusar, Escape e o fim da contagem recusam; o leitor fala aos 5 s', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    const dialogo = pagina.getByRole('alertdialog');
    await pagina.evaluate(() => window.oxMock.pedido());
    await pagina.getByRole('button', { name: 'Recusar' }).click();
    await dialogo.waitFor({ state: 'detached' });
    await pagina.evaluate(() => window.oxMock.pedido());
    await dialogo.waitFor();
    await pagina.keyboard.press('Escape');
    await dialogo.waitFor({ state: 'detached' });
    assert.equal(await pagina.locator('.toast').count(), 0);
    // A request with 5.5 s left: the counter, a fifth-ish bar, the spoken 5, then the refusal.
    await pagina.evaluate(() => window.oxMock.simular('pedido', {
      sessionId: 'c0ffee00-0000-4000-8000-000000000001', deId: 615204873, deNome: 'Caixa 3', expiraEm: Date.now() + 5500,
    }));
    await dialogo.waitFor();
    assert.match(await texto(pagina, '.pedido-contador'), /^Recusa automática em [3-6] s$/);
    await pagina.evaluate(() => {
      const regiao = document.querySelector('.modal-pedido [aria-live]');
      window.falado = [regiao.textContent];
      new MutationObserver(() => window.falado.push(regiao.textContent)).observe(regiao, { childList: true, characterData: true, subtree: true });
    });
    await dialogo.waitFor({ state: 'detached' });
    assert.deepEqual(await pagina.evaluate(() => window.falado.filter(Boolean)), ['Recusa automática em 5 segundos']);
    await pagina.locator('.toast .toast-titulo').waitFor();
    assert.equal(await texto(pagina, '.toast .toast-titulo'), 'Pedido recusado por falta de resposta');
    // A request already expired is refused on the first tick.
    await pagina.evaluate(() => window.oxMock.simular('pedido', {
      sessionId: 'c0ffee00-0000-4000-8000-000000000002', deId: 615204873, deNome: 'Caixa 3', expiraEm: Date.now() - 1,
    }));
    await pagina.waitForFunction(() => document.querySelectorAll('.toast').length === 2);
    assert.equal(await dialogo.count(), 0);
  });

  test('nomes do parceiro sem caracteres de controle; conta verificada; pedido sobre a chamada', async (t) => {
    // Scripted delays at full length: no stage moves on while the test looks at one.
    const pagina = await abrir(t, '');
    await online(pagina);
    await chamar(pagina, 444444444);
    await pagina.evaluate(() => window.oxMock.simular('pedido', {
      sessionId: 'c0ffee00-0000-4000-8000-000000000003', deId: 615204873,
      deNome: 'Suporte\u202e\u200bexe.txt\u2066 ', expiraEm: Date.now() + 60000,
      conta: { nome: '  Ana\u202eSouza ', foto: null },
    }));
    await pagina.getByRole('alertdialog').waitFor();
    const textos = await pagina.locator('.modal-pedido').evaluate((e) => e.textContent);
    assert.doesNotMatch(textos, /[\u202a-\u202e\u2066-\u2069\u200b-\u200f]/);
    assert.equal(await texto(pagina, '.pedido-conta-nome'), 'AnaSouza');
    assert.equal(await texto(pagina, '.pedido-computador'), 'Computador Suporteexe.txt');
    assert.match(await texto(pagina, '.pedido-conta .tag-green'), /^Conta verificada\s+Nome e foto da conta Ondix/);
    await capturar(pagina, 'pedido-conta');
    // Escape answers only the top dialog: the request is refused, the call dialog stays.
    await pagina.keyboard.press('Escape');
    await pagina.getByRole('alertdialog').waitFor({ state: 'detached' });
    assert.equal(await dialogoChamada(pagina).count(), 1);
    assert.equal(await dialogoChamada(pagina).evaluate((e) => e.closest('.app-overlay').inert), false);
    assert.equal(await pagina.locator('#app').evaluate((e) => e.inert), true);
    await pagina.keyboard.press('Escape');
    await dialogoChamada(pagina).waitFor({ state: 'detached' });
  });

  test('o bloqueio da senha fixa fica como aviso até ser fechado', async (t) => {
    const pagina = await abrir(t);
    await online(pagina);
    await pagina.evaluate(() => window.oxMock.bloqueio());
    await pagina.locator('.toast-error').waitFor();
    assert.equal(await texto(pagina, '.toast-error .toast-texto'),
      '5 senhas fixas erradas seguidas. O acesso sem confirmação fica bloqueado por 10 min. Pedidos comuns, com aceite, continuam chegando.');
    await capturar(pagina, 'aviso-bloqueio');
    await pagina.click('.toast-error .toast-fechar');
    assert.equal(await pagina.locator('.toast-error').count(), 0);
  });
});

describe('configurações', { concurrency: CASOS_JUNTOS }, () => {
  test('ligar o acesso sem confirmação: validação, 12 a 128 caracteres, IDs, elevação negada, sucesso, desligar', async (t) => {
    const pagina = await abrir(t, '');
    await online(pagina);
    await pagina.click('button[aria-label="Configurações"]');
    await pagina.locator('.tela-config').waitFor();
    assert.equal(await pagina.title(), 'Configurações · Ondix Viewer');
    await pagina.locator('.na-cabecalho .tag:not([hidden])').waitFor();
    assert.equal(await texto(pagina, '.na-cabecalho .tag'), 'Desligado');
    assert.equal(await texto(pagina, '.na-admin'), 'O sistema vai pedir a senha de administrador para aplicar.');
    await capturar(pagina, 'config-desligado');
    await pagina.getByRole('button', { name: 'Ligar acesso sem confirmação' }).click();
    const senha = pagina.getByLabel('Senha fixa', { exact: true });
    const repetir = pagina.getByLabel('Repita a senha fixa');
    const ids = pagina.getByLabel(/IDs que podem entrar/);
    assert.equal(await pagina.evaluate(() => document.activeElement.id), await senha.getAttribute('id'));
    // Six characters are not enough for the program: the form says so itself.
    await senha.fill('abcdef');
    await repetir.fill('abcdef');
    await ids.fill('615 204 873; 615-204-873, 389771045');
    await pagina.click('.na-form button[type=submit]');
    const ajuda = (campo) => campo.evaluate((e) => document.getElementById(e.getAttribute('aria-describedby')).textContent);
    assert.equal(await ajuda(senha), 'A senha fixa precisa ter pelo menos 12 caracteres.');
    assert.equal(await pagina.evaluate(() => document.activeElement.type), 'password');
    assert.equal(await texto(pagina, '#na-entendo-ajuda'), 'Marque para confirmar que entendeu o risco.');
    await capturar(pagina, 'config-form-erros');
    await senha.fill('x'.repeat(129));
    assert.equal(await ajuda(senha), 'A senha fixa pode ter no máximo 128 caracteres.');
    await senha.fill('recusar-esta-senha');
    assert.equal(await ajuda(repetir), 'As senhas não são iguais.');
    await repetir.fill('recusar-esta-senha');
    await ids.fill('615 204 873, 12345');
    await pagina.check('#na-entendo');
    await pagina.click('.na-form button[type=submit]');
    assert.equal(await ajuda(ids), '“12345” não é um ID válido (9 dígitos, sem começar com 0).');
    await ids.fill('615 204 873; 615-204-873, 389771045');
    await pagina.click('.na-form button[type=submit]');
    await pagina.locator('.na-form .alerta-danger').waitFor();
    assert.equal(await texto(pagina, '.na-form .alerta-danger .alerta-titulo'), 'Permissão de administrador negada');
    assert.equal(await texto(pagina, '.na-form .alerta-danger .alerta-texto'), 'O sistema não deu permissão de administrador. Nada foi alterado.');
    assert.equal(await senha.inputValue(), 'recusar-esta-senha', 'o formulário guarda os valores');
    // The busy button comes back exactly as it was.
    assert.equal(await texto(pagina, '.na-form button[type=submit]'), 'Ligar acesso sem confirmação');
    assert.equal(await pagina.locator('.na-form button[type=submit]').isEnabled(), true);
    assert.equal(await pagina.getByRole('button', { name: 'Cancelar' }).isEnabled(), true);
    // Where nobody could be asked (no authorization service), the box does not say that permission was refused.
    await senha.fill('sem-pedido-esta-senha');
    await repetir.fill('sem-pedido-esta-senha');
    await pagina.click('.na-form button[type=submit]');
    await pagina.locator('.na-form button[type=submit]:not([aria-busy])').waitFor();
    assert.equal(await texto(pagina, '.na-form .alerta-danger .alerta-titulo'), 'Não foi possível pedir a permissão de administrador');
    assert.equal(await texto(pagina, '.na-form .alerta-danger .alerta-texto'), 'O sistema não conseguiu pedir a permissão de administrador. Nada foi alterado.');
    await capturar(pagina, 'config-sem-pedido');
    await senha.fill('uma frase longa e boa');
    await repetir.fill('uma frase longa e boa');
    await pagina.click('.na-form button[type=submit]');
    assert.equal(await texto(pagina, '.na-form button[type=submit]'), 'Aguardando a permissão de administrador…');
    await pagina.locator('.toast-success').waitFor();
    assert.equal(await texto(pagina, '.toast-success .toast-titulo'), 'Acesso sem confirmação ligado');
    assert.equal(await texto(pagina, '.na-cabecalho .tag'), 'Ligado');
    assert.deepEqual(await pagina.locator('.na-ids-lista li').allTextContents(), ['615\u00a0204\u00a0873', '389\u00a0771\u00a0045']);
    assert.equal(await pagina.evaluate(() => document.activeElement.textContent), 'Ligado');
    await capturar(pagina, 'config-ligado');
    await pagina.getByRole('button', { name: 'Desligar' }).click();
    await pagina.waitForFunction(() => document.querySelector('.na-cabecalho .tag').textContent === 'Desligado');
    // Escape closes the screen and brings the title back.
    await pagina.keyboard.press('Escape');
    await pagina.locator('.tela-config').waitFor({ state: 'hidden' });
    assert.equal(await pagina.title(), 'Ondix Viewer');
    assert.equal(await pagina.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Configurações');
  });
});

describe('larguras pequenas', { concurrency: CASOS_JUNTOS }, () => {
  test('a janela mínima de 720x480 mostra o ID e o campo', async (t) => {
    const pagina = await abrir(t, 'rapido=1', { width: 720, height: 480 });
    await online(pagina);
    assert.equal(await pagina.locator('.id-proprio').isVisible(), true);
    await capturar(pagina, 'inicio-720x480');
  });

  test('configurações com pouco conteúdo: o painel começa logo abaixo das abas (ou ao lado delas)', async (t) => {
    for (const [largura, altura] of [[720, 600], [1024, 700]]) {
      const pagina = await abrir(t, 'mock=1&rapido=1&tela=config-registro-vazio', { width: largura, height: altura });
      await pagina.locator('.config-painel .estado-vazio').waitFor();
      const r = await pagina.evaluate(() => {
        const abas = document.querySelector('.config-abas').getBoundingClientRect();
        const painel = document.querySelector('.config-painel').getBoundingClientRect();
        return { vao: painel.top - abas.bottom, alturaAbas: abas.height, espaco: parseFloat(getComputedStyle(document.querySelector('.config-corpo')).rowGap) };
      });
      if (largura < 760) assert.equal(r.vao, r.espaco, `${largura}: ${JSON.stringify(r)}`);
      else assert.equal(r.vao, -r.alturaAbas, `${largura}: ${JSON.stringify(r)}`);
      await capturar(pagina, `config-registro-vazio-${largura}`);
    }
  });
});

describe('tela da sessão', { concurrency: CASOS_JUNTOS }, () => {
  // `antes` runs in the page before the call.
  const abrirSessao = async (t, antes) => {
    const pagina = await abrir(t);
    await online(pagina);
    if (antes) await pagina.evaluate(antes);
    await chamar(pagina, 123456789, { esperar: false });
    await pagina.locator('.tela-sessao').waitFor();
    await pagina.waitForFunction(() => document.querySelector('.sessao-video').videoWidth > 0);
    return pagina;
  };
  const vistos = (pagina, tipo) => pagina.evaluate((ti) => window.oxMock.controlVisto()
    .map((x) => JSON.parse(x)).filter((m) => m.type === ti), tipo);
  const host = (pagina, m) => pagina.evaluate((x) => window.oxMock.controlHost(x), JSON.stringify(m));

  test('tela da sessão: barra, código, caminho, medidor, monitores e recolher', async (t) => {
    // What the rating reads — the round trip, the jitter and the loss — is pinned to a sound link's
    // figures: on a loaded machine the loopback's own vary with the load, not with the page. Every
    // other figure, and the path, are the connection's own.
    const pagina = await abrirSessao(t, () => {
      const original = RTCPeerConnection.prototype.getStats;
      RTCPeerConnection.prototype.getStats = async function (...args) {
        const relatorios = await original.apply(this, args);
        const fixo = (r) => {
          if (r.type === 'candidate-pair') return { ...r, currentRoundTripTime: 0.002 };
          if (r.type === 'inbound-rtp' && r.kind === 'video') return { ...r, jitter: 0.004, packetsLost: 0 };
          return r;
        };
        return new Map([...relatorios].map(([id, r]) => [id, fixo(r)]));
      };
    });
    const regiao = pagina.getByRole('region', { name: 'Tela remota de Computador 123\u00a0456\u00a0789' });
    await regiao.waitFor();
    assert.equal(await pagina.locator('.sessao-espera').isHidden(), true);
    const barra = pagina.getByRole('toolbar', { name: 'Barra da sessão' });
    assert.equal(await barra.locator('.sessao-parceiro').innerText(), 'Computador 123\u00a0456\u00a0789');
    assert.equal(await pagina.locator('.sessao-parceiro-id').count(), 0);

    // The code: visible as "Código NNNN", the same as the session's, with its hint for screen readers.
    const codigo = await pagina.evaluate(() => window.oxMock.estado().sessao.codigoVerificacao);
    assert.match(codigo, /^\d+$/);
    assert.equal(await pagina.locator('.sessao-codigo [aria-hidden=true]').textContent(), `Código ${codigo}`);
    assert.equal(await pagina.locator('.sessao-codigo .visualmente-oculto').textContent(),
      `Código de verificação ${codigo}: confira com o parceiro; o mesmo código aparece na tela dele.`);
    // A control that is not offered yet says so in the person's words, as its name and its tooltip.
    const cad = barra.locator('button[title^="Ctrl+Alt+Del"]');
    assert.equal(await cad.getAttribute('title'), 'Ctrl+Alt+Del: ainda não disponível');
    assert.equal(await cad.getAttribute('aria-label'), 'Ctrl+Alt+Del: ainda não disponível');
    assert.equal(await cad.isDisabled(), true);

    // The path comes from the connection's own statistics (loopback: direct) and the meter from
    // the second sample on; the panel shows the figures.
    await pagina.locator('.sessao-barra .tag[data-conexao="direto"]').waitFor();
    assert.equal(await pagina.locator('.sessao-barra .tag[data-conexao="direto"]').getAttribute('title'), 'Conexão direta entre os dois computadores');
    const medidor = pagina.locator('.sessao-medidor');
    await medidor.waitFor();
    assert.equal(await medidor.getAttribute('data-qualidade'), 'boa');
    assert.equal(await medidor.getAttribute('aria-label'), 'Qualidade da conexão: Boa. Clique para ver os detalhes.');
    await medidor.click();
    const painel = pagina.getByRole('dialog', { name: 'Qualidade da conexão' });
    await painel.waitFor();
    assert.equal(await medidor.getAttribute('aria-expanded'), 'true');
    const termos = await painel.locator('dt').allTextContents();
    assert.deepEqual(termos, ['Latência (ida e volta)', 'Variação', 'Perda de pacotes', 'Recebendo', 'Quadros por segundo', 'Resolução']);
    // The encoder starts small and grows, so only the form of the size is fixed.
    await pagina.waitForFunction(() => /^\d+×\d+$/.test([...document.querySelectorAll('.sessao-medidor-lista dd')].at(-1)?.textContent));
    assert.match((await painel.locator('dd').allTextContents())[0], /^\d+ ms$/);
    await capturar(pagina, 'sessao-medidor');
    await pagina.keyboard.press('Escape');
    await painel.waitFor({ state: 'hidden' });
    assert.equal(await pagina.evaluate(() => document.activeElement.classList.contains('sessao-medidor')), true);

    // One display: no selector. Two: the primary is chosen; the user's choice goes to the host and
    // survives a new list that still has it; a list without it falls back to the primary.
    const lista = (displays) => host(pagina, { type: 'displays.list', displays });
    const seletor = pagina.locator('.sessao-monitor');
    await lista([{ id: 1, width: 1280, height: 720, scale: 1, primary: true }]);
    await pagina.waitForFunction(() => document.querySelector('.sessao-monitor-select').options.length === 1);
    assert.equal(await seletor.isHidden(), true);
    await lista([{ id: 4, width: 1920, height: 1080, scale: 1, primary: false }, { id: 7, width: 1280, height: 720, scale: 1, primary: true }]);
    await seletor.waitFor();
    const select = pagina.getByRole('combobox', { name: 'Monitor exibido' });
    assert.deepEqual(await select.locator('option').allTextContents(), ['Monitor 1 · 1920×1080', 'Monitor 2 (principal) · 1280×720']);
    assert.equal(await select.inputValue(), '7');
    await select.selectOption('4');
    await pagina.waitForFunction(() => window.oxMock.controlVisto().some((x) => x.includes('display.select')));
    assert.deepEqual(await vistos(pagina, 'display.select'), [{ type: 'display.select', id: 4 }]);
    await lista([{ id: 4, width: 1920, height: 1080, scale: 1, primary: false }, { id: 7, width: 1280, height: 720, scale: 1, primary: true },
      { id: 'x', width: 1, height: 1, primary: true }]);
    await pagina.waitForFunction(() => document.querySelector('.sessao-monitor-select').options.length === 2);
    assert.equal(await select.inputValue(), '4');
    await lista([{ id: 9, width: 800, height: 600, scale: 1, primary: false }, { id: 7, width: 1280, height: 720, scale: 1, primary: true }]);
    await pagina.waitForFunction(() => document.querySelector('.sessao-monitor-select').options[0].value === '9');
    assert.equal(await select.inputValue(), '7');
    await capturar(pagina, 'sessao-barra');

    // Collapse: the handle takes the focus; expanding gives it back to the collapse button.
    await pagina.getByRole('button', { name: 'Recolher barra' }).click();
    await barra.waitFor({ state: 'hidden' });
    assert.equal(await pagina.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Mostrar barra');
    await capturar(pagina, 'sessao-recolhida');
    await pagina.keyboard.press('Enter');
    await barra.waitFor();
    assert.equal(await pagina.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Recolher barra');
    assert.equal(await pagina.getByRole('button', { name: 'Mostrar barra' }).isHidden(), true);

    // The partner ends: the toolbar goes, the dialog says so, Escape goes home.
    await pagina.evaluate(() => window.oxMock.encerrarRemoto());
    await pagina.getByRole('dialog', { name: 'Sessão encerrada' }).waitFor();
    assert.equal(await barra.isHidden(), true);
    assert.equal(await pagina.evaluate(() => document.querySelector('.sessao-video').srcObject), null);
    await pagina.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await capturar(pagina, 'sessao-encerrada');
    await pagina.keyboard.press('Escape');
    await pagina.locator('.tela-inicio:not([hidden])').waitFor();
  });

  test('tela da sessão: sem imagem do outro computador, o aviso toma o lugar da imagem', async (t) => {
    const pagina = await abrirSessao(t);
    const video = pagina.locator('.sessao-video');
    const visivel = () => video.evaluate((v) => getComputedStyle(v).visibility);
    // The host has no picture to show: an empty display list.
    await host(pagina, { type: 'displays.list', displays: [] });
    const aviso = pagina.getByRole('alert').filter({ hasText: 'A tela do outro computador não pode ser mostrada' });
    await aviso.waitFor();
    assert.equal(await aviso.locator('.sessao-sem-tela-texto').textContent(),
      'O computador do parceiro não deixou o Ondix Viewer compartilhar a tela dele: a permissão foi negada, o compartilhamento foi interrompido ou a área de trabalho de lá não oferece esse acesso. O parceiro vê o motivo no computador dele.');
    assert.equal(await visivel(), 'hidden');
    assert.equal(await pagina.locator('.sessao-espera').isHidden(), true);
    assert.equal(await pagina.locator('.sessao-monitor').isHidden(), true);
    await capturar(pagina, 'sessao-sem-tela');
    // A host that names why: the reason takes the general text's place; a reason the page does
    // not know, or one beside displays, changes nothing.
    const geral = await aviso.locator('.sessao-sem-tela-texto').textContent();
    const textoAviso = (esperado) => pagina.waitForFunction((x) =>
      document.querySelector('.sessao-sem-tela-texto')?.textContent === x, esperado);
    for (const [unavailable, esperado, captura] of [
      ['permission', 'A permissão de gravação de tela foi negada no computador do parceiro.', 'sessao-sem-tela-permissao'],
      ['unsupported', 'A área de trabalho do computador do parceiro não oferece ao Ondix Viewer acesso à tela.', 'sessao-sem-tela-sem-acesso'],
      ['ended', 'O compartilhamento da tela foi interrompido no computador do parceiro.', 'sessao-sem-tela-interrompida'],
      ['bateria', geral],
      [{ ended: null }, geral],
    ]) {
      await host(pagina, { type: 'displays.list', displays: [], unavailable });
      await textoAviso(esperado);
      assert.equal(await aviso.isVisible(), true);
      assert.equal(await visivel(), 'hidden');
      if (captura) await capturar(pagina, captura);
    }
    await host(pagina, { type: 'displays.list', displays: [], unavailable: 'ended' });
    await textoAviso('O compartilhamento da tela foi interrompido no computador do parceiro.');
    // The picture comes back with a list of displays.
    await host(pagina, { type: 'displays.list', displays: [{ id: 0, width: 1280, height: 720, scale: 1, primary: true }], unavailable: 'permission' });
    await aviso.waitFor({ state: 'hidden' });
    assert.equal(await visivel(), 'visible');
    assert.equal(await pagina.locator('.sessao-espera').isHidden(), true);
    assert.equal(await pagina.locator('.sessao-so-visualizacao').isHidden(), true);
  });

  test('tela da sessão: somente visualização, a barra diz que o mouse e o teclado não chegam', async (t) => {
    const pagina = await abrirSessao(t);
    const tag = pagina.getByRole('toolbar', { name: 'Barra da sessão' }).locator('.sessao-so-visualizacao');
    const um = [{ id: 0, width: 1280, height: 720, scale: 1, primary: true }];
    assert.equal(await tag.isHidden(), true);
    await host(pagina, { type: 'displays.list', displays: um, view_only: true });
    await tag.waitFor();
    assert.equal(await tag.innerText(), 'Somente visualização');
    assert.equal(await tag.getAttribute('title'),
      'O computador do parceiro mostra a tela, mas o seu mouse e o seu teclado não chegam até ele.');
    // The theme's warning tag, and the picture stays.
    assert.match(await tag.getAttribute('class'), /\btag-amber\b/);
    assert.equal(await pagina.locator('.sessao-video').evaluate((v) => getComputedStyle(v).visibility), 'visible');
    await pagina.waitForFunction(() => document.querySelector('.tela-sessao [aria-live=polite]')?.textContent ===
      'Somente visualização. O computador do parceiro mostra a tela, mas o seu mouse e o seu teclado não chegam até ele.');
    await capturar(pagina, 'sessao-so-visualizacao');
    // In the narrowest toolbar the label goes, the tooltip and the screen reader's text stay.
    await pagina.setViewportSize({ width: 520, height: 600 });
    await pagina.waitForFunction(() => document.querySelector('.sessao-barra').classList.contains('minima'));
    assert.equal(await tag.isVisible(), true);
    assert.equal(await tag.locator('.rotulo-tag').textContent(), 'Somente visualização');
    await capturar(pagina, 'sessao-so-visualizacao-estreita');
    await pagina.setViewportSize({ width: 1100, height: 720 });
    // Only `true` counts; a list without the key, or with no picture, has no such notice.
    for (const lista of [{ displays: um, view_only: 'true' }, { displays: um }, { displays: [], view_only: true }]) {
      await host(pagina, { type: 'displays.list', displays: um, view_only: true });
      await tag.waitFor();
      await host(pagina, { type: 'displays.list', ...lista });
      await tag.waitFor({ state: 'hidden' });
    }
  });

  // The meter reads the connection's statistics every second for the whole session: with its
  // panel closed a sample that leaves the rating as it was changes nothing on the page, and with
  // the panel open the figures change in place. (Nodes and layout work made each second stay in
  // the renderer until a full garbage collection, which a quiet session page seldom has: some
  // 1,400 nodes a minute when the panel was made again at each sample.)
  test('tela da sessão: o medidor atualiza os números sem criar nós', async (t) => {
    const pagina = await abrirSessao(t, () => {
      const original = RTCPeerConnection.prototype.getStats;
      window.__medicoes = 0;
      RTCPeerConnection.prototype.getStats = async function (...args) {
        const relatorios = await original.apply(this, args);
        const fixo = (r) => {
          if (r.type === 'candidate-pair') return { ...r, currentRoundTripTime: 0.002 };
          if (r.type === 'inbound-rtp' && r.kind === 'video') return { ...r, jitter: 0.004, packetsLost: 0 };
          return r;
        };
        window.__medicoes += 1;
        return new Map([...relatorios].map(([id, r]) => [id, fixo(r)]));
      };
    });
    await pagina.locator('.sessao-medidor[data-qualidade="boa"]').waitFor();
    const contar = () => pagina.evaluate(() => {
      window.__nos = 0;
      window.__mudancas = 0;
      window.__obs?.disconnect();
      window.__obs = new MutationObserver((rs) => {
        for (const r of rs) window.__nos += r.addedNodes.length;
        window.__mudancas += rs.length;
      });
      window.__obs.observe(document.querySelector('.sessao-medidor-wrap'), { childList: true, subtree: true, characterData: true });
      return window.__medicoes;
    });
    const esperarAmostras = async (desde) => {
      await pagina.waitForFunction((n) => window.__medicoes >= n, desde + 4);
      // The last sample's figures are in once the page has had a frame after it.
      await pagina.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      return pagina.evaluate(() => {
        const resto = window.__obs.takeRecords();
        return { nos: resto.reduce((n, r) => n + r.addedNodes.length, window.__nos), mudancas: window.__mudancas + resto.length };
      });
    };
    assert.deepEqual(await esperarAmostras(await contar()), { nos: 0, mudancas: 0 }, 'painel fechado');
    await pagina.locator('.sessao-medidor').click();
    const painel = pagina.getByRole('dialog', { name: 'Qualidade da conexão' });
    await painel.waitFor();
    assert.equal((await esperarAmostras(await contar())).nos, 0, 'painel aberto');
    assert.deepEqual(await painel.locator('dt').allTextContents(),
      ['Latência (ida e volta)', 'Variação', 'Perda de pacotes', 'Recebendo', 'Quadros por segundo', 'Resolução']);
    assert.match((await painel.locator('dd').allTextContents())[0], /^\d+ ms$/);
    await pagina.waitForFunction(() => /^\d+×\d+$/.test([...document.querySelectorAll('.sessao-medidor-lista dd')].at(-1)?.textContent));
  });

  // The toolbar at `largura`: no horizontal scroll, and every control in it inside the window and
  // the toolbar, on top where it is drawn (so a click reaches it) and named; an icon-only control
  // also has a tooltip.
  async function conferirBarra(pagina, largura, caso) {
    await pagina.setViewportSize({ width: largura, height: 700 });
    await pagina.waitForFunction((l) => window.innerWidth === l, largura);
    // The toolbar is fitted when the page lays out the new size: wait for that, with a bound.
    const medir = () => pagina.evaluate(() => {
      const barra = document.querySelector('.sessao-barra');
      const caixa = barra.getBoundingClientRect();
      const dentro = (b, c) => b.left >= c.left - 0.5 && b.right <= c.right + 0.5 && b.top >= c.top - 0.5 && b.bottom <= c.bottom + 0.5;
      const janela = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
      const problemas = [];
      for (const e of barra.querySelectorAll('button, select')) {
        if (!e.checkVisibility() || e.closest('[role=menu], [role=dialog]')) continue;
        const b = e.getBoundingClientRect();
        const nome = (e.getAttribute('aria-label') ?? e.textContent).trim();
        const alvo = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
        const rotulo = nome || e.outerHTML.slice(0, 60);
        if (!dentro(b, janela) || !dentro(b, caixa)) problemas.push(`${rotulo}: fora (${Math.round(b.left)}–${Math.round(b.right)})`);
        else if (!e.contains(alvo)) problemas.push(`${rotulo}: coberto`);
        if (!nome) problemas.push(`${rotulo}: sem nome`);
        if (!e.innerText.trim() && e.tagName === 'BUTTON' && !e.title) problemas.push(`${rotulo}: só ícone, sem dica`);
      }
      return {
        rolagem: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        transborda: barra.scrollWidth - barra.clientWidth,
        problemas,
      };
    });
    const esperado = { rolagem: 0, transborda: 0, problemas: [] };
    let r;
    await ate(async () => {
      r = await medir();
      return JSON.stringify(r) === JSON.stringify(esperado);
    }, 5000, 'a barra na janela').catch(() => {});
    assert.deepEqual(r, esperado, `${caso} a ${largura} px`);
  }

  test('tela da sessão: a barra cabe na janela de 720 px para cima, com cada controle visível, ao alcance e com nome', async (t) => {
    const pagina = await abrirSessao(t);
    const larguras = [1366, 1280, 1024, 900, 800, 760, 720];
    for (const largura of larguras) await conferirBarra(pagina, largura, 'barra simples');
    // Wide enough, the file buttons keep their labels.
    await pagina.setViewportSize({ width: 1366, height: 700 });
    await pagina.getByText('Enviar arquivo', { exact: true }).waitFor();
    await capturar(pagina, 'sessao-barra-1366');

    // Everything the toolbar can hold: two monitors, a running upload, a recording.
    await host(pagina, { type: 'displays.list', displays: [
      { id: 4, width: 1920, height: 1080, scale: 1, primary: false }, { id: 7, width: 1280, height: 720, scale: 1, primary: true }] });
    await pagina.locator('.sessao-monitor').waitFor();
    // The upload's counter shows only while it runs, a fraction of a second here: an observer set
    // before the click sees it, where a poll on a loaded machine can come too late.
    await pagina.evaluate(() => {
      const contador = document.querySelector('.sessao-contador');
      new MutationObserver((_, observador) => {
        if (contador.hidden) return;
        window.contadorVisto = true;
        observador.disconnect();
      }).observe(contador, { attributes: true, attributeFilter: ['hidden'] });
    });
    await pagina.getByRole('button', { name: 'Enviar arquivo' }).click();
    await pagina.waitForFunction(() => window.contadorVisto === true);
    await pagina.locator('.sessao-gravar:not([disabled])').click();
    // A start that fails says why in a notice: the test reports it rather than waiting out its bound.
    const inicio = await ate(() => pagina.evaluate(() => {
      const botao = document.querySelector('.sessao-gravar');
      if (botao.classList.contains('gravando')) return 'gravando';
      const aviso = [...document.querySelectorAll('.toast')].map((e) => e.textContent).find((x) => /grava/i.test(x));
      return aviso ? `aviso: ${aviso}` : null;
    }), 20000, `a gravação começar (botão: ${await pagina.locator('.sessao-gravar').getAttribute('class')})`);
    assert.equal(inicio, 'gravando');
    await pagina.evaluate(() => document.querySelectorAll('.toast').forEach((e) => e.remove()));
    for (const largura of larguras) await conferirBarra(pagina, largura, 'barra cheia');
    await capturar(pagina, 'sessao-barra-cheia-720');
    await pagina.setViewportSize({ width: 1024, height: 700 });
    await conferirBarra(pagina, 1024, 'barra cheia');
    await capturar(pagina, 'sessao-barra-cheia-1024');
    // The recording ends and the toolbar takes its wider form again when it fits.
    await pagina.locator('.sessao-gravar.gravando').click();
    await pagina.locator('.sessao-gravar[data-estado="parado"]').waitFor();
    await conferirBarra(pagina, 1366, 'barra cheia sem gravação');
  });

  test('tela da sessão: o menu de qualidade manda o perfil ao parceiro e o guarda para a próxima sessão', async (t) => {
    const pagina = await abrirSessao(t);
    assert.equal(await pagina.evaluate(() => localStorage.getItem('ox:qualidade')), null);
    const botao = pagina.locator('.sessao-qualidade');
    assert.equal(await botao.getAttribute('aria-label'), 'Qualidade da imagem: Equilibrada');
    await botao.click();
    const menu = pagina.getByRole('menu', { name: 'Qualidade' });
    await menu.waitFor();
    assert.equal(await pagina.evaluate(() => document.activeElement.dataset.perfil), 'equilibrada');
    assert.deepEqual(await menu.getByRole('menuitemradio').evaluateAll((e) => e.map((x) => [x.dataset.perfil, x.getAttribute('aria-checked')])),
      [['equilibrada', 'true'], ['velocidade', 'false'], ['nitidez', 'false']]);
    await capturar(pagina, 'sessao-qualidade');
    // Arrows wrap; Escape closes and gives the focus back.
    await pagina.keyboard.press('ArrowUp');
    assert.equal(await pagina.evaluate(() => document.activeElement.dataset.perfil), 'nitidez');
    await pagina.keyboard.press('ArrowDown');
    await pagina.keyboard.press('ArrowDown');
    assert.equal(await pagina.evaluate(() => document.activeElement.dataset.perfil), 'velocidade');
    await pagina.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });
    assert.equal(await pagina.evaluate(() => document.activeElement.classList.contains('sessao-qualidade')), true);
    // The default profile is never sent at authentication; choosing the current one sends nothing.
    await botao.click();
    await pagina.keyboard.press('Enter');
    await menu.waitFor({ state: 'hidden' });
    assert.deepEqual(await vistos(pagina, 'quality.set'), []);
    // Speed: sent, stored, announced; back to balanced is sent too. The screen's one live region
    // also announces the connection's quality, which a loaded machine can change at any moment:
    // what it said is recorded from before the click.
    await pagina.evaluate(() => {
      const vivo = document.querySelector('.tela-sessao > .visualmente-oculto');
      window.anunciados = [];
      new MutationObserver(() => window.anunciados.push(vivo.textContent))
        .observe(vivo, { childList: true, characterData: true, subtree: true });
    });
    await botao.click();
    await menu.locator('[data-perfil=velocidade]').click();
    await pagina.waitForFunction(() => window.oxMock.controlVisto().some((x) => x.includes('quality.set')));
    assert.deepEqual(await vistos(pagina, 'quality.set'), [{ type: 'quality.set', max_fps: 0, max_bitrate_kbps: 3000 }]);
    assert.equal(await pagina.evaluate(() => localStorage.getItem('ox:qualidade')), 'velocidade');
    const anunciados = await pagina.evaluate(() => window.anunciados);
    assert.ok(anunciados.includes('Qualidade da imagem: Velocidade.'), JSON.stringify(anunciados));
    assert.equal(await botao.getAttribute('aria-label'), 'Qualidade da imagem: Velocidade');
    await botao.click();
    await menu.locator('[data-perfil=nitidez]').click();
    await botao.click();
    await menu.locator('[data-perfil=equilibrada]').click();
    await pagina.waitForFunction(() => window.oxMock.controlVisto().filter((x) => x.includes('quality.set')).length === 3);
    assert.deepEqual((await vistos(pagina, 'quality.set')).map((m) => [m.max_fps, m.max_bitrate_kbps]), [[0, 3000], [30, 12000], [0, 0]]);

    // A saved profile other than the default is the first thing sent after authentication.
    await botao.click();
    await menu.locator('[data-perfil=nitidez]').click();
    await pagina.reload();
    await online(pagina);
    await chamar(pagina, 123456789, { esperar: false });
    await pagina.locator('.tela-sessao').waitFor();
    await pagina.waitForFunction(() => window.oxMock.controlVisto().some((x) => x.includes('quality.set')));
    const depois = await pagina.evaluate(() => window.oxMock.controlVisto().map((x) => JSON.parse(x).type));
    assert.equal(depois.find((x) => !x.startsWith('cursor.')), 'quality.set', JSON.stringify(depois));
    assert.deepEqual(await vistos(pagina, 'quality.set'), [{ type: 'quality.set', max_fps: 30, max_bitrate_kbps: 12000 }]);
    assert.equal(await botao.getAttribute('aria-label'), 'Qualidade da imagem: Nitidez');
  });

  test('tela da sessão: um parceiro que manda milhares de candidatos ICE não prende a janela; encerrar responde', async (t) => {
    const pagina = await abrirSessao(t);
    // Counts the candidates the peer connection takes; sends up to `n` host candidates (loopback
    // addresses), 100 per turn of the page's event loop, as the backend would relay them, and stops
    // early once `parar()` holds; resolves with whether it stopped early.
    await pagina.evaluate(() => {
      window.candidatosTomados = 0;
      const original = RTCPeerConnection.prototype.addIceCandidate;
      RTCPeerConnection.prototype.addIceCandidate = function (c, ...resto) {
        if (c?.candidate) window.candidatosTomados += 1;
        return original.call(this, c, ...resto);
      };
      window.sessaoAcabou = () => !document.querySelector('.tela-sessao:not([hidden])') ||
        document.querySelector('.tela-sessao .btn-destructive')?.disabled;
      window.inundar = (de, n, parar = () => false) => new Promise((pronto) => {
        const estado = window.oxMock.estado();
        const sessionId = estado.sessao?.sessionId ?? estado.chamada?.sessionId;
        let i = de;
        const lote = () => {
          if (parar()) return pronto(true);
          for (const fim = Math.min(i + 100, de + n); i < fim; i++) {
            window.oxMock.simular('webrtcCandidato', { sessionId, candidato: {
              candidate: `candidate:${9000 + i} 1 udp 2122260223 127.0.0.1 ${20000 + i} typ host generation 0`,
              sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null } });
          }
          if (i < de + n) setTimeout(lote, 0);
          else pronto(false);
        };
        lote();
      });
    });
    await pagina.evaluate(() => window.inundar(0, 2000));
    const tomados = await pagina.evaluate(() => window.candidatosTomados);
    assert.ok(tomados > 0 && tomados <= 64, `${tomados} candidatos tomados`);
    // While candidates keep arriving, the end button answers: this flood goes on until the session
    // has ended (or a million were sent), so the click was served between its turns.
    await pagina.evaluate(() => { window.segunda = window.inundar(2000, 1000000, window.sessaoAcabou); });
    await pagina.getByRole('button', { name: 'Encerrar', exact: true }).click();
    await pagina.waitForFunction(() => window.sessaoAcabou());
    assert.equal(await pagina.evaluate(() => window.segunda), true, 'o fim chegou com a inundação em curso');
    assert.equal(await pagina.evaluate(() => window.candidatosTomados), tomados);
  });

  test('tela da sessão: um parceiro que manda lixo no controle e no ponteiro não derruba o visualizador', async (t) => {
    const pagina = await abrirSessao(t);
    await pagina.evaluate(() => {
      // Pointer packets of every wrong length and a burst of large junk on "control".
      for (const n of [0, 1, 7, 9, 64, 4096]) window.oxMock.ponteiroHost(new Array(n).fill(255));
      const lixo = 'x'.repeat(20000);
      for (let i = 0; i < 600; i++) window.oxMock.controlHost(i % 2 ? lixo : '{"type":"cursor.pos","x":1e308,"y":-1,"shape":-5,"visible":true}');
      // Cursor shapes over the limits: a huge picture, a huge text, a shape that is no PNG at all.
      const c = document.createElement('canvas');
      c.width = 2000;
      c.height = 2000;
      const grande = c.toDataURL('image/png').split(',')[1];
      window.oxMock.controlHost(JSON.stringify({ type: 'cursor.shape', id: 1, width: 2000, height: 2000, hot_x: 0, hot_y: 0, png: grande }));
      window.oxMock.controlHost(JSON.stringify({ type: 'cursor.shape', id: 2, width: 16, height: 16, hot_x: 0, hot_y: 0, png: 'A'.repeat(200000) }));
      window.oxMock.controlHost(JSON.stringify({ type: 'cursor.shape', id: 3, width: 16, height: 16, hot_x: 0, hot_y: 0, png: '<svg/>' }));
      window.oxMock.controlHost(JSON.stringify({ type: 'cursor.pos', x: 0.5, y: 0.5, shape: 1, visible: true }));
    });
    // The session lives on and still speaks: a display list sent after the junk is taken.
    await host(pagina, { type: 'displays.list', displays: [{ id: 1, width: 1, height: 1, primary: true }, { id: 2, width: 1, height: 1, primary: false }] });
    await pagina.locator('.sessao-monitor').waitFor();
    assert.equal(await pagina.locator('.tela-sessao').count(), 1);
    assert.equal(await pagina.evaluate(() => document.querySelector('.sessao-video').style.cursor.includes('data:')), false);
  });
});
