// What setup registers as the managed `app` state: the session core's application state with
// the profile, the unattended-access context and settings slot that the unattended commands use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/nao_assistido/commands.h"
#include "app/nao_assistido/configure.h"
#include "app/sessao/app_state.h"

namespace ondix::app {

struct ManagedAppState {
  std::optional<std::string> perfil;
  std::shared_ptr<sessao::AppState> app;
  std::shared_ptr<nao_assistido::UnattendedSettingsSlot> nao_assistido;
  nao_assistido::UnattendedContext contexto;
};

// The settings slot of the unattended commands, backed by the session core's settings: what is
// applied is in force for the next incoming session at once, and `current` reads it back.
class SessionSettingsSlot final : public nao_assistido::UnattendedSettingsSlot {
 public:
  explicit SessionSettingsSlot(std::shared_ptr<sessao::AppState> app) : app_(std::move(app)) {}
  void apply(unattended::UnattendedConfig config) override;
  std::shared_ptr<const unattended::UnattendedConfig> current() const override;

 private:
  std::shared_ptr<sessao::AppState> app_;
};

}  // namespace ondix::app
