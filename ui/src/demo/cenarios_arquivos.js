// The file scenarios: the file manager, its error and empty states, the transfers, drops from the
// desktop and the indicator page, all over a controller session with the demonstration partner.
import { h } from '../kit/dom.js';
import { t } from '../textos.js';
import { backendPronto } from '../backend/fabrica.js';
import { criarTelaFalsa } from '../backend/sessao_mock.js';
import { CODIGO_VERIFICACAO, INICIO_HA_S, NOME_PESSOA, PARCEIRO, SESSAO_BASE, botaoQueComeca, esperar, esperarPor } from './comum.js';

const MIB = 1048576;
const DOWNLOADS_LOCAL = '/home/rafael/Downloads';

// Transfers 41 to 48: one of each state the transfers panel shows.
function transferenciasSemeadas() {
  return [
    { id: 41, nome: 'relatorio-anual-2025.pdf', direcao: 'recebimento', tamanho: 14.2 * MIB, transferido: 5.9 * MIB, estado: 'transferindo', pasta: DOWNLOADS_LOCAL },
    { id: 42, nome: 'Contrato assinado.pdf', direcao: 'envio', tamanho: 1.8 * MIB, transferido: 0, estado: 'aguardando', pasta: null },
    { id: 43, nome: 'instalador-impressora.exe', direcao: 'envio', tamanho: 54 * MIB, transferido: 31 * MIB, estado: 'pausado', pasta: null },
    { id: 44, nome: 'balancete-setembro.xlsx', direcao: 'recebimento', tamanho: 512000, transferido: 512000, estado: 'concluida', pasta: DOWNLOADS_LOCAL },
    { id: 45, nome: 'planilha-corrompido.xlsx', direcao: 'recebimento', tamanho: 330000, transferido: 120000, estado: 'falhou', motivo: 'checksum_mismatch', pasta: DOWNLOADS_LOCAL },
    { id: 46, nome: 'arquivo-bloqueado.db', direcao: 'recebimento', tamanho: 8 * MIB, transferido: 0, estado: 'falhou', motivo: 'access_denied', pasta: DOWNLOADS_LOCAL },
    { id: 47, nome: 'backup-sistema-grande.zip', direcao: 'envio', tamanho: 72704 * MIB, transferido: 0, estado: 'falhou', motivo: 'too_large', pasta: null },
    { id: 48, nome: 'foto-documento.jpg', direcao: 'envio', tamanho: 2.1 * MIB, transferido: 0.7 * MIB, estado: 'cancelada', canceladaPor: 'remoto', pasta: null },
  ].map((r) => ({ ...r, tamanho: Math.round(r.tamanho), transferido: Math.round(r.transferido), perigoso: false }));
}

function semear(mock) {
  mock.semear(transferenciasSemeadas());
  mock.progredir(41, 4.6 * MIB);
}

function abrirSessao(raiz) {
  const registro = {
    sessionId: SESSAO_BASE, papel: 'controller', parceiro: { id: PARCEIRO, nome: NOME_PESSOA },
    iniciadaEm: Date.now() - INICIO_HA_S * 1000, conexao: 'direto', codigoVerificacao: CODIGO_VERIFICACAO,
  };
  raiz.backend.sessao = { ...registro };
  raiz.sessao = { ...registro };
  const tela = criarTelaFalsa();
  raiz.abrirSessao(registro, tela.stream);
  const destruir = raiz.telaSessao.destruir.bind(raiz.telaSessao);
  raiz.telaSessao.destruir = () => {
    tela.parar();
    destruir();
  };
  return raiz.telaSessao;
}

// Opens the file manager with the toolbar's files button and waits for both panes.
async function abrirGerenciador(tela) {
  botaoQueComeca(tela.barra, t('sessao.arquivos'))?.click();
  const g = await esperarPor(() => tela.arquivos.gerenciador);
  if (!g) return null;
  await esperarPor(() => g.local.estado !== 'carregando' && g.remoto.estado !== 'carregando');
  return g;
}

function raiz(painel, tipo) {
  return painel.raizes.find((r) => r.tipo === tipo);
}

async function abrirPasta(painel, caminho) {
  await painel.abrir(caminho, true);
  await esperarPor(() => painel.estado !== 'carregando' && painel.caminho === caminho);
}

async function abrirPorDuploClique(painel, nome) {
  const linha = await esperarPor(() => [...painel.corpoTabela.children].find((l) => l.dataset.nome === nome));
  if (!linha) return;
  const antes = painel.caminho;
  linha.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
  await esperarPor(() => painel.caminho !== antes && painel.estado !== 'carregando');
}

function clicarLinha(painel, nome, ctrl = false) {
  const linha = [...painel.corpoTabela.children].find((l) => l.dataset.nome === nome);
  linha?.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: ctrl }));
}

function indicador(raizApp, mock) {
  document.body.classList.add('corpo-indicador');
  raizApp.inicio.el.hidden = true;
  const atividade = h('p', { class: 'atividade-arquivos', role: 'status', 'aria-live': 'polite' });
  const pagina = h('main', { class: 'indicador indicador-demo', 'aria-label': t('app.titulo.indicador') },
    h('header', { class: 'indicador-cabecalho' },
      h('span', { class: 'tag indicador-selo' }, t('indicador.sessaoAtiva')),
      h('span', { class: 'indicador-tempo', title: t('indicador.tempo') }, '12:34')),
    h('div', { class: 'indicador-quem' }, h('p', { class: 'indicador-nome' }, t('indicador.conectado', { nome: NOME_PESSOA }))),
    h('div', { class: 'indicador-corpo' }, atividade),
    h('footer', { class: 'indicador-rodape' }, h('button', { type: 'button', class: 'btn btn-destructive btn-sm' }, t('indicador.encerrar'))));
  raizApp.raiz.append(pagina);
  return { pagina, atividade };
}

export async function aplicarCenarioArquivos(nome, raizApp) {
  const mock = backendPronto('arquivos');
  if (mock?.tipo !== 'mock') return;
  if (nome === 'arq-indicador') {
    await import('../estilos/indicador.css');
    const { FileActivityLine } = await import('../arquivos/atividade.js');
    const { pagina } = indicador(raizApp, mock);
    const linha = new FileActivityLine(mock);
    pagina.querySelector('.atividade-arquivos').replaceWith(linha.el);
    mock.simularAtividade('relatorio.pdf');
    mock.simular('atividade', { sessionId: SESSAO_BASE, transferId: 901, parceiro: NOME_PESSOA, nome: 'balancete-setembro.xlsx', acao: 'baixando', fim: false });
    return;
  }
  if (nome === 'arq-not-allowed') mock.definirPermissao('negada');
  const tela = abrirSessao(raizApp);
  await esperar(100);
  switch (nome) {
    case 'arq-gerenciador':
    case 'arq-gerenciador-transf': {
      const g = await abrirGerenciador(tela);
      if (!g) return;
      await esperar(900);
      await abrirPasta(g.local, raiz(g.local, 'desktop').caminho);
      await abrirPasta(g.remoto, raiz(g.remoto, 'documents').caminho);
      clicarLinha(g.remoto, 'balancete-setembro.xlsx');
      clicarLinha(g.remoto, 'relatorio-anual-2025.pdf', true);
      if (nome === 'arq-gerenciador-transf') {
        semear(mock);
        await esperarPor(() => !g.bVer.hidden || g.tabela);
        if (!g.tabela) g.bVer.click();
      }
      g.remoto.tabela.focus();
      return;
    }
    case 'arq-not-allowed':
      await abrirGerenciador(tela);
      return;
    case 'arq-access-denied': {
      const g = await abrirGerenciador(tela);
      if (!g) return;
      await abrirPasta(g.remoto, '/');
      for (const pasta of ['etc', 'ssl', 'private']) await abrirPorDuploClique(g.remoto, pasta);
      return;
    }
    case 'arq-vazio': {
      const g = await abrirGerenciador(tela);
      if (!g) return;
      await abrirPasta(g.remoto, '/home/marina/Vídeos');
      return;
    }
    case 'arq-perigoso': {
      semear(mock);
      const r = { id: 49, sessionId: SESSAO_BASE, nome: 'atualizador-sistema.exe', direcao: 'recebimento', tamanho: Math.round(3.4 * MIB),
        transferido: Math.round(3.4 * MIB), estado: 'verificando', pasta: DOWNLOADS_LOCAL, criadaEm: Date.now(), perigoso: true };
      mock.atualizar(r);
      await esperar(300);
      mock.atualizar({ ...r, estado: 'concluida' });
      await esperar(900);
      botaoQueComeca(tela.barra, t('sessao.transferencias'))?.click();
      return;
    }
    case 'arq-transf':
      semear(mock);
      await esperar(1200);
      botaoQueComeca(tela.barra, t('sessao.transferencias'))?.click();
      return;
    case 'arq-transf-vazio':
      tela.arquivos.abrirTransferencias();
      return;
    case 'arq-barra':
      semear(mock);
      return;
    case 'arq-soltar':
    case 'arq-soltar-gerenciador': {
      let alvo = document.documentElement;
      if (nome === 'arq-soltar-gerenciador') {
        const g = await abrirGerenciador(tela);
        if (!g) return;
        await abrirPasta(g.remoto, raiz(g.remoto, 'downloads').caminho);
        alvo = g.remoto.el;
      }
      const caixa = alvo.getBoundingClientRect();
      const x = Math.round(caixa.left + caixa.width / 2);
      const y = Math.round(caixa.top + caixa.height / 2);
      mock.simularSoltar({ tipo: 'entrar', quantidade: 2, x, y });
      mock.simularSoltar({ tipo: 'mover', x, y });
      return;
    }
    default:
  }
}
