/*
 * Keeps the server-connection status and this computer's identity behind one mutex and turns them
 * into JSON for the UI. A changed status is stored and then announced as an event; a new identity
 * is only stored and shows in the next snapshot text.
 */
#include "app/app_state.h"

namespace ondix::app {

std::string_view fase_text(FaseServidor f) {
  switch (f) {
    case FaseServidor::registrando:
      return "registrando";
    case FaseServidor::conectando:
      return "conectando";
    case FaseServidor::online:
      return "online";
    case FaseServidor::reconectando:
      return "reconectando";
    case FaseServidor::offline:
      return "offline";
  }
  return "offline";
}

nlohmann::json to_json(const StatusServidor& s) {
  nlohmann::json j = nlohmann::json::object();
  j["fase"] = fase_text(s.fase);
  if (s.erro) j["erro"] = *s.erro;
  if (s.proxima_tentativa) j["proximaTentativa"] = *s.proxima_tentativa;
  return j;
}

void AppState::set_server_status(const StatusServidor& status) {
  {
    std::lock_guard lock(mutex_);
    if (status_ == status) return;
    status_ = status;
  }
  // Runs after the lock is released, so a UI handler that calls back into this record does not
  // deadlock on the mutex.
  ui_->notify_session_ui("ox:servidor", to_json(status));
}

StatusServidor AppState::server_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void AppState::set_identity(std::optional<OwnIdentity> id) {
  std::lock_guard lock(mutex_);
  identity_ = std::move(id);
}

std::string AppState::snapshot_text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  out.reserve(128);
  // Joined by hand because a nlohmann::json object sorts its keys, which would put "identidade"
  // first.
  out += "{\"servidor\":";
  out += to_json(status_).dump();
  out += ",\"identidade\":";
  if (identity_) {
    nlohmann::json id = {{"deviceId", identity_->device_id}, {"nome", identity_->nome}};
    // With `replace`, invalid UTF-8 in the name becomes U+FFFD; the default handler would throw.
    out += id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out += "null";
  }
  out += ",\"pedido\":null,\"sessao\":null}";
  return out;
}

}  // namespace ondix::app
