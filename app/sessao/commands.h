// The session commands, the host-session hooks and the tasks of the session core, as coroutines
// on the application state. Each locks the state machine for one step, lets the FIFO effect
// runner carry out the step's outbox and, where the UI must learn of a failed send, sends with
// `send_to_server` after the lock. A command answer is `std::nullopt` for success (JSON null) or
// a `CommandError`.
#pragma once

#include "app/sessao/app_state.h"

namespace ondix::app::sessao {

using Answer = std::optional<CommandError>;

// --- Outgoing calls ---
rt::Task<Answer> connect(std::shared_ptr<AppState> app, std::uint64_t alvo);  // ox_conectar
rt::Task<void> cancel_call(std::shared_ptr<AppState> app);                    // ox_cancelar_chamada
void retry_now(AppState& app);                                                // ox_tentar_novamente
rt::Task<Answer> send_password(std::shared_ptr<AppState> app,
                               SecretString senha);  // ox_enviar_senha
rt::Task<void> argon2_task(std::shared_ptr<AppState> app, pake::FixedJob job, SessionId id);
rt::Task<Answer> send_to_server(AppState& app, ClientMessage message);

// --- Access requests and ending sessions ---
rt::Task<Answer> accept_request(std::shared_ptr<AppState> app, SessionId id);  // ox_aceitar_pedido
rt::Task<Answer> refuse_request(std::shared_ptr<AppState> app, SessionId id,
                                MotivoRecusa motivo);  // ox_recusar_pedido
rt::Task<void> expire_request(std::shared_ptr<AppState> app, SessionId id);
rt::Task<Answer> end_session_locally(std::shared_ptr<AppState> app,
                                     SessionId id);  // ox_encerrar_sessao
std::string state_snapshot_text(AppState& app);      // ox_obter_estado
EstadoUi state_snapshot(AppState& app);
std::optional<DeviceId> own_device_id(AppState& app);
bool session_busy(AppState& app);
// The install of an update: false when busy; otherwise incoming requests are refused as busy
// until `release_update_hold`.
bool hold_for_update(AppState& app);
void release_update_hold(AppState& app);

// --- Controller control path and WebRTC relay ---
rt::Task<Answer> control_received(std::shared_ptr<AppState> app, SessionId id,
                                  std::optional<std::uint64_t> seq, std::string mensagem);
rt::Task<Answer> webrtc_answer(std::shared_ptr<AppState> app, SessionId id, SdpInit resposta);
rt::Task<Answer> webrtc_candidate(std::shared_ptr<AppState> app, SessionId id,
                                  std::optional<IceCandidateInit> candidato);
rt::Task<Answer> webrtc_state(std::shared_ptr<AppState> app, SessionId id, EstadoWebrtc estado,
                              std::optional<TipoConexao> conexao);

// --- Host-session hooks (called by the host session's task) ---
rt::Task<void> send_host_signal(std::shared_ptr<AppState> app, ClientMessage message);
rt::Task<void> send_host_signal_task(std::shared_ptr<AppState> app, SessionId id,
                                     std::optional<IceCandidate> candidate);
rt::Task<void> emit_host_session_event(std::shared_ptr<AppState> app, SessionId id,
                                       TipoConexao conexao);
rt::Task<void> end_controlled_session(std::shared_ptr<AppState> app, SessionId id, EndReason reason,
                                      Origem origin);
// The running host session publishes its signal queue; false when its session is gone.
bool attach_host_session(AppState& app, SessionId id, std::shared_ptr<HostSignalSink> sink);
// The host authenticated the controller: `ox:sessao` "iniciada" (controlled) and the indicator.
rt::Task<bool> controlled_session_started(std::shared_ptr<AppState> app, SessionId id,
                                          std::uint16_t code, std::optional<TipoConexao> conexao);
// The local user's acceptance is still needed after the connection is up: records a
// local-accept request and waits for accepted, refused or expired; nullopt when the request
// could not be recorded or the session was ended locally.
rt::Task<std::optional<LocalReply>> request_local_accept(std::shared_ptr<AppState> app,
                                                         SessionId id);

// --- Server status and messages (server task) ---
rt::Task<void> set_server_status(std::shared_ptr<AppState> app, StatusServidor status);
rt::Task<void> deliver_server_message(std::shared_ptr<AppState> app, ServerMessage message);

}  // namespace ondix::app::sessao
