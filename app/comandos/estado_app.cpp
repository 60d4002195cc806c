#include "app/comandos/estado_app.h"

namespace ondix::app {

sessao::UnattendedConfig to_session_config(const unattended::UnattendedConfig& config) {
  sessao::UnattendedConfig out;
  out.authorised.reserve(config.ids_autorizados.size());
  for (auto id : config.ids_autorizados) out.authorised.push_back(sessao::DeviceId{id});
  if (config.verificador) out.verifier = config.verificador->clone();
  out.facade_salt = config.sal_fachada;
  return out;
}

void SessionSettingsSlot::apply(unattended::UnattendedConfig config) {
  app_->apply_unattended_config(to_session_config(config));
}

std::shared_ptr<const unattended::UnattendedConfig> SessionSettingsSlot::current() const {
  auto held = app_->current_unattended_config();
  auto out = std::make_shared<unattended::UnattendedConfig>();
  out->ids_autorizados.reserve(held->authorised.size());
  for (const auto& id : held->authorised) out->ids_autorizados.push_back(id.value);
  if (held->verifier) out->verificador = held->verifier->clone();
  out->sal_fachada = held->facade_salt;
  return out;
}

}  // namespace ondix::app
