// The account panel's address book, history and "Minha conta" tabs in Chromium on the
// demonstration account backend: keyboard-only paths through the entry dialog and the group menu,
// lists that do not redraw when nothing changed, collapsed groups across a rename, the history's
// blocks and pages, the photo checks and the crop dialog, the display name's limits.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { capturar, suiteDeTelas } = await import(
  pathToFileURL(join(process.env.ONDIX_UI_DIR, '..', 'tests', 'interface', 'comum.mjs')).href
);
const { t } = await import(pathToFileURL(join(process.env.ONDIX_UI_DIR, 'src', 'textos.js')).href);

const suite = suiteDeTelas();

async function abrir(tt, consulta = 'mock=1&rapido=1&conta=logado') {
  const p = await suite.pagina(tt);
  await p.goto(suite.url(`index.html?${consulta}`));
  await p.locator('.conta-botao-topo.logado').waitFor();
  return p;
}

async function abrirAba(p, aba) {
  await p.click('.conta-botao-topo');
  await p.click(`#conta-aba-${aba}`);
}

const ativo = (p) => p.evaluate(() => {
  const e = document.activeElement;
  return { texto: e?.textContent.trim(), rotulo: e?.getAttribute('aria-label'), papel: e?.getAttribute('role'), valor: e?.value, id: e?.id };
});

// Presses Tab until the focus is on an element whose label or text is `texto` (at most 40 times).
async function tabAte(p, texto) {
  for (let i = 0; i < 40; i++) {
    await p.keyboard.press('Tab');
    const a = await ativo(p);
    if (a.rotulo === texto || a.texto === texto) return;
  }
  throw new Error(`o foco não chegou a ${texto}`);
}

const linhas = (p) => p.locator('.agenda-tabela tr[data-id]');

describe('agenda', () => {
  test('só o teclado: adicionar pelo diálogo, ID repetido sem chamar o serviço, Esc devolve o foco', async (tt) => {
    const p = await abrir(tt);
    await abrirAba(p, 'agenda');
    await p.waitForFunction(() => document.querySelectorAll('.agenda-tabela tr[data-id]').length === 7);
    await p.evaluate(() => {
      const m = window.oxConta.mock;
      window.chamadas = [];
      const original = m.adicionarContato.bind(m);
      m.adicionarContato = (...a) => {
        window.chamadas.push(a);
        return original(...a);
      };
    });
    await tabAte(p, t('conta.agenda.adicionar'));
    await p.keyboard.press('Enter');
    await p.locator('.modal-contato').waitFor();
    assert.equal((await ativo(p)).valor, '');
    // A device already in the address book: the field says whose ID it is, nothing is sent.
    await p.keyboard.type('903.118-442');
    assert.equal((await ativo(p)).valor, '903 118 442');
    await p.keyboard.press('Tab');
    await p.keyboard.type('Outro caixa');
    await p.keyboard.press('Enter');
    await p.locator(`.modal-contato .campo-ajuda.erro:text("${t('conta.contato.jaExiste', { nome: 'Caixa loja centro' })}")`).waitFor();
    assert.equal((await ativo(p)).valor, '903 118 442');
    assert.deepEqual(await p.evaluate(() => window.chamadas), []);
    await capturar(p, 'conta-agenda-id-repetido');

    await p.keyboard.press('Control+A');
    await p.keyboard.type('406118553');
    await p.keyboard.press('Tab');
    await p.keyboard.press('Control+A');
    await p.keyboard.type('Recepção da clínica');
    await p.keyboard.press('Tab');
    await p.keyboard.type('cliente1 ');
    await p.keyboard.press('Enter');
    await p.locator(`.toast-success :text("${t('conta.contato.adicionado', { nome: 'Recepção da clínica' })}")`).waitFor();
    assert.deepEqual(await p.evaluate(() => window.chamadas), [[406118553, 'Recepção da clínica', 'cliente1']]);
    // The list comes with the event: the entry joins the existing group, spelled as it was.
    await p.locator('tbody[data-grupo="cliente1"] tr[data-id="406118553"]').waitFor();
    assert.equal(await p.locator('tbody[data-grupo="cliente1"] .agenda-grupo-nome').textContent(), 'Cliente1');
    assert.equal((await ativo(p)).texto, t('conta.agenda.adicionar'));

    await p.keyboard.press('Enter');
    await p.locator('.modal-contato').waitFor();
    await p.keyboard.press('Escape');
    await p.locator('.modal-contato').waitFor({ state: 'detached' });
    assert.equal((await ativo(p)).texto, t('conta.agenda.adicionar'));
  });

  test('só o teclado: menu do grupo com setas, Esc e Tab; desfazer e renomear, que mantém o grupo recolhido', async (tt) => {
    const p = await abrir(tt);
    await abrirAba(p, 'agenda');
    await linhas(p).first().waitFor();
    const rotuloMenu = t('conta.agenda.grupo.menu', { nome: 'Cliente1' });
    // Collapse Cliente1 with the keyboard first.
    await tabAte(p, 'Cliente1');
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.querySelector('.agenda-grupo-alternar[data-grupo="cliente1"]')?.getAttribute('aria-expanded') === 'false');
    assert.equal((await ativo(p)).texto, 'Cliente1');
    assert.equal(await p.evaluate(() => localStorage.getItem('ox:agenda-recolhidos')), '["cliente1"]');

    await tabAte(p, rotuloMenu);
    await p.keyboard.press('ArrowDown');
    await p.locator('[role=menu]').waitFor();
    const itens = [t('conta.agenda.grupo.renomear'), t('conta.agenda.grupo.desfazer')];
    assert.equal((await ativo(p)).texto, itens[0]);
    for (const esperado of [itens[1], itens[0], itens[1]]) {
      await p.keyboard.press('ArrowDown');
      assert.equal((await ativo(p)).texto, esperado);
    }
    await p.keyboard.press('ArrowUp');
    assert.equal((await ativo(p)).texto, itens[0]);
    await p.keyboard.press('Escape');
    await p.locator('[role=menu]').waitFor({ state: 'detached' });
    assert.equal((await ativo(p)).rotulo, rotuloMenu);
    assert.equal(await p.locator('.tela-conta').isVisible(), true, 'o Esc do menu não fecha o painel');

    // The same list again from the service keeps an open menu and its focus.
    await p.keyboard.press('ArrowDown');
    await p.locator('[role=menu]').waitFor();
    await p.evaluate(() => window.oxConta.contatoOnline(731406258, true));
    await p.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await p.locator('[role=menu]').count(), 1);
    assert.equal((await ativo(p)).texto, itens[0]);
    await p.keyboard.press('Tab');
    await p.locator('[role=menu]').waitFor({ state: 'detached' });

    // Dissolve: the confirmation takes the focus on "Cancelar"; Escape goes back.
    await p.focus(`[aria-label="${rotuloMenu}"]`);
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('Enter');
    await p.locator('[role=alertdialog]').waitFor();
    assert.equal((await ativo(p)).texto, t('conta.agenda.grupo.desfazerCancelar'));
    await p.keyboard.press('Escape');
    await p.locator('[role=alertdialog]').waitFor({ state: 'detached' });

    // Rename: the name is selected; the new group stays collapsed and its toggle has the focus.
    await p.focus(`[aria-label="${rotuloMenu}"]`);
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('Enter');
    await p.locator('.modal-contato').waitFor();
    assert.equal(await p.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 8);
    await p.keyboard.type('Clínica Bem-estar');
    await p.locator(`.modal-contato .campo-ajuda:text("${t('conta.agenda.grupo.junta', { nome: 'Clínica Bem-Estar' })}")`).waitFor();
    await p.keyboard.press('Control+A');
    await p.keyboard.type('Clientes VIP');
    await p.keyboard.press('Enter');
    await p.locator(`.toast-success :text("${t('conta.agenda.grupo.renomeado', { nome: 'Clientes VIP' })}")`).waitFor();
    await p.waitForFunction(() => document.activeElement?.dataset.grupo === 'clientes vip');
    assert.equal(await p.locator('.agenda-grupo-alternar[data-grupo="clientes vip"]').getAttribute('aria-expanded'), 'false');
    assert.equal(await p.evaluate(() => localStorage.getItem('ox:agenda-recolhidos')), '["clientes vip"]');
    await capturar(p, 'conta-agenda-renomeado');

    // A changed list redraws: the menu closes.
    await p.focus(`[aria-label="${t('conta.agenda.grupo.menu', { nome: 'Clientes VIP' })}"]`);
    await p.keyboard.press('ArrowDown');
    await p.locator('[role=menu]').waitFor();
    await p.evaluate(() => window.oxConta.contatoOnline(731406258, false));
    await p.locator('[role=menu]').waitFor({ state: 'detached' });
  });

  test('busca sem acento e por dígitos do ID; com busca os grupos ficam abertos; Esc limpa; o grupo sem nome vira NUL no armazenamento', async (tt) => {
    const p = await abrir(tt);
    await abrirAba(p, 'agenda');
    await linhas(p).first().waitFor();
    await p.click('.agenda-grupo-alternar[data-grupo=""]');
    assert.equal(await p.evaluate(() => localStorage.getItem('ox:agenda-recolhidos')), '["\\u0000sem-grupo"]');
    const casos = [
      ['clinica', ['518330276', '840662019']],
      ['SUPORTE', ['389771045']],
      ['615 204', ['615204873']],
      ['4.8-2', []],
      ['2a', []],
      ['setor', ['840662019']],
    ];
    for (const [consulta, ids] of casos) {
      await p.fill('#agenda-busca', consulta);
      const achados = await p.locator('.agenda-tabela tr[data-id]').evaluateAll((ls) => ls.map((l) => l.dataset.id));
      assert.deepEqual(achados.sort(), ids, consulta);
    }
    await p.fill('#agenda-busca', 'arquivos');
    assert.equal(await p.locator('tr[data-id="274650991"]').count(), 1, 'o grupo recolhido mostra o que a busca achou');
    await p.click('.agenda-grupo-alternar[data-grupo=""]', { force: true });
    assert.equal(await p.locator('tr[data-id="274650991"]').count(), 1, 'com busca, o botão do grupo não faz nada');
    await p.press('#agenda-busca', 'Escape');
    assert.equal(await p.inputValue('#agenda-busca'), '');
    assert.equal(await p.locator('tr[data-id="274650991"]').count(), 0);
    assert.equal(await p.locator('.tela-conta').isVisible(), true);
  });

  test('oferta de salvar: parceiro fora da agenda aparece, "Agora não" devolve o foco ao ID; parceiro já na agenda não aparece', async (tt) => {
    const p = await abrir(tt);
    const sessao = (id) => p.evaluate(async (alvo) => {
      const ev = { tipo: 'iniciada', sessionId: `s-${alvo}`, papel: 'controller', parceiro: { id: alvo, nome: null }, iniciadaEm: Date.now(), conexao: 'relay' };
      window.oxMock.simular('sessao', ev);
      await new Promise((r) => setTimeout(r, 50));
      window.oxMock.simular('sessao', { tipo: 'encerrada', sessionId: ev.sessionId, papel: 'controller', motivo: 'user_ended', origem: 'local' });
    }, id);
    await sessao(903118442);
    await p.locator('.tela-inicio:visible').waitFor();
    await p.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(await p.locator('.inicio-oferta-agenda').count(), 0);
    await sessao(458221907);
    await p.locator('.inicio-oferta-agenda').waitFor();
    await p.click(`.inicio-oferta-agenda :text("${t('inicio.agenda.agoraNao')}")`);
    await p.locator('.inicio-oferta-agenda').waitFor({ state: 'detached' });
    assert.equal((await ativo(p)).id, 'parceiro-id');
  });
});

describe('agenda no início', () => {
  test('entrada offline não chama; com o servidor fora, a ajuda aparece; online chama; "Ver agenda" abre a aba; sair tira o bloco', async (tt) => {
    const p = await abrir(tt, 'mock=1&rapido=1&conta=logado&servidor=online');
    await p.locator('.inicio-agenda-contato').first().waitFor();
    await p.click('.inicio-agenda-contato[data-id="518330276"]', { force: true });
    assert.equal(await p.locator('.modal-chamada').count(), 0);
    await p.evaluate(() => window.oxMock.servidor('offline'));
    await p.locator('.inicio-agenda-contato[data-id="731406258"][aria-disabled="true"]').waitFor();
    await p.click('.inicio-agenda-contato[data-id="731406258"]', { force: true });
    assert.equal(await p.locator('#conectar-offline').isVisible(), true);
    assert.equal(await p.locator('.modal-chamada').count(), 0);
    await p.evaluate(() => window.oxMock.servidor('online'));
    await p.locator('.inicio-agenda-contato[data-id="731406258"]:not([aria-disabled])').click();
    await p.locator('.modal-chamada').waitFor();
    await p.keyboard.press('Escape');
    await p.locator('.modal-chamada').waitFor({ state: 'detached' });
    await p.click(`[aria-label="${t('inicio.agenda.verRotulo', { n: 7 })}"]`);
    await p.locator('#conta-aba-agenda[aria-selected="true"]').waitFor();
    await p.evaluate(() => window.oxConta.sair());
    await p.locator('.inicio-agenda').waitFor({ state: 'hidden' });
  });
});

describe('dispositivos', () => {
  test('"Conectar" num dispositivo: a chamada sobre o painel; aceita, a tela da sessão fica à vista e o painel fechado', async (tt) => {
    const p = await abrir(tt);
    await abrirAba(p, 'dispositivos');
    await p.locator('.conta-dispositivos tr[data-id="615204873"] button', { hasText: t('conta.disp.conectar') }).click();
    await p.locator('.modal-chamada').waitFor();
    await p.locator('.tela-sessao').waitFor();
    await p.locator('.tela-conta').waitFor({ state: 'hidden' });
    // What is on top in the middle of the window is the session's own screen.
    assert.equal(await p.evaluate(() => !!document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('.tela-sessao')), true);
    await capturar(p, 'conta-dispositivos-conectar-sessao');
  });
});

describe('busca por nome no campo do ID', () => {
  test('só o teclado: sugestões com setas e volta ao início, Enter escolhe, Esc fecha; nome sem resultado; um só resultado chama', async (tt) => {
    const p = await abrir(tt, 'mock=1&rapido=1&conta=logado&servidor=online');
    await p.locator('.inicio-agenda-contato').first().waitFor();
    await p.focus('#parceiro-id');
    assert.equal(await p.textContent('#parceiro-id-ajuda'), t('inicio.parceiroId.ajudaAgenda'));
    await p.keyboard.type('clinica');
    await p.locator('.inicio-sugestoes [role=option]').nth(1).waitFor();
    assert.equal(await p.textContent('.inicio-campo-busca ~ [aria-live], .form-conectar [aria-live=polite]'), t('inicio.agenda.sugestoesN', { n: 2 }));
    const marcada = () => p.locator('.inicio-sugestoes [aria-selected="true"]').getAttribute('data-id');
    await p.keyboard.press('ArrowDown');
    assert.equal(await marcada(), '518330276');
    await p.keyboard.press('ArrowDown');
    assert.equal(await marcada(), '840662019');
    await p.keyboard.press('ArrowDown');
    assert.equal(await marcada(), '518330276');
    await p.keyboard.press('ArrowUp');
    assert.equal(await marcada(), '840662019');
    await capturar(p, 'conta-inicio-sugestoes-teclado');
    await p.keyboard.press('Enter');
    assert.equal(await p.inputValue('#parceiro-id'), '840 662 019');
    assert.equal(await p.locator('.inicio-sugestoes').isHidden(), true);
    assert.equal(await p.locator('.modal-chamada').count(), 0);

    await p.fill('#parceiro-id', '');
    await p.keyboard.type('suporte');
    await p.locator('.inicio-sugestoes [role=option]').first().waitFor();
    await p.keyboard.press('Escape');
    assert.equal(await p.locator('.inicio-sugestoes').isHidden(), true);
    await p.fill('#parceiro-id', 'farmácia');
    await p.keyboard.press('Enter');
    assert.equal(await p.textContent('#parceiro-id-ajuda'), t('inicio.parceiroId.erroBusca'));
    await p.fill('#parceiro-id', 'suporte');
    await p.keyboard.press('Enter');
    await p.locator('.modal-chamada').waitFor();
    assert.equal(await p.inputValue('#parceiro-id'), '389 771 045');
  });
});

describe('histórico', () => {
  // 120 sessions on the service; device 615204873 takes part only in every tenth of them.
  const semear = (p) => p.evaluate(() => {
    const m = window.oxConta.mock;
    const agora = Math.floor(Date.now() / 1000);
    m.historicoLista = Array.from({ length: 120 }, (_, a) => ({
      sessionId: `00000000-0000-4000-8000-${String(5000 + a).padStart(12, '0')}`,
      deId: a % 10 === 3 ? 615204873 : 274650991, deNome: a % 10 === 3 ? 'NOTEBOOK-ANA' : 'SERVIDOR-ARQUIVOS',
      paraId: 482915307, paraNome: 'ESCRITORIO-01', inicio: agora - 3600 * (a + 1), conectadaEm: agora - 3600 * (a + 1) + 6,
      fimEm: agora - 3600 * (a + 1) + 600, motivoFim: a === 7 ? 'algo_novo' : 'user_ended',
    }));
    window.pedidos = [];
    const original = m.historico.bind(m);
    m.historico = (limite, offset) => {
      window.pedidos.push([limite, offset]);
      return original(limite, offset);
    };
  });

  test('120 sessões: um bloco de 50, "ou mais" e reticências; a página 6 lê o próximo bloco; o filtro lê até encher a página', async (tt) => {
    const p = await abrir(tt);
    await semear(p);
    await abrirAba(p, 'historico');
    await p.locator('.hist-exibindo').waitFor();
    assert.equal(await p.textContent('.hist-exibindo'), t('conta.hist.exibindoMais', { de: 1, ate: 10, total: 50 }));
    assert.deepEqual(await p.evaluate(() => window.pedidos), [[50, 0]]);
    assert.deepEqual(await p.locator('.hist-paginas .hist-pagina, .hist-paginas .hist-reticencias').allTextContents(), ['1', '2', '…', '5', '…']);
    assert.equal(await p.locator('tr[data-sessao$="5007"] .hist-resultado').textContent(), t('conta.hist.fim.outro'));
    // The filter reads further blocks until its page is full.
    await p.selectOption('#hist-filtro', '615204873');
    await p.locator(`.hist-exibindo:text("${t('conta.hist.exibindoMais', { de: 1, ate: 10, total: 10 })}")`).waitFor();
    assert.deepEqual(await p.evaluate(() => window.pedidos), [[50, 0], [50, 50]]);
    assert.ok((await p.locator('.hist-tabela tbody tr').allInnerTexts()).every((l) => l.includes('615 204 873')));
    await p.selectOption('#hist-filtro', '');
    await p.locator(`.hist-exibindo:text("${t('conta.hist.exibindoMais', { de: 1, ate: 10, total: 100 })}")`).waitFor();
    // Paging past what is known reads the next block; the last one ends the "or more".
    const proxima = p.getByRole('button', { name: t('conta.hist.proxima') });
    for (let i = 0; i < 10; i++) await proxima.click();
    await p.locator('.hist-pagina[aria-current="page"]:text("11")').waitFor();
    assert.deepEqual(await p.evaluate(() => window.pedidos), [[50, 0], [50, 50], [50, 100]]);
    assert.equal(await p.textContent('.hist-exibindo'), t('conta.hist.exibindo', { de: 101, ate: 110, total: 120 }));
    assert.equal((await ativo(p)).texto, '11');
    assert.equal(await proxima.isDisabled(), false);
    await capturar(p, 'conta-historico-pagina-11');
    await proxima.click();
    await p.locator('.hist-pagina[aria-current="page"]:text("12")').waitFor();
    assert.equal(await proxima.isDisabled(), true);

    // The device leaves the account: the filter returns to all devices.
    await p.selectOption('#hist-filtro', '615204873');
    await p.locator('.hist-pagina[aria-current="page"]:text("1")').waitFor();
    await p.evaluate(() => window.oxConta.mock.desvincular(615204873));
    await p.waitForFunction(() => document.querySelector('#hist-filtro').value === ''
      && ![...document.querySelector('#hist-filtro').options].some((o) => o.value === '615204873'));
  });

  test('falha ao ler: estado de erro e "Tentar de novo" recomeça do primeiro bloco', async (tt) => {
    const p = await abrir(tt);
    await p.evaluate(() => {
      const m = window.oxConta.mock;
      const original = m.historico.bind(m);
      let falhar = true;
      m.historico = (l, o) => (falhar ? (falhar = false, Promise.reject({ codigo: 'sem_conexao' })) : original(l, o));
    });
    await abrirAba(p, 'historico');
    await p.locator(`.conta-historico :text("${t('conta.hist.erroTitulo')}")`).waitFor();
    await p.click(`.conta-historico :text("${t('conta.tentarNovamente')}")`);
    await p.locator(`.hist-exibindo:text("${t('conta.hist.exibindo', { de: 1, ate: 10, total: 43 })}")`).waitFor();
  });
});

describe('minha conta', () => {
  // A picture made in the page, as file bytes for the chooser.
  const imagem = async (p, tipo, largura, altura, ruido = false) => Buffer.from(await p.evaluate(async ([tp, w, h, r]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    if (r) {
      const d = g.createImageData(w, h);
      let x = 12345;
      for (let i = 0; i < d.data.length; i++) {
        x = (Math.imul(x, 1103515245) + 12345) >>> 0;
        d.data[i] = i % 4 === 3 ? 255 : x >>> 24;
      }
      g.putImageData(d, 0, 0);
    } else {
      g.fillStyle = '#2a6';
      g.fillRect(0, 0, w, h);
    }
    const b = await new Promise((ok) => c.toBlob(ok, tp));
    return [...new Uint8Array(await b.arrayBuffer())];
  }, [tipo, largura, altura, ruido]));

  test('foto: GIF e mais de 5 MB recusados antes de abrir; zoom 1,25 por passo até 4; uma foto grande demais fica no diálogo', async (tt) => {
    const p = await abrir(tt);
    await abrirAba(p, 'minha');
    const escolher = p.locator('.conta-aba-minha input[type=file]');
    await escolher.setInputFiles({ name: 'a.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
    await p.locator(`.conta-aba-minha :text("${t('conta.perfil.formato')}")`).waitFor();
    // Six megabytes cross the browser's debugging pipe here; a loaded machine needs more than the
    // default wait for that alone.
    await escolher.setInputFiles({ name: 'grande.jpg', mimeType: 'image/jpeg', buffer: Buffer.alloc(6 * 1024 * 1024, 1) }, { timeout: 90000 });
    await p.locator(`.conta-aba-minha :text("${t('conta.perfil.grande')}")`).waitFor();
    await escolher.setInputFiles({ name: 'quebrada.png', mimeType: 'image/png', buffer: Buffer.from('não é png') });
    await p.locator(`.conta-aba-minha :text("${t('conta.perfil.ilegivel')}")`).waitFor();

    await escolher.setInputFiles({ name: 'foto.png', mimeType: 'image/png', buffer: await imagem(p, 'image/png', 4000, 3000) });
    await p.locator('.modal-recorte').waitFor();
    assert.equal((await ativo(p)).rotulo, t('conta.recorte.area'));
    const zoom = () => p.textContent('.recorte-zoom');
    assert.equal(await zoom(), t('conta.recorte.zoom', { p: 100 }));
    for (let i = 0; i < 4; i++) await p.keyboard.press('+');
    assert.equal(await zoom(), t('conta.recorte.zoom', { p: 244 }));
    for (let i = 0; i < 4; i++) await p.click(`[aria-label="${t('conta.recorte.mais')}"]`);
    assert.equal(await zoom(), t('conta.recorte.zoom', { p: 400 }));
    await p.focus('.recorte-area');
    await p.keyboard.press('-');
    assert.equal(await zoom(), t('conta.recorte.zoom', { p: 320 }));
    await p.click(`:text("${t('conta.recorte.centralizar')}")`);
    assert.equal(await zoom(), t('conta.recorte.zoom', { p: 100 }));

    await p.evaluate(() => { window.oxConta.mock.enviarFoto = () => Promise.reject({ codigo: 'photo_too_large' }); });
    await p.click('.recorte-usar');
    await p.locator(`.modal-recorte :text("${t('conta.erro.photo_too_large')}")`).waitFor();
    assert.equal(await p.locator('.recorte-usar').isDisabled(), false);
    await p.keyboard.press('Escape');
    await p.locator('.modal-recorte').waitFor({ state: 'detached' });
    assert.equal((await ativo(p)).texto, t('conta.perfil.escolher'));
  });

  test('foto de ruído: a codificação cabe em 64 KiB e sai como WebP ou JPEG de 256 × 256', async (tt) => {
    const p = await abrir(tt);
    await abrirAba(p, 'minha');
    await p.evaluate(() => {
      const m = window.oxConta.mock;
      const original = m.enviarFoto.bind(m);
      m.enviarFoto = (dados) => {
        window.enviada = dados;
        return original(dados);
      };
    });
    await p.locator('.conta-aba-minha input[type=file]').setInputFiles({ name: 'ruido.png', mimeType: 'image/png', buffer: await imagem(p, 'image/png', 512, 512, true) });
    await p.locator('.modal-recorte').waitFor();
    await p.keyboard.press('ArrowLeft');
    await p.keyboard.press('Shift+ArrowUp');
    await p.click('.recorte-usar');
    await p.locator(`.toast-success :text("${t('conta.perfil.salva')}")`).waitFor();
    const r = await p.evaluate(async () => {
      const bytes = Uint8Array.from(atob(window.enviada), (c) => c.charCodeAt(0));
      const tipo = bytes[0] === 0xff ? 'image/jpeg' : 'image/webp';
      const img = await createImageBitmap(new Blob([bytes], { type: tipo }));
      return { n: bytes.length, tipo, w: img.width, h: img.height };
    });
    assert.ok(r.n <= 65536, `${r.n} bytes`);
    assert.deepEqual([r.w, r.h], [256, 256]);
    await p.locator('.perfil-avatar .avatar-foto img').waitFor();
    assert.equal((await ativo(p)).texto, t('conta.perfil.trocar'));
  });

  test('nome de exibição: 61 caracteres recusados na página; 60 e um espaço de largura zero vão como os 60', async (tt) => {
    const p = await abrir(tt);
    await abrirAba(p, 'minha');
    await p.evaluate(() => {
      const m = window.oxConta.mock;
      const original = m.definirNome.bind(m);
      window.nomes = [];
      m.definirNome = (n) => {
        window.nomes.push(n);
        return original(n);
      };
    });
    const campo = p.locator('input[autocomplete="name"]');
    await campo.fill('a'.repeat(61));
    await p.click(`:text("${t('conta.perfil.salvarNome')}")`);
    await p.locator(`.conta-aba-minha .campo-ajuda.erro:text("${t('conta.perfil.nomeLongo')}")`).waitFor();
    assert.deepEqual(await p.evaluate(() => window.nomes), []);
    await campo.fill(`${'b'.repeat(60)}\u200b`);
    await p.click(`:text("${t('conta.perfil.salvarNome')}")`);
    await p.locator(`.toast-success :text("${t('conta.perfil.nomeSalvo')}")`).waitFor();
    assert.deepEqual(await p.evaluate(() => window.nomes), ['b'.repeat(60)]);
    await p.locator('.conta-botao-nome:text("bbbb")').waitFor();
  });
});
