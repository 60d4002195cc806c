// What each named scenario must show: [name, check(page, t), extra query, label]. The label names
// the test and its screenshot when one name is opened with other parameters.
import assert from 'node:assert/strict';

const SENHA = 'granito-lavandas-42';
const PESSOA = 'Marina Duarte';

const ver = (p, seletor) => p.locator(seletor).first().waitFor();
const textoDe = (p, seletor) => p.locator(seletor).first().innerText();
const igual = async (p, seletor, esperado) => {
  await ver(p, seletor);
  await p.waitForFunction(([s, e]) => document.querySelector(s)?.textContent.trim() === e, [seletor, esperado]);
};
const online = (p) => ver(p, '.badge-servidor[data-fase="online"]');

const fase = (nome) => [nome, async (p) => {
  await ver(p, `.badge-servidor[data-fase="${nome}"]`);
  assert.equal(await p.locator('.app-overlay').count(), 0);
}];

const status = (p, t, chave) => igual(p, '.modal-chamada .chamada-status', t(chave));

const ERROS = {
  'erro-offline': 'chamada.erro.offline',
  'erro-ocupado': 'chamada.erro.ocupado',
  'erro-recusou': 'chamada.erro.recusou',
  'erro-recusou-depois': 'chamada.erro.recusou',
  'erro-sem-resposta': 'chamada.erro.semResposta',
  'erro-limite': 'chamada.erro.limite',
  'erro-voce-ocupado': 'chamada.erro.voceOcupado',
  'erro-interno': 'chamada.erro.interno',
  bloqueado: 'chamada.erro.bloqueado',
  'erro-conexao': 'chamada.erro.conexao',
};

const erroChamada = ([nome, chave]) => [nome, async (p, t) => {
  await igual(p, '.modal-chamada .alerta-titulo', t(`${chave}.titulo`));
  assert.equal(await textoDe(p, '.modal-chamada .modal-titulo'), t('chamada.titulo.falhou'));
  if (nome === 'bloqueado') assert.equal(await p.locator('.modal-chamada .chamada-form-senha input').inputValue(), SENHA);
}];

const toast = (p, classe, titulo) => igual(p, `.toast-${classe} .toast-titulo`, titulo);

async function sessao(p, conexao) {
  await p.locator(`.tela-sessao .tag[data-conexao="${conexao}"]`).waitFor({ state: 'attached' });
  await p.waitForFunction(() => document.querySelector('.sessao-video')?.readyState >= 2);
  assert.equal(await p.locator('.tela-inicio').isHidden(), true);
}

async function abaConfig(p, aba) {
  await ver(p, `.tela-config #config-aba-${aba}[aria-selected="true"]`);
}

const remoto = (p, seletor) => ver(p, `.modal-arquivos .painel-remoto ${seletor}`);

async function transf(p, nomes) {
  await ver(p, '.modal-transf');
  for (const n of nomes) await ver(p, `.modal-transf :text("${n}")`);
}

const SEMEADAS = ['relatorio-anual-2025.pdf', 'Contrato assinado.pdf', 'instalador-impressora.exe', 'balancete-setembro.xlsx',
  'planilha-corrompido.xlsx', 'arquivo-bloqueado.db', 'backup-sistema-grande.zip', 'foto-documento.jpg'];

export const BASE = [
  fase('registrando'),
  fase('conectando'),
  fase('reconectando'),
  fase('offline'),
  ['aguardando', (p, t) => status(p, t, 'chamada.status.aguardando')],
  ['com-senha', async (p, t) => {
    await status(p, t, 'chamada.status.aguardando');
    assert.equal(await p.locator('.modal-chamada .chamada-form-senha input').inputValue(), SENHA);
    assert.equal(await p.locator('.chamada-tenho-senha').getAttribute('aria-expanded'), 'true');
  }],
  ['conectando-webrtc', (p, t) => status(p, t, 'chamada.status.aguardando')],
  ['verificando', (p, t) => status(p, t, 'chamada.status.verificando')],
  ['senha-incorreta', (p, t) => igual(p, '.modal-chamada .chamada-form-senha .campo-ajuda', t('chamada.senha.erroVarias', { n: 3 }))],
  ['senha-ultima', (p, t) => igual(p, '.modal-chamada .chamada-form-senha .campo-ajuda', t('chamada.senha.erroUma'))],
  ['autenticada', async (p, t) => {
    await igual(p, '.modal-chamada .modal-titulo', t('chamada.titulo.autenticada'));
    await status(p, t, 'chamada.status.autenticada');
  }],
  ['pedido', (p) => ver(p, '.modal-pedido')],
  ['pedido-conta-foto', async (p) => {
    await ver(p, '.modal-pedido .pedido-conta img');
    await p.waitForFunction(() => document.querySelector('.pedido-conta img').naturalWidth === 256);
    await igual(p, '.pedido-conta-nome', PESSOA);
  }],
  ['pedido-conta-sem-foto', async (p) => {
    await igual(p, '.modal-pedido .pedido-conta-nome', PESSOA);
    assert.equal(await p.locator('.pedido-conta img').count(), 0);
  }],
  ['bloqueio-local', (p, t) => toast(p, 'error', t('bloqueio.titulo'))],
  ['sessao', async (p) => {
    await sessao(p, 'direto');
    assert.equal(await p.locator('.sessao-medidor-wrap').isHidden(), true);
  }],
  ['sessao', async (p, t) => {
    await sessao(p, 'direto');
    await igual(p, '.sessao-medidor', t('sessao.conexao.lenta'));
    await ver(p, '.sessao-medidor-painel:visible');
    await toast(p, 'aviso', t('sessao.conexao.aviso.titulo'));
    assert.match(await textoDe(p, '.sessao-medidor-lista'), /420 ms[\s\S]*85 ms[\s\S]*7,4[\s\S]*0,6[\s\S]*9[\s\S]*1920×1080/);
  }, '&conexao=lenta&detalhes=1', 'sessao-lenta-detalhes'],
  ['sessao', async (p, t) => {
    await sessao(p, 'direto');
    await igual(p, '.sessao-medidor', t('sessao.conexao.boa'));
    await ver(p, '[role=menu]:visible');
  }, '&conexao=boa&qualidade=1', 'sessao-boa-qualidade'],
  ['sessao-relay', async (p, t) => {
    await sessao(p, 'relay');
    await igual(p, '.sessao-medidor', t('sessao.conexao.instavel'));
  }, '&conexao=instavel', 'sessao-relay-instavel'],
  ['sessao-recolhida', async (p) => {
    await sessao(p, 'relay');
    assert.equal(await p.locator('.sessao-barra').isHidden(), true);
    assert.equal(await p.evaluate(() => document.activeElement.classList.contains('sessao-alca')), true);
  }],
  ['sessao-fim', async (p, t) => {
    await ver(p, '.tela-sessao');
    await igual(p, '.modal-corpo p', t('sessao.encerrada.remoto'));
  }],
  ['controlado', (p, t) => igual(p, '.inicio-avisos .alerta-titulo', t('inicio.controlado.titulo', { nome: PESSOA }))],
  ['registro', async (p, t) => {
    await igual(p, '.inicio-avisos .alerta-titulo', t('inicio.controlado.titulo', { nome: PESSOA }));
    await ver(p, '.modal-registro .registro-area table');
  }],
  ['sobre', online],
  ['sobre-termos', online],
  ['config-acesso', async (p, t) => {
    await abaConfig(p, 'acesso');
    await igual(p, '.tela-config .na-texto', t('config.na.desligadoTexto'));
  }],
  ['config-acesso-ligado', async (p, t) => {
    await abaConfig(p, 'acesso');
    await igual(p, '.tela-config .na-texto', t('config.na.ligadoTexto'));
  }],
  ['config-acesso-form', async (p, t) => {
    await abaConfig(p, 'acesso');
    await ver(p, '.na-form');
    await igual(p, '#na-ids-ajuda', t('config.na.idInvalido', { id: '12345' }));
    await ver(p, `.na-form .campo-ajuda.erro:text("${t('conta.login.senhaDiferente')}")`);
    assert.equal(await p.evaluate(() => document.activeElement.autocomplete), 'new-password');
  }],
  ['config-acesso-erro', async (p) => {
    await abaConfig(p, 'acesso');
    await ver(p, '.na-form .na-avisos .alerta-danger');
    assert.equal(await p.locator('#na-entendo').isChecked(), true);
  }],
  ['config-registro', async (p) => {
    await abaConfig(p, 'registro');
    await ver(p, '.tela-config .registro-area table');
  }],
  ['config-registro-vazio', async (p, t) => {
    await abaConfig(p, 'registro');
    await igual(p, '.tela-config .registro-area .estado-vazio-titulo', t('registro.vazio.titulo'));
  }],
  ['atualizacao', online],
  ['atualizacao-pronta', online],
  ['atualizacao-instalar', online],
  ['atualizacao-dialogo', online],
  ['atualizacao-baixando', online],
  ['atualizacao-erro', online],
  ['atualizacao-sessao', online],
  ['prancheta-grande', (p, t) => toast(p, 'info', t('prancheta.grande.titulo'))],
  ['toast-perigoso', async (p, t) => {
    await toast(p, 'aviso', t('transf.perigosoRecebido'));
    await igual(p, '.toast-aviso .toast-texto', t('transf.perigosoRecebidoTexto', { nome: 'instalador-impressora.exe' }));
    await toast(p, 'error', t('bloqueio.titulo'));
  }],
  ...Object.entries(ERROS).map(erroChamada),
];

export const ARQUIVOS = [
  ['arq-indicador', async (p) => {
    await igual(p, '.indicador-tempo', '12:34');
    await ver(p, `.atividade-arquivos:has-text("balancete-setembro.xlsx")`);
    assert.equal(await p.locator('.tela-inicio').isHidden(), true);
  }],
  ['arq-gerenciador', async (p) => {
    await remoto(p, 'tr[data-nome="relatorio-anual-2025.pdf"][aria-selected="true"]');
    assert.equal(await p.locator('.painel-remoto tr[aria-selected="true"]').count(), 2);
    await ver(p, '.painel-local .painel-raiz[aria-current="true"][title$="/Área de Trabalho"]');
    assert.equal(await p.evaluate(() => document.activeElement.closest('.painel-remoto') !== null), true);
  }],
  ['arq-gerenciador-transf', async (p) => {
    await remoto(p, 'tr[data-nome="relatorio-anual-2025.pdf"][aria-selected="true"]');
    await ver(p, '.modal-arquivos :text("backup-sistema-grande.zip")');
  }],
  ['arq-not-allowed', (p) => remoto(p, '.painel-erro[data-codigo="not_allowed"]')],
  ['arq-access-denied', (p) => remoto(p, '.painel-erro[data-codigo="access_denied"]')],
  ['arq-vazio', (p) => remoto(p, '.painel-vazio')],
  ['arq-perigoso', async (p, t) => {
    await transf(p, ['atualizador-sistema.exe', ...SEMEADAS]);
    await toast(p, 'aviso', t('transf.perigosoRecebido'));
  }],
  ['arq-transf', (p) => transf(p, SEMEADAS)],
  ['arq-transf-vazio', (p) => ver(p, '.modal-transf .transf-vazio')],
  ['arq-barra', async (p) => {
    await igual(p, '.sessao-contador', '3');
    assert.equal(await p.locator('.app-overlay').count(), 0);
  }],
  ['arq-soltar', (p, t) => igual(p, '.soltar-camada:not(.com-gerenciador) .soltar-texto', t('soltar.padrao'))],
  ['arq-soltar-gerenciador', (p, t) =>
    igual(p, '.soltar-camada.com-gerenciador .soltar-texto', t('soltar.pasta', { pasta: '/home/marina/Downloads' }))],
];

const NOME_CONTA = 'Ana Souza';
const EMAIL_CONTA = 'ana.souza@exemplo.com.br';
const NBSP = '\u00a0';

const painel = (p) => ver(p, '.tela-conta');
const naConta = (p, texto) => ver(p, `.tela-conta :text("${texto}")`);
const noDialogo = (p, texto) => ver(p, `.app-overlay :text("${texto}")`);
const abaAberta = (p, aba) => ver(p, `#conta-aba-${aba}[aria-selected="true"]`);
const valor = (p, seletor) => p.locator(seletor).first().inputValue();
// The scenario types into a field after it shows: wait for what it typed, not for the field.
const valorAte = (p, seletor, padrao) => p.waitForFunction(([s, fonte]) => {
  const campo = document.querySelector(s);
  return campo && new RegExp(fonte).test(campo.value);
}, [seletor, padrao.source]);
const linhasAgenda = (p) => p.locator('.agenda-tabela tr[data-id]');
const botaoLogado = async (p) => {
  await igual(p, '.conta-botao-topo.logado .conta-botao-nome', NOME_CONTA);
};
const ativo = (p) => p.evaluate(() => ({
  texto: document.activeElement?.textContent.trim(), classe: document.activeElement?.className, papel: document.activeElement?.getAttribute('role'),
}));

async function agenda(p, n) {
  await abaAberta(p, 'agenda');
  await p.waitForFunction((k) => document.querySelectorAll('.agenda-tabela tr[data-id]').length === k, n);
}

async function loginComCodigo(p) {
  await painel(p);
  await ver(p, '.conta-login input[autocomplete="one-time-code"]');
}

export const CONTA = [
  ['conta-inicio', async (p) => {
    await botaoLogado(p);
    assert.equal(await p.locator('.tela-conta').isHidden(), true);
  }],
  ['conta-inicio-deslogado', async (p, t) => {
    await igual(p, '.conta-botao-topo:not(.logado)', t('conta.entrar'));
  }],
  ['conta-entrar', async (p) => {
    await painel(p);
    assert.equal(await valor(p, '.conta-login input[type=email]'), EMAIL_CONTA);
  }],
  ['conta-entrar-erro', (p, t) => naConta(p, t('conta.erro.invalid_credentials'))],
  ['conta-limite', async (p) => {
    await painel(p);
    await p.waitForFunction(() => /\b4[0-2]\b/.test(document.querySelector('.conta-login').innerText));
  }],
  ['conta-sem-conexao', (p, t) => naConta(p, t('conta.erro.sem_conexao'))],
  ['conta-criar', async (p) => {
    await painel(p);
    assert.equal(await p.locator('.conta-login-aba[aria-selected="true"]').count(), 1);
    await ver(p, '.conta-login .forca-barra[data-nota="3"]');
    assert.equal(await p.locator('.conta-login input[type=password]').nth(1).inputValue(), 'marmore-violetas-ao-luar-7');
  }],
  ['conta-criar-fraca', (p, t) => naConta(p, t('conta.login.senhaDiferente'))],
  ['conta-2fa', async (p) => {
    await loginComCodigo(p);
    await valorAte(p, '.conta-login input[autocomplete="one-time-code"]', /^4827$/);
  }],
  ['conta-2fa-erro', (p, t) => naConta(p, t('conta.erro.invalid_code'))],
  ['conta-recuperacao', async (p) => {
    await painel(p);
    await ver(p, '.conta-login input[placeholder="XXXXX-XXXXX"]');
    await valorAte(p, '.conta-login input[placeholder="XXXXX-XXXXX"]', /^K7M2Q-9X$/);
  }],
  ['conta-2fa-bloqueado', async (p) => {
    await painel(p);
    await ver(p, '.conta-login input[placeholder="XXXXX-XXXXX"]');
    await p.waitForFunction(() => /bloqueada/.test(document.querySelector('.conta-login').innerText));
  }],
  ['conta-dispositivos', async (p) => {
    await abaAberta(p, 'dispositivos');
    await p.waitForFunction(() => document.querySelectorAll('.conta-dispositivos tbody tr').length === 5);
  }],
  ['conta-dispositivos-vazio', (p, t) => naConta(p, t('conta.disp.vazioTitulo'))],
  ['conta-vincular', async (p) => {
    await p.waitForFunction(() => document.querySelectorAll('.conta-dispositivos tbody tr').length === 4);
    assert.equal(await p.locator('.conta-dispositivos tr.disp-este').count(), 0);
  }],
  ['conta-vincular-ok', async (p, t) => {
    await naConta(p, t('conta.vinc.okTitulo'));
    await ver(p, '.conta-dispositivos tr.disp-este');
  }],
  ['conta-vincular-409', (p, t) => naConta(p, t('conta.vinc.erro.linked_elsewhereTitulo'))],
  ['conta-desvincular', (p) => ver(p, '.app-overlay [role=alertdialog]')],
  ['conta-conectar', (p) => ver(p, '.modal-chamada')],
  ['conta-agenda', async (p, t) => {
    await agenda(p, 7);
    await igual(p, '.agenda-resumo', `${t('conta.agenda.resumoN', { n: 7, online: 5 })}, ${t('conta.agenda.grupo.resumoN', { g: 2 })}`);
    assert.deepEqual(await p.locator('.agenda-grupo-nome').allTextContents(), ['Cliente1', 'Clínica Bem-Estar', t('conta.agenda.grupo.semGrupo')]);
    await p.waitForFunction(() => document.querySelectorAll('.agenda-tabela .avatar-foto img').length === 3
      && [...document.querySelectorAll('.agenda-tabela .avatar-foto img')].every((i) => i.complete && i.naturalWidth === 256));
    assert.equal(await p.locator('.agenda-conectar[aria-disabled="true"]').count(), 2);
  }],
  ['conta-agenda-sem-fotos', async (p) => {
    await agenda(p, 7);
    assert.equal(await p.locator('.agenda-tabela .avatar').count(), 0);
    assert.equal(await p.locator('.agenda-tabela .agenda-icone').count(), 7);
  }],
  ['conta-agenda-vazia', async (p, t) => {
    await naConta(p, t('conta.agenda.vazioTitulo'));
    assert.equal(await p.locator('#agenda-busca').isDisabled(), true);
  }],
  ['conta-agenda-carregando', async (p, t) => {
    await abaAberta(p, 'agenda');
    await ver(p, '.conta-agenda .conta-esqueletos');
    assert.equal(await p.locator('.conta-agenda [role=status]').first().textContent(), t('conta.agenda.carregando'));
  }],
  ['conta-agenda-erro', async (p, t) => {
    await naConta(p, t('conta.agenda.erroTitulo'));
    await naConta(p, t('conta.erro.sem_conexao'));
  }],
  ['conta-agenda-busca', async (p, t) => {
    await agenda(p, 1);
    await igual(p, '.agenda-tabela .agenda-nome', 'Caixa loja centro');
    await igual(p, '.conta-agenda [aria-live=polite]', t('conta.agenda.resultados1'));
    assert.equal(await p.locator('.agenda-limpar-busca').isVisible(), true);
  }],
  ['conta-agenda-busca-vazia', (p, t) => naConta(p, t('conta.agenda.semResultadoTexto', { busca: 'farmácia' }))],
  ['conta-agenda-adicionar', async (p) => {
    await ver(p, '.modal-contato');
    assert.equal(await valor(p, '.modal-contato .entrada-id'), '406 118 553');
    assert.equal(await p.locator('.modal-contato .entrada').nth(1).inputValue(), 'Recepção da clínica');
  }],
  ['conta-agenda-adicionar-erro', (p, t) => noDialogo(p, t('conta.contato.jaExiste', { nome: 'Caixa loja centro' }))],
  ['conta-agenda-cheia', (p, t) => noDialogo(p, t('conta.contato.cheiaTitulo'))],
  ['conta-agenda-editar', async (p, t) => {
    await igual(p, '.modal-contato .modal-titulo', t('conta.contato.tituloEditar', { nome: 'Caixa loja centro' }));
    assert.equal(await p.locator('.modal-contato .entrada-id').isDisabled(), true);
    assert.equal(await p.evaluate(() => document.activeElement.value), 'Caixa loja centro');
  }],
  ['conta-agenda-excluir', async (p, t) => {
    await igual(p, '[role=alertdialog] .modal-titulo', t('conta.contatoExcluir.titulo', { nome: 'Caixa loja centro' }));
    assert.equal((await ativo(p)).texto, t('conta.contatoExcluir.cancelar'));
    await noDialogo(p, `903${NBSP}118${NBSP}442`);
  }],
  ['conta-agenda-excluir-foto', async (p) => {
    await ver(p, '[role=alertdialog] .conta-resumo .avatar-foto img');
  }],
  ['conta-agenda-grupo-menu', async (p, t) => {
    await ver(p, '.agenda-grupo-menu[role=menu]');
    assert.equal((await ativo(p)).texto, t('conta.agenda.grupo.renomear'));
    assert.equal(await p.locator('.agenda-grupo-menu-botao').first().getAttribute('aria-expanded'), 'true');
  }],
  ['conta-agenda-grupo-recolhido', async (p) => {
    await agenda(p, 4);
    assert.equal(await p.locator('.agenda-grupo-alternar').first().getAttribute('aria-expanded'), 'false');
    assert.equal(await p.evaluate(() => localStorage.getItem('ox:agenda-recolhidos')), '["cliente1"]');
  }],
  ['conta-agenda-grupo-busca', async (p, t) => {
    await agenda(p, 2);
    assert.equal(await p.locator('.agenda-grupo-alternar[aria-disabled="true"]').count(), 1);
    assert.equal(await p.locator('.agenda-grupo-alternar').first().getAttribute('title'), t('conta.agenda.grupo.buscaAberta'));
  }],
  ['conta-agenda-grupo-renomear', async (p, t) => {
    await igual(p, '.modal-contato .modal-titulo', t('conta.agenda.grupo.renomearTitulo', { nome: 'Cliente1' }));
    assert.equal(await valor(p, '.modal-contato .entrada'), 'Cliente1');
  }],
  ['conta-agenda-grupo-desfazer', (p, t) => noDialogo(p, t('conta.agenda.grupo.desfazerTextoN', { n: 3 }))],
  ['conta-inicio-agenda', async (p, t) => {
    await botaoLogado(p);
    await p.waitForFunction(() => document.querySelectorAll('.inicio-agenda-contato').length === 7);
    assert.deepEqual(await p.locator('.inicio-agenda-grupo-nome').allTextContents(), ['Cliente1', 'Clínica Bem-Estar', t('conta.agenda.grupo.semGrupo')]);
    // Online entries first inside a group; an offline one is marked unavailable.
    assert.deepEqual(await p.locator('.inicio-agenda-grupo').nth(1).locator('.inicio-agenda-contato').evaluateAll((b) => b.map((x) => x.dataset.id)),
      ['840662019', '518330276']);
    assert.equal(await p.locator('.inicio-agenda-contato[data-id="518330276"]').getAttribute('aria-disabled'), 'true');
    assert.equal(await p.locator('.inicio-agenda-contato[data-id="731406258"]').getAttribute('aria-label'),
      t('inicio.agenda.conectarRotulo', { nome: 'Marcos Lima (financeiro)', id: `731${NBSP}406${NBSP}258`, status: t('conta.agenda.online') }));
    await p.waitForFunction(() => document.querySelectorAll('.inicio-agenda .avatar-foto img').length === 3);
  }],
  ['conta-inicio-agenda-sem-fotos', async (p) => {
    await p.waitForFunction(() => document.querySelectorAll('.inicio-agenda-contato').length === 7);
    assert.equal(await p.locator('.inicio-agenda .avatar').count(), 0);
  }],
  ['conta-inicio-sugestoes', async (p) => {
    await botaoLogado(p);
    await ver(p, '.inicio-sugestoes [role=option][aria-selected="true"][data-id="903118442"]');
    assert.equal(await valor(p, '#parceiro-id'), 'lo');
    assert.equal(await p.locator('#parceiro-id').getAttribute('aria-activedescendant'), 'parceiro-sugestao-0');
  }],
  ['conta-salvar-agenda', async (p, t) => {
    await igual(p, '.inicio-oferta-agenda .alerta-titulo', t('inicio.agenda.salvarTitulo', { id: `458${NBSP}221${NBSP}907` }));
    assert.equal(await p.locator('.tela-sessao').count(), 0);
  }],
  ['conta-salvar-agenda-modal', async (p) => {
    await ver(p, '.modal-contato');
    assert.equal(await valor(p, '.modal-contato .entrada-id'), '458 221 907');
    await p.waitForFunction(() => document.querySelectorAll('.modal-contato .entrada')[1].value === 'Escritório do contador');
  }],
  ['conta-historico', async (p, t) => {
    await abaAberta(p, 'historico');
    await igual(p, '.hist-exibindo', t('conta.hist.exibindo', { de: 1, ate: 10, total: 43 }));
    assert.equal(await p.locator('.hist-tabela tbody tr').count(), 10);
    await igual(p, '.hist-tabela tbody tr:first-child .hist-resultado', t('conta.hist.emAndamento'));
    assert.deepEqual(await p.locator('.hist-paginas button.hist-pagina, .hist-paginas .hist-reticencias').allTextContents(), ['1', '2', '…', '5']);
  }],
  ['conta-historico-vazio', (p, t) => naConta(p, t('conta.hist.vazioTitulo'))],
  ['conta-historico-filtro', async (p) => {
    await p.waitForFunction(() => document.querySelector('#hist-filtro')?.value === '903118442' && document.querySelector('.hist-tabela'));
    const linhas = await p.locator('.hist-tabela tbody tr').allInnerTexts();
    assert.ok(linhas.length > 0 && linhas.every((l) => l.includes('903 118 442')), linhas.join('\n'));
  }],
  ['conta-historico-p3', async (p, t) => {
    await igual(p, '.hist-exibindo', t('conta.hist.exibindo', { de: 21, ate: 30, total: 43 }));
    assert.equal(await p.locator('.hist-pagina[aria-current="page"]').textContent(), '3');
    assert.equal((await ativo(p)).texto, '3');
  }],
  ['conta-minha', async (p, t) => {
    await igual(p, '.minha-email', EMAIL_CONTA);
    await igual(p, '.minha-2fa-tag', t('conta.minha.2faInativa'));
    assert.equal(await valor(p, 'input[autocomplete="name"]'), NOME_CONTA);
  }],
  ['conta-minha-2fa', async (p, t) => {
    await igual(p, '.minha-2fa-tag', t('conta.minha.2faAtiva'));
    assert.equal(await p.locator('.conta-minha-2fa-ativar').count(), 0);
  }],
  ['conta-minha-senha', async (p) => {
    await ver(p, '.conta-senha-form .forca-barra[data-nota="3"]');
    assert.equal(await valor(p, '.conta-senha-form input[autocomplete="current-password"]'), 'granito-lavandas-42');
  }],
  ['conta-minha-senha-erro', async (p, t) => {
    await ver(p, `.conta-senha-form .campo-ajuda.erro:text("${t('conta.login.senhaDiferente')}")`);
    await ver(p, `.conta-senha-form .campo-ajuda.erro:text("${t('conta.forca.curta1')}")`);
  }],
  ['conta-sair-todas', async (p, t) => {
    await igual(p, '[role=alertdialog] .modal-titulo', t('conta.minha.sairTodasTitulo'));
    assert.equal((await ativo(p)).texto, t('conta.contato.cancelar'));
  }],
  ['conta-perfil', async (p) => {
    assert.equal(await valor(p, 'input[autocomplete="name"]'), NOME_CONTA);
    assert.equal(await p.locator('.perfil-sem-foto').isVisible(), true);
  }],
  ['conta-perfil-foto', async (p, t) => {
    await ver(p, '.perfil-avatar .avatar-foto img');
    await igual(p, '.perfil-escolher', t('conta.perfil.trocar'));
  }],
  ['conta-perfil-sem-nome', (p, t) => naConta(p, t('conta.perfil.semNomeTitulo'))],
  ['conta-cabecalho-foto', (p) => ver(p, '.conta-usuario .avatar-foto img')],
  ['conta-botao-foto', async (p) => {
    await ver(p, '.conta-botao-topo .avatar-foto img');
    assert.equal(await p.locator('.tela-conta').isHidden(), true);
  }],
  ['conta-perfil-recorte', async (p, t) => {
    await igual(p, '.modal-recorte .recorte-zoom', t('conta.recorte.zoom', { p: 150 }));
    assert.equal(await p.evaluate(() => document.activeElement.classList.contains('recorte-area')), true);
  }],
  ['conta-perfil-enviada', async (p, t) => {
    await toast(p, 'success', t('conta.perfil.salva'));
    await ver(p, '.perfil-avatar .avatar-foto img');
    assert.equal(await p.locator('.modal-recorte').count(), 0);
  }],
  ['conta-perfil-erro', (p, t) => naConta(p, t('conta.perfil.formato'))],
  ['conta-2fa-senha', async (p) => {
    await ver(p, '.modal-totp');
    assert.equal(await valor(p, '.modal-totp input[type=password]'), 'granito-lavandas-42');
  }],
  ['conta-2fa-senha-erro', (p, t) => noDialogo(p, t('conta.senha.atualErrada'))],
  ['conta-2fa-qr', async (p) => {
    await ver(p, '.modal-totp svg');
    await p.waitForFunction(() => document.querySelector('.modal-totp input[autocomplete="one-time-code"]')?.value === '48');
  }],
  ['conta-2fa-codigos', async (p) => {
    await p.waitForFunction(() => document.querySelectorAll('.modal-totp .conta-totp-codigos li').length === 10);
  }],
];

export const CENARIOS = [...BASE, ...ARQUIVOS, ...CONTA];
