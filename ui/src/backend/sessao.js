// The session backend: the screens' one way to the program's session core. `BackendIpc` maps
// each operation to a command and each short event name to a program event, through core.js;
// `BackendMock` (sessao_mock.js) does the same inside the page for demonstrations and tests. The
// page gets its one session backend from fabrica.js.
import { invoke, listen } from '../core.js';

export const EVENTOS_SESSAO = {
  servidor: 'ox:servidor',
  identidade: 'ox:identidade',
  chamada: 'ox:chamada',
  pedido: 'ox:pedido',
  pedidoEncerrado: 'ox:pedido-encerrado',
  sessao: 'ox:sessao',
  sessaoTela: 'ox:sessao-tela',
  webrtcOferta: 'ox:webrtc-oferta',
  webrtcCandidato: 'ox:webrtc-candidato',
  controlEnviar: 'ox:control-enviar',
  bloqueio: 'ox:bloqueio',
  teclaSistema: 'ox:tecla-sistema',
  abrirSobre: 'ox:abrir-sobre',
  pranchetaGrande: 'ox:prancheta-grande',
  recentes: 'ox:recentes',
};

export class BackendIpc {
  constructor() {
    this.tipo = 'ipc';
  }

  // Subscribes at once; the returned function works even before the subscription is in place,
  // and no handler call happens after it ran.
  on(nome, f) {
    const evento = EVENTOS_SESSAO[nome];
    if (!evento) throw new Error(`evento desconhecido: ${nome}`);
    return listen(evento, f);
  }

  obterEstado() { return invoke('ox_obter_estado'); }
  listarRecentes() { return invoke('ox_recentes_listar'); }
  limparRecentes() { return invoke('ox_recentes_limpar'); }
  tentarNovamente() { return invoke('ox_tentar_novamente'); }
  conectar(alvo) { return invoke('ox_conectar', { alvo }); }
  enviarSenha(senha) { return invoke('ox_enviar_senha', { senha }); }
  cancelarChamada() { return invoke('ox_cancelar_chamada'); }
  aceitarPedido(sessionId) { return invoke('ox_aceitar_pedido', { sessionId }); }
  recusarPedido(sessionId, motivo) { return invoke('ox_recusar_pedido', { sessionId, motivo }); }
  encerrarSessao(sessionId) { return invoke('ox_encerrar_sessao', { sessionId }); }
  webrtcResposta(sessionId, resposta) { return invoke('ox_webrtc_resposta', { sessionId, resposta }); }
  webrtcCandidato(sessionId, candidato) { return invoke('ox_webrtc_candidato', { sessionId, candidato }); }
  webrtcEstado(sessionId, estado, conexao) { return invoke('ox_webrtc_estado', { sessionId, estado, conexao }); }
  controlRecebido(sessionId, mensagem, seq) { return invoke('ox_control_recebido', { sessionId, mensagem, seq }); }
  naoAssistidoEstado() { return invoke('ox_nao_assistido_estado'); }
  naoAssistidoConfigurar(ligar, senha, idsAutorizados) {
    return invoke('ox_nao_assistido_configurar', { ligar, senha, idsAutorizados });
  }
}
