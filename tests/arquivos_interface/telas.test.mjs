// The file screens and the indicator page on the demonstration backend, in Chromium: browsing,
// errors, selection and keys, dragging rows, the transfers table and cancel, the dangerous-file
// notice, drops from the desktop, the file log, and the indicator's states. Screenshots of each
// state go to interface-capturas/arquivos-*.png.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { CASOS_JUNTOS, capturar, suiteDeTelas } = await import(
  pathToFileURL(join(process.env.ONDIX_UI_DIR, '..', 'tests', 'interface', 'comum.mjs')).href
);

const suite = suiteDeTelas();

async function abrir(t, pagina = 'index.html', consulta = 'rapido=1', tamanho = { width: 1280, height: 800 }) {
  const p = await suite.pagina(t, { tamanho });
  await p.goto(suite.url(`${pagina}?${consulta}`));
  return p;
}

// A demonstration session on the main page, with the file manager open and both panes listed.
async function sessao(t, consulta = 'rapido=1', tamanho) {
  const p = await abrir(t, 'index.html', consulta, tamanho);
  await p.locator('.badge-servidor[data-fase="online"]').waitFor();
  await p.fill('#parceiro-id', '123456789');
  await p.click('.form-conectar button[type=submit]');
  await p.locator('.tela-sessao').waitFor();
  return p;
}

// The page's finite animations (a dialog fading in) have ended, so a screenshot shows the result.
const semAnimacoes = (p) => p.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));

async function gerenciador(t, consulta, tamanho) {
  const p = await sessao(t, consulta, tamanho);
  await p.getByRole('button', { name: 'Arquivos', exact: true }).click();
  await p.locator('.modal-arquivos').waitFor();
  await listado(p, 'local');
  await semAnimacoes(p);
  return p;
}

const painel = (p, lado) => p.locator(`.painel-${lado}`);
const listado = (p, lado) => p.locator(`.painel-${lado}[data-estado="lista"], .painel-${lado}[data-estado="erro"]`).waitFor();
const nomes = (p, lado) => painel(p, lado).locator('tbody tr').evaluateAll((ls) => ls.map((l) => l.dataset.nome));
const selecionados = (p, lado) => painel(p, lado).locator('tbody tr[aria-selected="true"]').evaluateAll((ls) => ls.map((l) => l.dataset.nome));
const trilha = (p, lado) => painel(p, lado).locator('.painel-trilha > :visible').evaluateAll((ls) => ls.map((l) => l.textContent));
const emPasta = (p, lado, nome) => p.waitForFunction(([l, n]) => {
  const el = document.querySelector(`.painel-${l}`);
  return el.dataset.estado !== 'carregando' && el.querySelector('.migalha-atual')?.textContent === n;
}, [lado, nome]);
async function abrirPasta(p, lado, nome) {
  await painel(p, lado).locator(`tbody tr[data-nome="${nome}"]`).dblclick();
  await p.waitForFunction(([l, n]) => {
    const el = document.querySelector(`.painel-${l}`);
    return el.dataset.estado !== 'carregando' && el.querySelector('.migalha-atual')?.textContent === n;
  }, [lado, nome]);
}

describe('painéis de arquivos', { concurrency: CASOS_JUNTOS }, () => {
  test('navegação: raízes, migalhas, pastas primeiro, voltar, subir, pasta vazia, página longa', async (t) => {
    const p = await gerenciador(t);
    await listado(p, 'remoto');
    assert.deepEqual(await painel(p, 'local').locator('.painel-raiz').allTextContents(),
      ['Pasta pessoal', 'Área de Trabalho', 'Documentos', 'Downloads', 'Imagens', 'Vídeos', 'Disco local (/)',
        'Unidade removível (/media/rafael/PENDRIVE)']);
    const caminhos = await painel(p, 'local').locator('.painel-raiz').evaluateAll((bs) => bs.map((b) => b.title));
    assert.deepEqual(caminhos.slice(-2), ['/', '/media/rafael/PENDRIVE']);
    assert.equal(await painel(p, 'local').locator('.painel-raiz[aria-current="true"]').textContent(), 'Pasta pessoal');
    assert.deepEqual(await nomes(p, 'local'), ['Área de Trabalho', 'Documentos', 'Downloads', 'Imagens', 'Vídeos', '.xsession-errors']);
    assert.equal(await painel(p, 'remoto').locator('.painel-subtitulo').textContent(), 'Computador 123\u00a0456\u00a0789');
    await capturar(p, 'arquivos-gerenciador');
    await abrirPasta(p, 'remoto', 'Documentos');
    await abrirPasta(p, 'remoto', 'Clientes');
    assert.deepEqual(await trilha(p, 'remoto'), ['/', '›', '…', '›', 'marina', '›', 'Documentos', '›', 'Clientes']);
    assert.equal(await painel(p, 'remoto').locator('.painel-raiz[aria-current="true"]').textContent(), 'Documentos');
    await painel(p, 'remoto').getByRole('button', { name: 'Voltar' }).first().click();
    await emPasta(p, 'remoto', 'Documentos');
    assert.deepEqual((await nomes(p, 'remoto')).slice(0, 2), ['Clientes', 'Contratos 2026']);
    await abrirPasta(p, 'remoto', 'Contratos 2026');
    assert.deepEqual(await painel(p, 'remoto').locator('.painel-vazio p').allTextContents(), ['Pasta vazia', 'Não há nada nesta pasta.']);
    await painel(p, 'remoto').getByRole('button', { name: 'Pasta acima' }).click();
    await emPasta(p, 'remoto', 'Documentos');
    assert.equal(await painel(p, 'remoto').locator('.painel-status').textContent(), '7 itens');

    // A long folder in pages: "Mostrar mais itens" until the cursor runs out, one sorted list.
    await p.evaluate(() => {
      const m = window.oxArquivos.mock;
      const entradas = Array.from({ length: 1200 }, (_, i) => ({ nome: `item ${1200 - i}`, pasta: i % 100 === 0, tamanho: 10, modificado: 0 }));
      m.listarLocal = async (caminho, cursor) => {
        const de = cursor ? Number(cursor) : 0;
        return { caminho: '/home/rafael/Grande', entradas: entradas.slice(de, de + 500), proximoCursor: de + 500 < 1200 ? String(de + 500) : null };
      };
    });
    await painel(p, 'local').getByRole('button', { name: 'Atualizar' }).click();
    const mais = painel(p, 'local').getByRole('button', { name: 'Mostrar mais itens' });
    await mais.click();
    await p.waitForFunction(() => document.querySelectorAll('.painel-local tbody tr').length === 1000);
    await mais.click();
    await p.waitForFunction(() => document.querySelectorAll('.painel-local tbody tr').length === 1200);
    assert.equal(await mais.isHidden(), true);
    const todos = await nomes(p, 'local');
    assert.deepEqual(todos.slice(0, 3), ['item 100', 'item 200', 'item 300']);
    assert.deepEqual(todos.slice(12, 15), ['item 1', 'item 2', 'item 3']);

    // Listed names are shown without control and format characters; each row keeps the exact
    // name for opening and transfers.
    const estranhos = ['foto\u202Egpj.exe', '\u200Brel\u061Catório\uFEFF.pdf', 'linha\u2028dupla.txt'];
    await p.evaluate((ns) => {
      window.oxArquivos.mock.listarLocal = async () => ({
        caminho: '/home/rafael/Estranho', entradas: ns.map((nome) => ({ nome, pasta: false, tamanho: 1, modificado: 0 })), proximoCursor: null });
    }, estranhos);
    await painel(p, 'local').getByRole('button', { name: 'Atualizar' }).click();
    await p.waitForFunction(() => document.querySelectorAll('.painel-local tbody tr').length === 3);
    const mostrados = await painel(p, 'local').locator('tbody tr td.col-nome').evaluateAll((ls) =>
      ls.map((l) => [l.dataset.nome ?? l.parentElement.dataset.nome, l.title, l.querySelector('.celula-nome > span:last-child').textContent]));
    assert.deepEqual(mostrados.sort(), [
      ['\u200Brel\u061Catório\uFEFF.pdf', 'relatório.pdf', 'relatório.pdf'],
      ['foto\u202Egpj.exe', 'fotogpj.exe', 'fotogpj.exe'],
      ['linha\u2028dupla.txt', 'linhadupla.txt', 'linhadupla.txt'],
    ].sort());
  });

  test('erros: acesso negado, não encontrado, sem permissão, sessão encerrada; resposta antiga ignorada', async (t) => {
    const p = await gerenciador(t);
    await listado(p, 'remoto');
    await painel(p, 'remoto').locator('.painel-raiz', { hasText: 'Disco local (/)' }).click();
    await abrirPasta(p, 'remoto', 'etc');
    await abrirPasta(p, 'remoto', 'ssl');
    await painel(p, 'remoto').locator('tbody tr[data-nome="private"]').dblclick();
    const erro = painel(p, 'remoto').locator('.painel-erro');
    await erro.waitFor();
    assert.equal(await erro.getAttribute('data-codigo'), 'access_denied');
    assert.deepEqual(await erro.locator('button').allTextContents(), ['Voltar', 'Ir para a pasta pessoal']);
    assert.equal(await p.locator('.arquivos-acao', { hasText: 'Enviar' }).isDisabled(), true);
    await capturar(p, 'arquivos-erro-acesso');
    await erro.getByRole('button', { name: 'Voltar' }).click();
    await emPasta(p, 'remoto', 'ssl');
    // A folder listed without a list of its own: not found, with "Tentar de novo".
    await painel(p, 'remoto').locator('.painel-raiz', { hasText: 'Disco local (/)' }).click();
    await painel(p, 'remoto').locator('tbody tr[data-nome="opt"]').dblclick();
    await p.locator('.painel-remoto .painel-erro[data-codigo="not_found"]').waitFor();
    assert.deepEqual(await painel(p, 'remoto').locator('.painel-erro button').allTextContents(), ['Ir para a pasta pessoal', 'Tentar de novo']);

    // Permission refused by the partner, then the session gone: no button at all.
    await p.evaluate(() => window.oxArquivos.negar());
    await painel(p, 'remoto').getByRole('button', { name: 'Atualizar' }).click();
    await p.locator('.painel-remoto .painel-erro[data-codigo="not_allowed"]').waitFor();
    assert.match(await painel(p, 'remoto').locator('.painel-erro').innerText(), /Esta pasta não pode ser aberta/);
    await capturar(p, 'arquivos-erro-permissao');
    await p.evaluate(() => { window.oxArquivos.mock.listarRemoto = () => Promise.reject({ codigo: 'sem_sessao' }); });
    await painel(p, 'remoto').getByRole('button', { name: 'Atualizar' }).click();
    await p.locator('.painel-remoto .painel-erro[data-codigo="sem_sessao"]').waitFor();
    assert.equal(await painel(p, 'remoto').locator('.painel-erro button').count(), 0);

    // Folder A asked, then B before A answers: only B is shown, also after A's answer.
    await p.evaluate(() => {
      const m = window.oxArquivos.mock;
      const original = m.listarLocal.bind(m);
      m.listarLocal = (c, cur) => (c.endsWith('Imagens')
        ? new Promise((r) => { window.soltarA = () => r(m.listar(m.local, c)); }) : original(c, cur));
    });
    await painel(p, 'local').locator('tbody tr[data-nome="Imagens"]').dblclick();
    await p.waitForFunction(() => window.soltarA);
    await painel(p, 'local').locator('.painel-raiz', { hasText: 'Downloads' }).click();
    await emPasta(p, 'local', 'Downloads');
    const antes = await nomes(p, 'local');
    await p.evaluate(async () => {
      window.soltarA();
      await new Promise((r) => setTimeout(r, 0));
    });
    assert.deepEqual(await nomes(p, 'local'), antes);
    assert.equal(await painel(p, 'local').locator('.migalha-atual').textContent(), 'Downloads');
  });

  test('seleção e teclas: clique, Shift+Baixo, Ctrl+Baixo, espaço, Ctrl+A, Enter, Backspace, Alt+Esquerda', async (t) => {
    const p = await gerenciador(t);
    const tabela = painel(p, 'local').locator('table');
    await abrirPasta(p, 'local', 'Área de Trabalho');
    const ordem = await nomes(p, 'local');
    assert.deepEqual(ordem, ['Projetos', 'Contrato assinado.pdf', 'instalador-impressora.deb', 'nota.txt', 'planilha-orcamento-2026.xlsx']);
    // Focus alone makes the first row active without selecting it; Shift+Down selects the second only.
    await tabela.focus();
    await p.keyboard.press('Shift+ArrowDown');
    assert.deepEqual(await selecionados(p, 'local'), ['Contrato assinado.pdf']);
    await painel(p, 'local').locator('tbody tr').first().click();
    await p.keyboard.press('Shift+ArrowDown');
    await p.keyboard.press('Shift+ArrowDown');
    assert.deepEqual(await selecionados(p, 'local'), ordem.slice(0, 3));
    await p.keyboard.press('Control+ArrowDown');
    assert.deepEqual(await selecionados(p, 'local'), ordem.slice(0, 3));
    assert.equal(await tabela.getAttribute('aria-activedescendant'), await painel(p, 'local').locator('tbody tr').nth(3).getAttribute('id'));
    await p.keyboard.press(' ');
    assert.deepEqual(await selecionados(p, 'local'), ordem.slice(0, 4));
    assert.equal(await painel(p, 'local').locator('.painel-status').textContent(), '5 itens · 4 selecionados');
    await p.keyboard.press('Control+a');
    assert.equal((await selecionados(p, 'local')).length, 5);
    await painel(p, 'local').locator('tbody tr').nth(2).click({ modifiers: ['Control'] });
    assert.equal((await selecionados(p, 'local')).length, 4);
    await capturar(p, 'arquivos-selecao');
    await p.keyboard.press('Home');
    await p.keyboard.press('Enter');
    await emPasta(p, 'local', 'Projetos');
    await p.waitForFunction(() => document.activeElement?.classList.contains('painel-tabela'));
    await p.keyboard.press('Backspace');
    await p.waitForFunction(() => document.querySelector('.painel-local .migalha-atual')?.textContent === 'Área de Trabalho'
      && document.activeElement?.classList.contains('painel-tabela'));
    await p.keyboard.press('Alt+ArrowLeft');
    await emPasta(p, 'local', 'Projetos');
    assert.deepEqual(await selecionados(p, 'local'), []);
  });
});

describe('gerenciador e transferências', { concurrency: CASOS_JUNTOS }, () => {
  test('enviar com pasta e arquivo: aviso da pasta ignorada; tabela, progresso, cancelar, falhas e registro', async (t) => {
    const p = await gerenciador(t);
    await listado(p, 'remoto');
    await abrirPasta(p, 'local', 'Área de Trabalho');
    const enviar = p.locator('.arquivos-acao', { hasText: 'Enviar' });
    assert.equal(await enviar.getAttribute('title'), 'Selecione arquivos em Este computador.');
    await painel(p, 'local').locator('tbody tr[data-nome="Projetos"]').click();
    assert.equal(await enviar.getAttribute('title'), 'Pastas inteiras não são transferidas. Abra a pasta e selecione os arquivos.');
    await painel(p, 'local').locator('tbody tr[data-nome="nota.txt"]').click({ modifiers: ['Control'] });
    assert.equal(await enviar.isEnabled(), true);
    assert.equal(await p.locator('#arquivos-enviar-dica').textContent(), 'Para: marina');
    await enviar.click();
    const aviso = p.locator('.toast', { hasText: 'Enviando nota.txt' });
    await aviso.waitFor();
    assert.equal(await aviso.locator('.toast-texto').textContent(), 'Para /home/marina. 1 pasta ignorada: só arquivos são transferidos.');
    const linha = p.locator('.arquivos-transf tr[data-id="1"]');
    await linha.waitFor();
    await p.locator('.arquivos-transf tr[data-id="1"] .tag', { hasText: 'Concluída' }).waitFor();
    assert.equal(await linha.locator('.transf-pct').textContent(), '100%');
    assert.equal(await linha.locator('.transf-acao button').count(), 0, 'envio concluído não tem Abrir pasta');

    // Downloads: a big one goes on and is cancelled; one fails the check; a shortcut is dangerous.
    await painel(p, 'remoto').locator('.painel-raiz', { hasText: 'Documentos' }).click();
    await emPasta(p, 'remoto', 'Documentos');
    await painel(p, 'remoto').locator('tbody tr[data-nome="relatorio-anual-2025.pdf"]').click();
    await painel(p, 'remoto').locator('tbody tr[data-nome="planilha-corrompido.xlsx"]').click({ modifiers: ['Control'] });
    await painel(p, 'remoto').locator('tbody tr[data-nome="arquivo-bloqueado.db"]').click({ modifiers: ['Control'] });
    await p.locator('.arquivos-acao', { hasText: 'Baixar' }).click();
    await p.locator('.toast', { hasText: 'Baixando 3 arquivos' }).waitFor();
    const falhas = p.locator('.arquivos-transf .transf-detalhe.erro');
    await p.waitForFunction(() => document.querySelectorAll('.arquivos-transf .transf-detalhe.erro').length === 2);
    assert.deepEqual((await falhas.allTextContents()).sort(), [
      'O arquivo chegou diferente do original e foi descartado.', 'Sem permissão para ler ou gravar o arquivo.']);
    // A long download in progress: speed, time left, cancel.
    await p.evaluate(() => {
      const m = window.oxArquivos.mock;
      document.querySelectorAll('.toast').forEach((e) => e.remove());
      m.semear([{ id: 50, nome: 'imagem-disco.iso', direcao: 'recebimento', tamanho: 4e9, transferido: 1e9, estado: 'transferindo', pasta: '/home/rafael/Downloads' }]);
      m.progredir(50, 40e6);
    });
    const grande = p.locator('.arquivos-transf tr[data-id="50"]');
    await grande.locator('.transf-detalhe', { hasText: 'restantes' }).waitFor();
    assert.match(await grande.locator('.transf-detalhe').textContent(), /^[\d.,]+ (MB|GB) de 3,7 GB · [\d.,]+ (MB|GB)\/s · .+ restantes$/);
    await capturar(p, 'arquivos-transferencias');
    await grande.getByRole('button', { name: 'Cancelar imagem-disco.iso' }).click();
    await grande.locator('.tag', { hasText: 'Cancelada' }).waitFor();
    assert.equal(await grande.locator('.transf-detalhe').textContent(), 'Cancelada por você.');
    assert.equal(await grande.locator('.transf-acao button').count(), 0);
    // The big report was downloaded meanwhile: its row offers "Abrir pasta".
    await p.locator('.arquivos-transf tr', { hasText: 'relatorio-anual-2025.pdf' }).getByRole('button', { name: 'Abrir a pasta de relatorio-anual-2025.pdf' }).waitFor();
    // A second cancel changes nothing: one log entry "cancelado".
    await p.evaluate(() => window.oxArquivos.mock.cancelar(50));
    const registro = await p.evaluate(() => window.oxArquivos.mock.registro());
    assert.equal(registro.filter((e) => e.nome === 'imagem-disco.iso' && e.resultado === 'cancelado').length, 1);

    // Rows dragged from the remote pane onto the local one start a download.
    await painel(p, 'remoto').locator('.painel-raiz', { hasText: 'Área de Trabalho' }).click();
    await emPasta(p, 'remoto', 'Área de Trabalho');
    const atalho = painel(p, 'remoto').locator('tbody tr[data-nome="Sistema Contábil.desktop"]');
    const origem = await atalho.boundingBox();
    const alvo = await painel(p, 'local').locator('.painel-conteudo').boundingBox();
    await p.mouse.move(origem.x + 40, origem.y + 8);
    await p.mouse.down();
    await p.mouse.move(origem.x + 60, origem.y + 20, { steps: 3 });
    await p.mouse.move(alvo.x + 100, alvo.y + 80, { steps: 5 });
    assert.equal(await p.locator('.arquivos-fantasma').textContent(), 'Sistema Contábil.desktop');
    assert.equal(await painel(p, 'local').evaluate((e) => e.classList.contains('alvo')), true);
    await capturar(p, 'arquivos-arrastando');
    await p.mouse.up();
    assert.equal(await p.locator('.arquivos-fantasma').count(), 0);
    const perigoso = p.locator('.arquivos-transf tr', { hasText: 'Sistema Contábil.desktop' });
    await perigoso.locator('.transf-perigo:visible').waitFor();
    await perigoso.locator('.tag', { hasText: 'Concluída' }).waitFor();
    // The page warns once about the program received; the warning stays until closed.
    const recebido = p.locator('.toast-aviso', { hasText: 'Programa ou script recebido' });
    await recebido.getByRole('button', { name: 'Fechar aviso' }).click();
    await perigoso.getByRole('button', { name: 'Abrir a pasta de Sistema Contábil.desktop' }).click();
    await p.locator('.toast-aviso', { hasText: 'Programa ou script: só abra se você esperava este arquivo.' }).waitFor();

    // Only folders dragged: the ghost says why and nothing starts.
    const antes = await p.locator('.arquivos-transf tbody tr').count();
    await painel(p, 'local').locator('.painel-raiz', { hasText: 'Pasta pessoal' }).click();
    await emPasta(p, 'local', 'rafael');
    const pasta = await painel(p, 'local').locator('tbody tr[data-nome="Área de Trabalho"]').boundingBox();
    const remoto = await painel(p, 'remoto').locator('.painel-conteudo').boundingBox();
    await p.mouse.move(pasta.x + 40, pasta.y + 8);
    await p.mouse.down();
    await p.mouse.move(remoto.x + 100, remoto.y + 80, { steps: 5 });
    assert.equal(await p.locator('.arquivos-fantasma').textContent(), 'Pastas inteiras não são transferidas. Abra a pasta e selecione os arquivos.');
    await p.keyboard.press('Escape');
    assert.equal(await p.locator('.arquivos-fantasma').count(), 0);
    assert.equal(await p.locator('.modal-arquivos').count(), 1, 'Esc cancela o arrasto, não fecha o gerenciador');
    await p.mouse.up();
    assert.equal(await p.locator('.arquivos-transf tbody tr').count(), antes);

    // Minimise and restore: folders, selection and transfers stay.
    await painel(p, 'remoto').locator('tbody tr[data-nome="relatorio.pdf"]').click();
    await p.getByRole('button', { name: 'Minimizar o gerenciador de arquivos' }).click();
    assert.equal(await p.locator('.modal-arquivos').count(), 0);
    await p.getByRole('button', { name: /^Transferências/ }).click();
    await p.locator('.modal-transf').waitFor();
    await capturar(p, 'arquivos-dialogo-transferencias');
    await p.getByRole('button', { name: 'Arquivos', exact: true }).click({ force: true }).catch(() => {});
    await p.keyboard.press('Escape');
    await p.getByRole('button', { name: 'Arquivos', exact: true }).click();
    await p.locator('.modal-arquivos').waitFor();
    assert.deepEqual(await selecionados(p, 'remoto'), ['relatorio.pdf']);
    assert.equal(await painel(p, 'remoto').locator('.migalha-atual').textContent(), 'Área de Trabalho');
  });

  test('seção de transferências: altura guardada e limitada, teclas do divisor; painel recarrega com download concluído na sua pasta', async (t) => {
    const p = await sessao(t);
    await p.evaluate(() => {
      localStorage.setItem('ox.arquivos.alturaTransferencias', '5000');
      window.oxArquivos.mock.semear([{ id: 1, nome: 'a.pdf', direcao: 'recebimento', tamanho: 10, transferido: 10, estado: 'concluida', pasta: '/tmp' }]);
    });
    await p.getByRole('button', { name: 'Arquivos', exact: true }).click();
    await listado(p, 'local');
    await p.getByRole('button', { name: 'Ver transferências' }).click();
    const medidas = () => p.evaluate(() => [document.querySelector('.arquivos-transf').getBoundingClientRect().height,
      document.querySelector('.modal-arquivos .modal-corpo').getBoundingClientRect().height,
      localStorage.getItem('ox.arquivos.alturaTransferencias')]);
    const [alta, corpo] = await medidas();
    assert.equal(Math.round(alta), Math.round(corpo - 180), '5000 guardado fica no corpo menos 180 px');
    await p.getByRole('separator', { name: 'Arraste para ajustar a altura da lista de transferências' }).focus();
    await p.keyboard.press('ArrowDown');
    const [menor, , guardada] = await medidas();
    assert.equal(Math.round(menor), Math.round(alta - 32));
    assert.equal(guardada, String(Math.round(alta - 32)));
    await semAnimacoes(p);
    await capturar(p, 'arquivos-transferencias-alta');

    // A height stored as nonsense is ignored: the layout's default (at most 40 % of the body).
    const q = await sessao(t);
    await q.evaluate(() => {
      localStorage.setItem('ox.arquivos.alturaTransferencias', 'abc');
      window.oxArquivos.mock.semear([{ id: 1, nome: 'a.pdf', direcao: 'recebimento', tamanho: 10, transferido: 10, estado: 'concluida', pasta: '/tmp' }]);
    });
    await q.getByRole('button', { name: 'Arquivos', exact: true }).click();
    await listado(q, 'local');
    await q.getByRole('button', { name: 'Ver transferências' }).click();
    const [padrao, corpoQ] = await q.evaluate(() => [document.querySelector('.arquivos-transf').getBoundingClientRect().height,
      document.querySelector('.modal-arquivos .modal-corpo').getBoundingClientRect().height]);
    assert.ok(padrao <= corpoQ * 0.4 + 1, `${padrao} > 40 % de ${corpoQ}`);

    // A download completed into the folder the local pane shows reloads it; into another, not.
    await q.evaluate(() => {
      const m = window.oxArquivos.mock;
      const original = m.listarLocal.bind(m);
      window.listagens = [];
      m.listarLocal = (c, cur) => { window.listagens.push(c); return original(c, cur); };
    });
    const concluir = (id, pasta) => q.evaluate(([i, d]) => window.oxArquivos.mock.simular('transferencia', {
      id: i, sessionId: '00000000-0000-4000-8000-000000000001', nome: `f${i}.txt`, direcao: 'recebimento', tamanho: 1, transferido: 1,
      estado: 'concluida', pasta: d, criadaEm: Date.now(), perigoso: false }), [id, pasta]);
    await concluir(20, '/tmp');
    await concluir(21, '/home/rafael');
    await q.waitForFunction(() => window.listagens.length > 0);
    await listado(q, 'local');
    assert.deepEqual(await q.evaluate(() => window.listagens), ['/home/rafael']);
  });

  test('duas sessões com o mesmo id de transferência: linhas, progresso, cancelar e abrir pasta separados', async (t) => {
    const p = await sessao(t);
    const OUTRA = '9b2f6c1e-0000-4000-8000-00000000abcd';
    await p.evaluate((outra) => {
      const m = window.oxArquivos.mock;
      window.pedidos = [];
      for (const op of ['cancelar', 'abrirPasta']) {
        const original = m[op].bind(m);
        m[op] = (id, sessionId) => { window.pedidos.push([op, id, sessionId]); return original(id, sessionId); };
      }
      m.semear([{ id: 7, nome: 'daqui.pdf', direcao: 'recebimento', tamanho: 10e6, transferido: 1e6, estado: 'transferindo', pasta: '/home/rafael/Downloads' },
        { id: 8, nome: 'pronto.pdf', direcao: 'recebimento', tamanho: 1e6, transferido: 1e6, estado: 'concluida', pasta: '/home/rafael/Downloads' }]);
      // Records of another session (an earlier one, or this computer's host side) with the same ids.
      m.simular('transferencia', { id: 7, sessionId: outra, nome: 'de-la.iso', direcao: 'envio', tamanho: 10e6, transferido: 5e6,
        estado: 'transferindo', pasta: null, criadaEm: Date.now() - 60000, perigoso: false });
      m.simular('transferencia', { id: 8, sessionId: outra, nome: 'outro.pdf', direcao: 'recebimento', tamanho: 1e6, transferido: 1e6,
        estado: 'concluida', pasta: '/tmp', criadaEm: Date.now() - 50000, perigoso: false });
    }, OUTRA);
    await p.getByRole('button', { name: /^Transferências/ }).click();
    const dialogo = p.locator('.modal-transf');
    const daqui = dialogo.locator('tr[data-id="7"][data-sessao="00000000-0000-4000-8000-000000000001"]');
    const dela = dialogo.locator(`tr[data-id="7"][data-sessao="${OUTRA}"]`);
    await dela.waitFor();
    assert.equal(await dialogo.locator('tbody tr').count(), 4);
    assert.equal(await daqui.locator('.transf-nome').textContent(), 'daqui.pdf');
    assert.equal(await dela.locator('.transf-nome').textContent(), 'de-la.iso');
    // Progress of one goes to its own row only.
    await p.evaluate((outra) => window.oxArquivos.mock.simular('transferencia', { id: 7, sessionId: outra, nome: 'de-la.iso', direcao: 'envio',
      tamanho: 10e6, transferido: 8e6, estado: 'transferindo', pasta: null, criadaEm: Date.now() - 60000, perigoso: false }), OUTRA);
    await dela.locator('.transf-pct', { hasText: '80%' }).waitFor();
    assert.equal(await daqui.locator('.transf-pct').textContent(), '10%');
    // Cancel reaches the program with the row's session: this session's transfer is cancelled,
    // the other session's is refused there and its button comes back.
    await daqui.getByRole('button', { name: 'Cancelar daqui.pdf' }).click();
    await daqui.locator('.tag', { hasText: 'Cancelada' }).waitFor();
    assert.equal(await dela.locator('.tag').textContent(), 'Transferindo');
    await dela.getByRole('button', { name: 'Cancelar de-la.iso' }).click();
    await p.waitForFunction(() => window.pedidos.length === 2);
    await p.waitForFunction((outra) => {
      const b = document.querySelector(`.modal-transf tr[data-id="7"][data-sessao="${outra}"] .transf-acao button`);
      return b && !b.disabled;
    }, OUTRA);
    assert.equal(await dela.locator('.tag').textContent(), 'Transferindo');
    await dialogo.locator(`tr[data-id="8"][data-sessao="${OUTRA}"]`).getByRole('button', { name: 'Abrir a pasta de outro.pdf' }).click();
    await p.waitForFunction(() => window.pedidos.length === 3);
    assert.deepEqual(await p.evaluate(() => window.pedidos), [
      ['cancelar', 7, '00000000-0000-4000-8000-000000000001'], ['cancelar', 7, OUTRA], ['abrirPasta', 8, OUTRA]]);
    await capturar(p, 'arquivos-duas-sessoes');
  });

  test('soltar arquivos da área de trabalho: sobre o painel local recusa; sobre o remoto vai para a pasta aberta; sem gerenciador, padrão', async (t) => {
    const p = await sessao(t);
    const soltar = (e) => p.evaluate((ev) => window.oxArquivos.mock.simularSoltar(ev), e);
    await soltar({ tipo: 'entrar', quantidade: 1, x: 600, y: 400 });
    const camada = p.locator('.soltar-camada');
    assert.equal(await camada.isVisible(), true);
    assert.equal(await camada.locator('.soltar-texto').textContent(), 'Os arquivos vão para Downloads › Ondix Viewer, no computador remoto.');
    assert.equal(await camada.locator('.soltar-titulo').textContent(), 'Solte para enviar a Computador 123\u00a0456\u00a0789');
    await capturar(p, 'arquivos-soltar-sessao');
    await soltar({ tipo: 'soltar', caminhos: ['/home/rafael/Área de Trabalho/nota.txt'], x: 600, y: 400 });
    await p.locator('.toast', { hasText: 'Enviando nota.txt' }).waitFor();
    assert.equal(await camada.isHidden(), true);
    await p.getByRole('button', { name: /^Transferências/ }).waitFor();

    await p.getByRole('button', { name: 'Arquivos', exact: true }).click();
    await listado(p, 'local');
    await listado(p, 'remoto');
    const local = await painel(p, 'local').boundingBox();
    const remoto = await painel(p, 'remoto').boundingBox();
    await soltar({ tipo: 'mover', x: local.x + 50, y: local.y + 200 });
    assert.equal(await camada.evaluate((e) => e.classList.contains('recusa')), true);
    assert.equal(await camada.locator('.soltar-texto').textContent(), 'Para enviar, solte sobre o painel Computador remoto.');
    await capturar(p, 'arquivos-soltar-local');
    await soltar({ tipo: 'mover', x: remoto.x + 50, y: remoto.y + 200 });
    assert.equal(await camada.locator('.soltar-texto').textContent(), 'Os arquivos vão para /home/marina, no computador remoto.');
    assert.equal(await painel(p, 'remoto').evaluate((e) => e.classList.contains('alvo')), true);
    await capturar(p, 'arquivos-soltar-remoto');
    const n = await p.evaluate(() => window.oxArquivos.mock.transferencias.size);
    await soltar({ tipo: 'soltar', caminhos: ['/home/rafael/Área de Trabalho/nota.txt'], x: local.x + 50, y: local.y + 200 });
    assert.equal(await p.evaluate(() => window.oxArquivos.mock.transferencias.size), n, 'solto no painel local: nada');
    await soltar({ tipo: 'soltar', caminhos: ['/home/rafael/Área de Trabalho/nota.txt'], x: remoto.x + 50, y: remoto.y + 200 });
    await p.waitForFunction((k) => window.oxArquivos.mock.transferencias.size === k + 1, n);
    assert.equal(await p.evaluate(() => [...window.oxArquivos.mock.transferencias.values()].pop().pasta), '/home/marina');
  });

  test('programa recebido: um aviso por transferência, que fica até ser fechado; mesmo id de outra sessão avisa de novo', async (t) => {
    const p = await abrir(t);
    await p.locator('.badge-servidor[data-fase="online"]').waitFor();
    const receber = (sessionId, id, extra = {}) => p.evaluate((r) => window.oxArquivos.mock.simular('transferencia', r), {
      id, sessionId, nome: 'instalar.desktop', direcao: 'recebimento', tamanho: 2200, transferido: 2200, estado: 'concluida',
      pasta: '/home/rafael/Downloads/Ondix Viewer', criadaEm: Date.now(), perigoso: true, ...extra,
    });
    const avisos = p.locator('.toast-aviso', { hasText: 'Programa ou script recebido' });
    // Not yet done, not dangerous, or an upload: nothing.
    await receber('s1', 1, { estado: 'verificando' });
    await receber('s1', 2, { perigoso: false });
    await receber('s1', 3, { direcao: 'envio' });
    await receber('s1', 1);
    await avisos.first().waitFor();
    assert.equal(await avisos.locator('.toast-texto').textContent(), 'instalar.desktop: só abra se você esperava este arquivo e confia em quem enviou.');
    await receber('s1', 1);
    await receber('s2', 1);
    await p.waitForFunction(() => document.querySelectorAll('.toast-aviso').length === 2);
    await capturar(p, 'arquivos-programa-recebido');
    assert.equal(await avisos.count(), 2);
    await avisos.first().getByRole('button', { name: 'Fechar' }).click();
    assert.equal(await avisos.count(), 1);
  });

  test('registro de arquivos: diálogo do início, falha, resultado desconhecido; aba das configurações vazia', async (t) => {
    const p = await abrir(t);
    await p.locator('.badge-servidor[data-fase="online"]').waitFor();
    await p.evaluate(() => window.oxMock.simular('sessao', {
      tipo: 'iniciada', sessionId: 'c1', papel: 'controlled', parceiro: { id: 111222333, nome: 'Ana' }, iniciadaEm: Date.now(), conexao: 'p2p',
    }));
    await p.getByRole('button', { name: 'Registro de arquivos' }).click();
    const dialogo = p.locator('.modal-registro');
    await dialogo.locator('.registro-tabela').waitFor();
    assert.equal(await dialogo.locator('.registro-resumo').textContent(), '6 operações: 3 recebidas, 3 enviadas');
    assert.deepEqual(await dialogo.locator('tbody tr .tag').allTextContents(), ['Cancelado', 'Falhou', 'Concluído', 'Recusado', 'Concluído', 'Concluído']);
    assert.match(await dialogo.locator('tbody tr td').nth(1).textContent(), /^\d\d\/\d\d \d\d:\d\d$/);
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Fechar');
    await capturar(p, 'arquivos-registro');
    await p.evaluate(() => {
      const m = window.oxArquivos.mock;
      m.log.push({ nome: 'estranho.bin', direcao: 'recebido', horario: Date.now(), tamanho: 1, resultado: 'xyz' });
      m.registro = () => Promise.reject({ codigo: 'interno' });
    });
    await dialogo.getByRole('button', { name: 'Atualizar' }).click();
    await dialogo.locator('[role=alert]', { hasText: 'Não foi possível ler o registro' }).waitFor();
    assert.equal(await dialogo.locator('.registro-resumo').textContent(), '');
    await p.evaluate(() => { delete window.oxArquivos.mock.registro; });
    await dialogo.getByRole('button', { name: 'Tentar de novo' }).click();
    await dialogo.locator('tbody tr', { hasText: 'estranho.bin' }).locator('.tag', { hasText: 'Falhou' }).waitFor();
    await p.keyboard.press('Escape');
    assert.equal(await dialogo.count(), 0);

    const vazio = await abrir(t, 'index.html', 'rapido=1&registro=vazio');
    await vazio.getByRole('button', { name: 'Configurações' }).click();
    await vazio.getByRole('tab', { name: 'Registro de arquivos' }).click();
    await vazio.locator('.config-registro .estado-vazio', { hasText: 'Nenhuma operação de arquivo' }).waitFor();
    await capturar(vazio, 'arquivos-registro-vazio');
  });
});

describe('indicador', { concurrency: CASOS_JUNTOS }, () => {
  const ind = (t, consulta) => abrir(t, 'indicador.html', consulta, { width: 380, height: 300 });

  test('sessão, relógio longo, prancheta grande, gravação, atividade de arquivos, chave da prancheta', async (t) => {
    const p = await ind(t, 'rapido=1&aviso=prancheta,gravando,arquivo');
    await p.locator('.indicador-nome', { hasText: 'Marina Duarte está conectado' }).waitFor();
    assert.equal(await p.locator('.indicador-id').textContent(), 'ID 731 406 258');
    // The verification code beside the ID, as the partner's toolbar shows it.
    assert.equal(await p.locator('.indicador-codigo [aria-hidden=true]').textContent(), 'Código 4821');
    assert.equal(await p.locator('.indicador-codigo .tag').getAttribute('title'),
      'Código de verificação 4821: confira com o parceiro; o mesmo código aparece na tela dele.');
    assert.match(await p.locator('.indicador-tempo').textContent(), /^12:3\d$/);
    assert.equal(await p.title(), 'Ondix Viewer — Sessão ativa com Marina Duarte');
    assert.equal(await p.locator('.indicador-gravando').isVisible(), true);
    assert.equal(await p.locator('.indicador-aviso').isVisible(), true);
    await p.locator('.atividade-arquivos', { hasText: 'Marina Duarte está baixando relatorio-financeiro-2026.pdf' }).waitFor();
    // The look of an active session: amber band and badge, a 32×18 switch; no scrolling, no selecting.
    assert.deepEqual(await p.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      const trilho = document.querySelector('.indicador-chave-trilho').getBoundingClientRect();
      return [css('.indicador').borderLeftColor, css('.indicador').borderLeftWidth, css('.indicador-selo').backgroundColor,
        css('.indicador-selo').height, `${trilho.width}x${trilho.height}`, css('body').overflow, css('body').userSelect];
    }), ['rgb(255, 184, 90)', '4px', 'rgb(255, 184, 90)', '28px', '32x18', 'hidden', 'none']);
    await capturar(p, 'arquivos-indicador');
    // Activities 1, 2, 3: the newest shows with "e mais 2 arquivos"; 1 updated becomes the shown one.
    await p.evaluate(() => {
      const m = window.oxArquivos.mock;
      m.simular('atividade', { sessionId: '00000000-0000-4000-8000-000000000001', transferId: 900, fim: true });
      for (const id of [1, 2, 3]) m.simular('atividade', { transferId: id, parceiro: 'Ana', nome: `f${id}.txt`, acao: 'enviando', fim: false });
    });
    await p.locator('.atividade-mais', { hasText: 'e mais 2 arquivos' }).waitFor();
    assert.equal(await p.locator('.atividade-texto').textContent(), 'Ana está enviando f3.txt');
    // The file's name comes from this computer's listing as the peer named it: shown cleaned.
    await p.evaluate(() => window.oxArquivos.mock.simular('atividade', { transferId: 1, parceiro: 'Ana', nome: '\u202Ef1.txt\u200B', acao: 'baixando', fim: false }));
    await p.locator('.atividade-texto', { hasText: 'Ana está baixando' }).waitFor();
    assert.equal(await p.locator('.atividade-texto').textContent(), 'Ana está baixando f1.txt');
    await p.evaluate(() => { for (const id of [1, 2, 3]) window.oxArquivos.mock.simular('atividade', { transferId: id, fim: true }); });
    await p.locator('.atividade-arquivos').waitFor({ state: 'hidden' });
    // The same transfer id in two sessions: two activities; the end of one leaves the other.
    await p.evaluate(() => {
      const m = window.oxArquivos.mock;
      m.simular('atividade', { sessionId: 's1', transferId: 5, parceiro: 'Ana', nome: 'a.txt', acao: 'baixando', fim: false });
      m.simular('atividade', { sessionId: 's2', transferId: 5, parceiro: 'Bia', nome: 'b.txt', acao: 'baixando', fim: false });
    });
    await p.locator('.atividade-mais', { hasText: 'e mais 1 arquivo' }).waitFor();
    await p.evaluate(() => window.oxArquivos.mock.simular('atividade', { sessionId: 's2', transferId: 5, fim: true }));
    await p.locator('.atividade-texto', { hasText: 'Ana está baixando a.txt' }).waitFor();
    assert.equal(await p.locator('.atividade-mais').textContent(), '');
    // Outside the program the switch just flips.
    const chave = p.getByRole('switch', { name: 'Área de transferência compartilhada' });
    assert.equal(await chave.getAttribute('aria-checked'), 'true');
    await chave.click();
    assert.equal(await chave.getAttribute('aria-checked'), 'false');

    const longa = await ind(t, 'rapido=1&longa=1');
    assert.match(await longa.locator('.indicador-tempo').textContent(), /^10:29:1\d$/);
    assert.equal(await longa.locator('.indicador-gravando').isHidden(), true);
  });

  // The clock ticks every second for the whole session: each tick changes the text it shows and
  // adds no node. (A node replaced each second stays in the renderer until a full garbage
  // collection, which a page this quiet seldom has: hundreds of nodes in ten minutes.)
  test('o relógio anda dez minutos sem criar nós', async (t) => {
    const p = await ind(t, 'rapido=1');
    const tempo = p.locator('.indicador-tempo');
    await tempo.filter({ hasText: /^1\d:\d\d$/ }).waitFor();
    for (let folga = 200; ; folga *= 4) {
      try {
        await p.clock.pauseAt((await p.evaluate(() => Date.now())) + folga);
        break;
      } catch (e) {
        if (folga > 60000 || !/past/.test(String(e))) throw e;
      }
    }
    const antes = await tempo.textContent();
    await p.evaluate(() => {
      window.__nos = 0;
      window.__obs = new MutationObserver((rs) => { for (const r of rs) window.__nos += r.addedNodes.length; });
      window.__obs.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await p.clock.runFor(600000);
    const [m, s] = antes.split(':').map(Number);
    assert.equal(await tempo.textContent(), `${m + 10}:${String(s).padStart(2, '0')}`);
    assert.equal(await p.evaluate(() => window.__obs.takeRecords().reduce((n, r) => n + r.addedNodes.length, window.__nos)), 0);
  });

  test('resumo depois da queda e do técnico; sem sessão; nova sessão reabre', async (t) => {
    const p = await ind(t, 'rapido=1&fim=queda');
    await p.locator('.indicador-nome', { hasText: /^A conexão com Marina Duarte caiu às \d\d:\d\d\.$/ }).waitFor();
    assert.equal(await p.locator('.indicador-selo').textContent(), 'Sessão encerrada');
    assert.equal(await p.getByRole('button', { name: 'OK' }).isVisible(), true);
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'OK');
    assert.equal(await p.getByRole('button', { name: 'Encerrar sessão' }).isHidden(), true);
    assert.equal(await p.title(), 'Ondix Viewer — Sessão encerrada');
    assert.equal(await p.locator('.indicador').evaluate((e) => getComputedStyle(e).borderLeftColor), 'rgb(193, 209, 222)');
    await capturar(p, 'arquivos-indicador-queda');
    await p.evaluate(() => window.oxMock.simular('sessao', {
      tipo: 'iniciada', sessionId: 'abc', papel: 'controlled', parceiro: { id: 111222333, nome: null }, iniciadaEm: Date.now(), conexao: 'p2p',
    }));
    await p.locator('.indicador-nome', { hasText: 'Computador 111 222 333 está conectado' }).waitFor();
    assert.equal(await p.locator('.indicador-selo').textContent(), 'Sessão ativa');
    assert.equal(await p.locator('.indicador-codigo').textContent(), '', 'a session without a code shows none');
    // An end for another session changes nothing; this one's end from here shows "no session".
    await p.evaluate(() => window.oxMock.simular('sessao', { tipo: 'encerrada', sessionId: 'outra', origem: 'remoto', motivo: 'user_ended' }));
    await p.evaluate(() => window.oxMock.simular('sessao', { tipo: 'encerrada', sessionId: 'abc', origem: 'local', motivo: 'user_ended' }));
    await p.locator('.indicador-nome', { hasText: 'Nenhuma sessão ativa' }).waitFor();
    assert.equal(await p.getByRole('button', { name: 'Encerrar sessão' }).isDisabled(), true);

    const tecnico = await ind(t, 'rapido=1&fim=tecnico');
    await tecnico.locator('.indicador-nome', { hasText: /^Marina Duarte desconectou às \d\d:\d\d\.$/ }).waitFor();
    const vazio = await ind(t, 'rapido=1&vazio=1');
    await vazio.locator('.indicador-nome', { hasText: 'Nenhuma sessão ativa' }).waitFor();
    assert.equal(await vazio.locator('.indicador-tempo').isHidden(), true);
    await capturar(vazio, 'arquivos-indicador-vazio');
  });
});
