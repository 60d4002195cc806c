/*
 * Turns what a state-machine step wants done into outbox entries, and only appends: nothing is
 * sent or shown here. Nearly all UI payloads pass through one helper that test-writes the JSON
 * first, so a bad one costs its own entry and a log line, not the step. The two queries at the end
 * read that queued JSON back, so they depend on the keys and texts `to_json` produces.
 */
#include "app/sessao/session_state.h"

#include "core/base/log.h"

namespace ondix::app::sessao {
namespace {

spdlog::logger& session_state_log() {
  static auto& l = log::get("ondix_viewer::app::estado");
  return l;
}

// The text form is what reaches the windows; a value that cannot be written (invalid UTF-8
// in a string) is refused here rather than failing later at the emission.
bool writable(const Json& j, std::string& error) {
  try {
    (void)j.dump();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void queue_event(Outbox& out, std::string_view name, Json payload) {
  std::string error;
  // Must run before the move below, which empties `payload`.
  if (!writable(payload, error)) {
    session_state_log().warn("payload não serializável error={} evento={}", error, name);
    return;
  }
  out.push_back(UiEvent{std::string(name), std::move(payload)});
}

bool event_matches(const SessionEffect& e, std::string_view name, std::string_view key,
                   std::string_view value) {
  const auto* ev = std::get_if<UiEvent>(&e);
  if (!ev || ev->name != name) return false;
  // A missing key or a non-string value counts as no match; without the `is_string` test, `get`
  // would throw on a number or null.
  auto it = ev->payload.find(key);
  return it != ev->payload.end() && it->is_string() && it->get<std::string>() == value;
}

}  // namespace

void emit_identity_event(Outbox& out, const IdentidadeUi& v) {
  queue_event(out, "ox:identidade", to_json(v));
}
void emit_server_event(Outbox& out, const StatusServidor& v) {
  queue_event(out, "ox:servidor", to_json(v));
}
void emit_request_event(Outbox& out, const PedidoAcesso& v) {
  queue_event(out, "ox:pedido", to_json(v));
}
void emit_request_ended_event(Outbox& out, const PedidoEncerrado& v) {
  queue_event(out, "ox:pedido-encerrado", to_json(v));
}
void emit_ice_candidate_event(Outbox& out, const CandidatoWebrtc& v) {
  queue_event(out, "ox:webrtc-candidato", to_json(v));
}
// Copies only the stage, target and session ID, which may still be empty; other fields keep their
// defaults for the caller to fill.
CallStage stage_event(const OutgoingCall& c, CallStage::Etapa etapa) {
  CallStage st;
  st.etapa = etapa;
  st.alvo = c.target;
  st.session_id = c.session_id;
  return st;
}
void emit_call_event(Outbox& out, const CallStage& v) {
  queue_event(out, "ox:chamada", to_json(v));
}
void emit_session_event(Outbox& out, const SessionEvent& v) {
  // Queued ahead of the write check, so the record stays even when the UI payload is refused.
  out.push_back(RecentRecord{v});
  queue_event(out, "ox:sessao", to_json(v));
}
void emit_webrtc_offer_event(Outbox& out, const OfertaWebrtc& v) {
  queue_event(out, "ox:webrtc-oferta", to_json(v));
}
void emit_control_send_event(Outbox& out, const SessionId& id, const protocol::ControlMessage& m) {
  std::string text;
  try {
    // Serializing can throw before there is a payload for `queue_event` to check, hence the
    // separate catch.
    text = protocol::serialize_control_message(m);
  } catch (const std::exception& e) {
    session_state_log().warn("mensagem de controle não serializável error={}", e.what());
    return;
  }
  queue_event(out, "ox:control-enviar", control_send_payload(id, std::move(text)));
}
void emit_lockout_event(Outbox& out, const AvisoBloqueio& v) {
  Json j = to_json(v);
  std::string error;
  if (!writable(j, error)) {
    session_state_log().warn("aviso de bloqueio não serializável error={}", error);
    return;
  }
  out.push_back(UiEvent{"ox:bloqueio", std::move(j)});
}
void push_effect(Outbox& out, ClientMessage message) {
  out.push_back(ServiceMessage{std::move(message)});
}
void queue_session_end(Outbox& out, const SessionId& id, EndReason reason) {
  push_effect(out, signaling::SessionEnd{id, reason});
}

// Sees only what was queued: a "falhou" event dropped as unwritable gives false.
bool outbox_has_failed_call(const Outbox& out) {
  for (const auto& e : out)
    if (event_matches(e, "ox:chamada", "etapa", "falhou")) return true;
  return false;
}
bool outbox_has_session_ended(const Outbox& out) {
  // The `RecentRecord` of the same ending never matches, only its `UiEvent` does.
  for (const auto& e : out)
    if (event_matches(e, "ox:sessao", "tipo", "encerrada")) return true;
  return false;
}

}  // namespace ondix::app::sessao
