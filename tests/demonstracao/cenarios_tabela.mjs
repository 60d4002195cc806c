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

export const CENARIOS = [...BASE, ...ARQUIVOS];
