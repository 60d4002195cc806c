#include "app/entry.h"
#include "core/base/log.h"

namespace ondix::app {

// The elevated configurator speaks the private channel of the unattended-access settings; until
// that channel exists in this build, every request is refused with the channel-failure status.
int run_elevated_configurator(const std::optional<std::string>& channel) {
  auto& log = log::get("ondix_viewer::app::nao_assistido");
  if (!channel || channel->empty()) {
    log.warn("processo elevado sem pipe válido");
    return 2;
  }
  log.error("configurador não assistido indisponível nesta versão");
  return 4;
}

}  // namespace ondix::app
