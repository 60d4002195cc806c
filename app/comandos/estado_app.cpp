/*
 * Forwards the settings slot's writes and reads to the session core's application state, keeping
 * no copy here.
 */
#include "app/comandos/estado_app.h"

namespace ondix::app {

void SessionSettingsSlot::apply(unattended::UnattendedConfig config) {
  app_->apply_unattended_config(std::move(config));
}

std::shared_ptr<const unattended::UnattendedConfig> SessionSettingsSlot::current() const {
  return app_->current_unattended_config();
}

}  // namespace ondix::app
