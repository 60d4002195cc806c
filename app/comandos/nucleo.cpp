#include "app/comandos/nucleo.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/comandos/registro.h"
#include "app/servicos.h"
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
    log::get("ondix_viewer")
        .info("relatório do PoC 1 medidas={}",
              medidas->dump(-1, ' ', false, Json::error_handler_t::replace));
    return Outcome::ok();
  });

  r.add_sync("poc_auto", [](Call&) { return Outcome::ok(); });

  // Answers once the browsers have the grant, so the page's request that follows finds it.
  r.add_async("ox_gravacao_armar_microfone", [](Call c) -> boost::asio::awaitable<Outcome> {
    auto arme = c.inject<MicPermissionState>("arme");
    if (!arme) co_return arme.outcome();
    // Named, not written in the co_await: g++ 12 destroys a lambda temporary of a suspending
    // statement twice, which would drop one reference to the permission state too many.
    auto arm = [mic = *arme](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      mic->arm([h] {
        auto ex = boost::asio::get_associated_executor(*h);
        boost::asio::post(ex, std::move(*h));
      });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        std::move(arm), boost::asio::use_awaitable);
    co_return Outcome::ok();
  });
}

}  // namespace ondix::app
