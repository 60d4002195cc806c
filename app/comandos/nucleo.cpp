/*
 * Fills the command table with sync bodies that answer with an empty success; two of them first
 * insist on a `medidas` argument, and one of those logs its content.
 */
#include "app/comandos/nucleo.h"

#include "app/comandos/registro.h"
#include "core/base/log.h"

namespace ondix::app {

void register_core_commands(CommandRegistry& r, const AppHandle&) {
  r.add_sync("ox_teste_relatorio", [](Call& c) {
    auto medidas = c.arg<Json>("medidas");
    if (!medidas) return medidas.outcome();
    log::get("ondix_viewer::app::teste")
        .warn("ox_teste_relatorio ignorado: build sem modo de teste");
    return Outcome::ok();
  });

  // The application handle injected as `app` is always present; the body does not read it.
  r.add_sync("poc_relatorio", [](Call& c) {
    auto medidas = c.arg<Json>("medidas");
    if (!medidas) return medidas.outcome();
    // The `replace` handler keeps `dump` from throwing on invalid UTF-8, which the dispatcher
    // would turn into a rejection.
    log::get("ondix_viewer")
        .info("relatório do PoC 1 medidas={}",
              medidas->dump(-1, ' ', false, Json::error_handler_t::replace));
    return Outcome::ok();
  });

  r.add_sync("poc_auto", [](Call&) { return Outcome::ok(); });
}

}  // namespace ondix::app
