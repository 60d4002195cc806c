// The shared application record, as far as the application's start-up, its windows and its
// first commands need it: the UI shell, the server-connection status and identity shown to the
// UI, and the main-window focus flag that the file engine reads. The session core grows this
// record (state machine, signaling-client slot, lockout, transfers, recent connections …).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ui_shell.h"
#include "core/base/channels.h"

namespace ondix::app {

enum class FaseServidor { registrando, conectando, online, reconectando, offline };
std::string_view fase_text(FaseServidor f);

// `StatusServidor`: {fase, erro?, proximaTentativa?}; `erro` is already the JSON of its record.
struct StatusServidor {
  FaseServidor fase = FaseServidor::conectando;
  std::optional<nlohmann::json> erro;
  std::optional<std::uint64_t> proxima_tentativa;
  bool operator==(const StatusServidor&) const = default;
};
nlohmann::json to_json(const StatusServidor& s);

struct OwnIdentity {
  std::uint64_t device_id = 0;
  std::string nome;
};

class AppState {
 public:
  explicit AppState(std::shared_ptr<UiShell> ui) : ui_(std::move(ui)) {}

  UiShell& ui() { return *ui_; }
  std::shared_ptr<UiShell> ui_handle() { return ui_; }

  // Stores the status and emits "ox:servidor" when it changed.
  void set_server_status(const StatusServidor& status);
  StatusServidor server_status() const;
  void set_identity(std::optional<OwnIdentity> id);

  // The `EstadoUi` snapshot text: {servidor, identidade, pedido, sessao} in that order.
  std::string snapshot_text() const;

  // Read by the file engine; set by the main window's focus events.
  std::atomic<bool> main_window_focused{false};

 private:
  std::shared_ptr<UiShell> ui_;
  mutable std::mutex mutex_;
  StatusServidor status_;
  std::optional<OwnIdentity> identity_;
};

// What setup registers as the managed `AppState`: the profile, the record and the server task's
// wake-up signal (raised by `ox_tentar_novamente`).
struct ManagedAppState {
  std::optional<std::string> perfil;
  std::shared_ptr<AppState> app;
  std::shared_ptr<rt::Notify> retry_signal;
};

}  // namespace ondix::app
