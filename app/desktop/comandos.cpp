#include "app/desktop/comandos.h"

#include <boost/asio/awaitable.hpp>

#include "app/desktop/atualizacao.h"
#include "app/desktop/recentes.h"

namespace ondix::app {

namespace asio = boost::asio;

namespace {
Outcome answer(const std::optional<CommandError>& e) {
  if (e) return reject(*e);
  return Outcome::ok();
}
}  // namespace

void register_area_de_trabalho(CommandRegistry& r, AreaDeTrabalhoDeps) {
  r.add_sync("ox_recentes_listar", [](Call& c) {
    auto list = c.inject<RecentConnectionsList>("app");
    if (!list) return list.outcome();
    return Outcome::ok_text(serialize_recentes((*list)->snapshot()));
  });
  r.add_sync("ox_recentes_limpar", [](Call& c) {
    auto list = c.inject<RecentConnectionsList>("app");
    if (!list) return list.outcome();
    (*list)->clear();
    return Outcome::ok();
  });

  r.add_async("ox_atualizacao_pendente", [](Call c) -> asio::awaitable<Outcome> {
    auto at = c.inject<Atualizacao>("at");
    if (!at) co_return at.outcome();
    auto info = co_await (*at)->pendente();
    if (!info) co_return Outcome::ok();
    co_return Outcome::ok_text(serialize_update_info(*info));
  });
  r.add_async("ox_atualizacao_baixar", [](Call c) -> asio::awaitable<Outcome> {
    auto at = c.inject<Atualizacao>("at");
    if (!at) co_return at.outcome();
    co_return answer(co_await (*at)->baixar());
  });
  r.add_async("ox_atualizacao_instalar", [](Call c) -> asio::awaitable<Outcome> {
    auto at = c.inject<Atualizacao>("at");
    if (!at) co_return at.outcome();
    co_return answer(co_await (*at)->instalar());
  });
}

}  // namespace ondix::app
