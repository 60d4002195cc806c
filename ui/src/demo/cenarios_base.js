// The base scenarios: server phases, every stage and failure of an outgoing call, incoming
// requests, sessions on both sides, settings, the update flow and the page's notices.
import { Toast } from '../kit/toast.js';
import { t } from '../textos.js';
import { criarTelaFalsa } from '../backend/sessao_mock.js';
import {
  CODIGO_VERIFICACAO, INICIO_HA_S, NOME_PESSOA, PARCEIRO, SENHA_EXEMPLO, SESSAO_BASE, digitar, esperar, esperarPor,
} from './comum.js';
import { retratoDataUrl } from '../conta/backend_mock.js';

// Call stages: [progress, with the password typed, with the password marked as sent].
const CHAMADAS = {
  aguardando: [[{ etapa: 'aguardando_aceite' }]],
  'com-senha': [[{ etapa: 'aguardando_aceite' }], true],
  'conectando-webrtc': [[{ etapa: 'conectando' }]],
  verificando: [[{ etapa: 'verificando_senha' }], true, true],
  'senha-incorreta': [[{ etapa: 'senha_incorreta', attemptsLeft: 3 }, { etapa: 'aguardando_aceite' }], true, true],
  'senha-ultima': [[{ etapa: 'senha_incorreta', attemptsLeft: 1 }, { etapa: 'aguardando_aceite' }], true, true],
  autenticada: [[{ etapa: 'autenticada' }]],
};

export const ERROS_CHAMADA = {
  'erro-offline': { tipo: 'sessao', codigo: 'target_offline' },
  'erro-ocupado': { tipo: 'sessao', codigo: 'target_busy' },
  'erro-recusou': { tipo: 'recusado', motivo: 'user_rejected' },
  'erro-recusou-depois': { tipo: 'encerrada', motivo: 'user_ended' },
  'erro-sem-resposta': { tipo: 'sessao', codigo: 'timeout' },
  'erro-limite': { tipo: 'sessao', codigo: 'rate_limited' },
  'erro-voce-ocupado': { tipo: 'sessao', codigo: 'busy' },
  'erro-interno': { tipo: 'sessao', codigo: 'internal' },
  bloqueado: { tipo: 'bloqueado', lockedForSecs: 600 },
  'erro-conexao': { tipo: 'conexao' },
};

// Quality readings of the `conexao` parameter.
const LEITURAS = {
  boa: { rttMs: 38, jitterMs: 4, perdaPct: 0, mbps: 3.2, fps: 58 },
  instavel: { rttMs: 190, jitterMs: 41, perdaPct: 1.8, mbps: 1.4, fps: 24 },
  lenta: { rttMs: 420, jitterMs: 85, perdaPct: 7.4, mbps: 0.6, fps: 9 },
};

// Opens the call dialog towards the partner, as the home screen would, without calling anybody:
// the stages come from the scenario.
function abrirChamada(raiz, { digitada = false, enviada = false } = {}) {
  const dialogo = raiz.abrirModalChamada(PARCEIRO);
  if (digitada || enviada) {
    dialogo.el.querySelector('.chamada-tenho-senha')?.click();
    digitar(dialogo.el.querySelector('.chamada-form-senha input'), SENHA_EXEMPLO);
  }
  if (enviada) dialogo.marcarSenhaEnviada();
  return dialogo;
}

function progresso(raiz, etapa) {
  raiz.backend.emitir('chamada', { alvo: PARCEIRO, sessionId: SESSAO_BASE, ...etapa });
}

function registroSessao(papel, conexao) {
  return {
    sessionId: SESSAO_BASE,
    papel,
    parceiro: { id: PARCEIRO, nome: papel === 'controller' ? null : NOME_PESSOA },
    iniciadaEm: Date.now() - INICIO_HA_S * 1000,
    conexao,
    codigoVerificacao: CODIGO_VERIFICACAO,
  };
}

// A controller session on the session screen, fed by the demonstration desktop picture.
function abrirSessaoControladora(raiz, conexao) {
  const registro = registroSessao('controller', conexao);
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

function sessaoControlada(raiz) {
  const registro = registroSessao('controlled', 'relay');
  raiz.backend.sessao = { ...registro };
  raiz.backend.emitir('sessao', { tipo: 'iniciada', ...registro });
}

async function cenarioSessao(nome, raiz) {
  const params = new URLSearchParams(location.search);
  if (nome === 'sessao-fim') {
    const registro = registroSessao('controller', 'relay');
    raiz.backend.sessao = { ...registro };
    raiz.backend.emitir('sessao', { tipo: 'iniciada', ...registro });
    await esperarPor(() => raiz.telaSessao);
    raiz.telaSessao?.definirStream(criarTelaFalsa().stream);
    await esperar(300);
    raiz.backend.sessao = null;
    raiz.backend.emitir('sessao', { tipo: 'encerrada', sessionId: SESSAO_BASE, papel: 'controller', motivo: 'user_ended', origem: 'remoto' });
    return;
  }
  const tela = abrirSessaoControladora(raiz, nome === 'sessao' ? 'direto' : 'relay');
  const leitura = LEITURAS[params.get('conexao')];
  if (leitura) {
    const qualidade = params.get('conexao');
    tela.definirQualidade({ qualidade, medidas: { ...leitura, largura: 1920, altura: 1080 }, avisarLenta: qualidade === 'lenta' });
    if (params.get('detalhes') === '1') tela.medidor?.alternar();
  }
  if (params.get('qualidade') === '1') tela.menuQualidade?.abrir();
  if (nome === 'sessao-recolhida') tela.recolher(true);
}

async function formularioAcesso(raiz, recusado) {
  raiz.abrirConfiguracoes('acesso');
  await esperar(400);
  const painel = raiz.configuracoes.painelAcesso;
  await esperarPor(() => painel.estado);
  const f = painel.abrirFormulario(false);
  if (recusado) {
    const senha = `recusar-${SENHA_EXEMPLO}`;
    digitar(f.senha, senha);
    digitar(f.repetir, senha);
    digitar(f.ids, '615 204 873');
    f.entendo.checked = true;
    f.entendo.dispatchEvent(new Event('change'));
  } else {
    digitar(f.senha, SENHA_EXEMPLO);
    digitar(f.repetir, SENHA_EXEMPLO.replace(/-\d+$/, ''));
    digitar(f.ids, '615 204 873, 12345');
  }
  await f.submeter();
}

async function atualizacao(nome, raiz) {
  if (nome === 'atualizacao' || nome === 'atualizacao-pronta') return;
  await esperar(500);
  const dialogo = await raiz.abrirAtualizacao?.();
  if (!dialogo || nome === 'atualizacao-instalar' || nome === 'atualizacao-dialogo') return;
  dialogo.el?.querySelector('.modal-rodape .btn-primary')?.click();
  if (nome === 'atualizacao-baixando') await esperar(1300);
}

export async function aplicarCenarioBase(nome, raiz) {
  const mock = raiz.backend;
  if (CHAMADAS[nome]) {
    const [etapas, digitada, enviada] = CHAMADAS[nome];
    abrirChamada(raiz, { digitada, enviada });
    for (const e of etapas) progresso(raiz, e);
    return;
  }
  if (ERROS_CHAMADA[nome]) {
    abrirChamada(raiz, { digitada: nome === 'bloqueado', enviada: nome === 'bloqueado' });
    progresso(raiz, { etapa: 'falhou', erro: ERROS_CHAMADA[nome] });
    return;
  }
  if (nome.startsWith('sessao')) return cenarioSessao(nome, raiz);
  if (nome.startsWith('atualizacao')) return atualizacao(nome, raiz);
  switch (nome) {
    case 'pedido':
      mock.simularPedido();
      return;
    case 'pedido-conta-foto':
      mock.simularPedido({ nome: NOME_PESSOA, foto: retratoDataUrl(1) });
      return;
    case 'pedido-conta-sem-foto':
      mock.simularPedido({ nome: NOME_PESSOA, foto: null });
      return;
    case 'bloqueio-local':
      mock.emitir('bloqueio', { bloqueadoPorSecs: 600 });
      return;
    case 'controlado':
      sessaoControlada(raiz);
      return;
    case 'registro':
      sessaoControlada(raiz);
      await esperarPor(() => raiz.sessao);
      raiz.extensoes.abrirRegistroArquivos?.();
      return;
    case 'sobre':
    case 'sobre-termos': {
      const dialogo = await raiz.extensoes.abrirSobre?.();
      if (nome === 'sobre-termos') dialogo?.abrirTermos?.();
      return;
    }
    case 'config-acesso':
    case 'config-acesso-ligado':
      raiz.abrirConfiguracoes('acesso');
      return;
    case 'config-acesso-form':
      return formularioAcesso(raiz, false);
    case 'config-acesso-erro':
      return formularioAcesso(raiz, true);
    case 'config-registro':
    case 'config-registro-vazio':
      raiz.abrirConfiguracoes('registro');
      return;
    case 'prancheta-grande':
      mock.emitir('pranchetaGrande', { bytes: 82000 });
      return;
    case 'toast-perigoso':
      mock.emitir('bloqueio', { bloqueadoPorSecs: 600 });
      Toast('aviso', t('transf.perigosoRecebido'), t('transf.perigosoRecebidoTexto', { nome: 'instalador-impressora.exe' }), 0);
      return;
    default:
      // The server phases, and any unknown name: the parameters did it all.
  }
}
