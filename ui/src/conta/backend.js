// The account screens' one way to the account client: the `AccountBackend`.
//
// Contract (both variants, `AccountBackendIpc` here and `AccountBackendMock` in backend_mock.js):
// - 22 operations, each returning a promise; a failure rejects with an account error body
//   {codigo, tentarEmSecs?} (pass it through `normalizarErro` of comum.js before use):
//     estado() → AccountStatus              entrar(email, senha) → LoginStep
//     cadastrar(email, senha) → LoginStep    confirmarCodigo(codigo) → AccountStatus
//     sair()                                 iniciarDoisFatores(senha) → {segredo, otpauthUri}
//     confirmarDoisFatores(codigo) → {codigos}
//     dispositivos() → [AccountDevice]       vincularEste()        desvincular(deviceId)
//     historico(limite, offset) → {sessoes, proximoOffset}
//     trocarSenha(atual, nova)               sairDeTodas()
//     agenda(atualizar = false) → [AgendaContact]
//     adicionarContato(deviceId, nome, grupo | null) → AgendaContact
//     renomearContato(deviceId, nome, mudanca?) → AgendaContact, where `mudanca` is
//       {grupo: text | null} when the group changes (null: no group) and absent otherwise
//     renomearGrupo(nome, novo) → [AgendaContact]    desfazerGrupo(nome) → [AgendaContact]
//     excluirContato(deviceId)               definirNome(nome) → AccountStatus
//     enviarFoto(base64) → AccountStatus     removerFoto() → AccountStatus
// - `on(evento, f)` with evento "estado" (AccountStatus, with `motivo` "sessao_encerrada" when
//   the service ended the session), "dispositivos" (the device list) or "agenda" (the whole
//   address book); returns the function that unsubscribes. Handlers are never called from inside
//   the call that caused the event (the demonstration variant delivers them in a microtask), and
//   an event may reach them before that call's promise settles.
// - `tipo`: "mock" for the demonstration variant, "ipc" for this one.
//
// The page gets its one account backend from fabrica.js (`obterBackend('conta')`).
import { invoke, listen } from '../core.js';

export const EVENTOS_CONTA = {
  estado: 'ox:conta-estado',
  dispositivos: 'ox:conta-dispositivos',
  agenda: 'ox:conta-agenda',
};

export class AccountBackendIpc {
  constructor() {
    this.tipo = 'ipc';
  }

  // Subscribes at once; the returned function works before the bridge confirmed the
  // subscription, and no handler call happens after it ran.
  on(nome, f) {
    const evento = EVENTOS_CONTA[nome];
    if (!evento) throw new Error(`evento desconhecido: ${nome}`);
    return listen(evento, f);
  }

  estado() { return invoke('ox_conta_estado'); }
  entrar(email, senha) { return invoke('ox_conta_entrar', { email, senha }); }
  cadastrar(email, senha) { return invoke('ox_conta_cadastrar', { email, senha }); }
  confirmarCodigo(codigo) { return invoke('ox_conta_2fa', { codigo }); }
  sair() { return invoke('ox_conta_sair'); }
  iniciarDoisFatores(senha) { return invoke('ox_conta_2fa_iniciar', { senha }); }
  confirmarDoisFatores(codigo) { return invoke('ox_conta_2fa_confirmar', { codigo }); }
  dispositivos() { return invoke('ox_conta_dispositivos'); }
  vincularEste() { return invoke('ox_conta_vincular'); }
  desvincular(deviceId) { return invoke('ox_conta_desvincular', { deviceId }); }
  historico(limite, offset) { return invoke('ox_conta_historico', { limite, offset }); }
  trocarSenha(atual, nova) { return invoke('ox_conta_trocar_senha', { atual, nova }); }
  sairDeTodas() { return invoke('ox_conta_sair_todas'); }
  agenda(atualizar = false) { return invoke('ox_conta_agenda', { atualizar: !!atualizar }); }

  adicionarContato(deviceId, nome, grupo = null) {
    const args = { deviceId, nome };
    if (typeof grupo === 'string' && grupo !== '') args.grupo = grupo;
    return invoke('ox_conta_agenda_adicionar', args);
  }

  renomearContato(deviceId, nome, mudanca) {
    const args = { deviceId, nome };
    if (mudanca) {
      args.mudarGrupo = true;
      args.grupo = mudanca.grupo ?? null;
    }
    return invoke('ox_conta_agenda_renomear', args);
  }

  renomearGrupo(nome, novo) { return invoke('ox_conta_grupo_renomear', { nome, novo }); }
  desfazerGrupo(nome) { return invoke('ox_conta_grupo_desfazer', { nome }); }
  excluirContato(deviceId) { return invoke('ox_conta_agenda_excluir', { deviceId }); }
  definirNome(nome) { return invoke('ox_conta_nome', { nome }); }
  enviarFoto(dados) { return invoke('ox_conta_foto_enviar', { dados }); }
  removerFoto() { return invoke('ox_conta_foto_remover'); }
}
