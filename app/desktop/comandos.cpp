/*
 * Registers the commands for the recent connections and for updates. Each handler first injects
 * the state it needs and, if that fails, answers with the injection's own outcome. Otherwise it
 * calls that state and turns the result into text, an ok without text when there is nothing to
 * tell, or a rejection. The list's commands answer synchronously; the update commands are
 * coroutines and take their Call by value, so that it lasts across suspensions.
 */
#include "app/desktop/comandos.h"

#include <boost/asio/awaitable.hpp>

#include "app/desktop/atualizacao.h"
#include "app/desktop/recentes.h"

namespace ondix::app {

namespace asio = boost::asio;

namespace {
// The optional carries an error, so an empty one means success.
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
  // A check the person asked for: it also offers the version whose install did not start.
  r.add_async("ox_atualizacao_verificar", [](Call c) -> asio::awaitable<Outcome> {
    auto at = c.inject<Atualizacao>("at");
    if (!at) co_return at.outcome();
    auto result = co_await (*at)->verificar();
    // The result is either an error or an optional update, and an empty optional is a successful
    // check that found nothing to offer.
    if (auto* e = std::get_if<CommandError>(&result)) co_return reject(*e);
    const auto& info = std::get<std::optional<InfoAtualizacao>>(result);
    if (!info) co_return Outcome::ok();
    co_return Outcome::ok_text(serialize_update_info(*info));
  });
  // {versao, versaoAtual, restaurada} of an install that did not start, when this run is to tell
  // of it; restaurada: whether the version it replaced was put back.
  r.add_async("ox_atualizacao_falha", [](Call c) -> asio::awaitable<Outcome> {
    auto at = c.inject<Atualizacao>("at");
    if (!at) co_return at.outcome();
    auto falha = (*at)->falha();
    if (!falha) co_return Outcome::ok();
    nlohmann::ordered_json o;
    o["versao"] = falha->versao;
    o["versaoAtual"] = (*at)->config().current_version;
    o["restaurada"] = falha->restaurada;
    // The replace handler substitutes invalid UTF-8 in the version texts, where the default one
    // would throw; -1 keeps the output on one line.
    co_return Outcome::ok_text(
        o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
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
