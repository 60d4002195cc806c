/*
 * Publishes "conectando" and then "offline" on each pass of an endless loop, logging the failure
 * in between, and suspends on the retry signal, so a new pass costs one notification and no
 * polling.
 */
#include "app/servidor.h"

#include "core/base/log.h"

namespace ondix::app {

boost::asio::awaitable<void> run_server_task(ServerTaskInputs in) {
  auto& log = log::get("ondix_viewer::app::servidor");
  log.info("servidor configurado servidor={}", in.server_url);
  for (;;) {
    in.app->set_server_status(StatusServidor{FaseServidor::conectando, std::nullopt, std::nullopt});
    log.warn("falha ao iniciar a sinalização erro={}",
             "cliente de sinalização ausente nesta versão");
    in.app->set_server_status(StatusServidor{
        FaseServidor::offline, nlohmann::json{{"tipo", "inacessivel"}}, std::nullopt});
    co_await in.retry_signal->notified();
  }
}

}  // namespace ondix::app
