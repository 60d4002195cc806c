// The account commands of linked devices, the address book, its groups and the session history.
#include "app/conta/comandos_comum.h"
#include "core/base/log.h"
#include "core/conta/link.h"

namespace ondix::app::conta {

using Kind = AccountClientError::Kind;

namespace {

spdlog::logger& comandos_diretorio_log() { return ondix::log::get("ondix_core::conta"); }

// No client check is made here: load_device_rows turns a missing client or an ended session into
// the error that reply passes on.
Async dispositivos(Call c) {
  auto st = state_of(c);
  if (!st) co_return st.outcome();
  {
    auto awaited = co_await load_device_rows(*st);
    co_return reply(std::move(awaited));
  }
}

// The identity is looked at before the client, so a computer without one gets "sem_identidade"
// even when the service cannot be used.
Async vincular(Call c) {
  auto st = state_of(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  auto identity = device_identity(s);
  if (!identity) co_return reject_code("sem_identidade");
  if (!s.client) co_return reject_body(internal_error());
  auto r = co_await link_this_device(*s.client, identity);
  if (!r) co_return co_await refused(s, r.error());
  // The link already stands on the service at this point, so the command answers success whatever
  // the refresh brings.
  co_await refresh_devices(*st);
  co_return Outcome::ok();
}

Async desvincular(Call c) {
  std::uint64_t id = 0;
  auto st = state_of(c, arg("deviceId", id));
  if (!st) co_return st.outcome();
  auto& s = **st;
  // The range is checked before the client, so a bad id is refused without a request. Nine-digit
  // ids pass: 100000000 is accepted, while 99999999 and 1000000000 are not.
  if (!is_device_id(id)) co_return reject_code("invalid_request");
  if (!s.client) co_return reject_body(internal_error());
  auto r = co_await unlink_device(*s.client, identity::DeviceId{id});
  if (!r) co_return co_await refused(s, r.error());
  comandos_diretorio_log().info("dispositivo desvinculado da conta device_id={}", id);
  co_await refresh_devices(*st);
  co_return Outcome::ok();
}

// Without "atualizar" (or with null) the address book is read again.
Async agenda(Call c) {
  std::optional<bool> atualizar;
  auto st = state_of(c, arg("atualizar", atualizar));
  if (!st) co_return st.outcome();
  {
    // False lets load_agenda answer from its cache while that is fresh; true makes it ask the
    // service.
    auto awaited = co_await load_agenda(*st, atualizar.value_or(true));
    co_return reply_rows(std::move(awaited));
  }
}

// Adds the contact on the service first and then puts the returned row into the cached book; the
// page gets the service's version of the row, not its own arguments.
Async agenda_adicionar(Call c) {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> group;
  auto st = state_of(c, arg("deviceId", id), arg("nome", name), arg("grupo", group));
  if (!st) co_return st.outcome();
  auto& s = **st;
  if (!is_device_id(id)) co_return reject_code("invalid_request");
  if (!s.client) co_return reject_body(internal_error());
  std::optional<std::string_view> g;
  // g is a view into group, which lives in the coroutine's frame and so stays valid across the
  // request.
  if (group) g = *group;
  // Read before the request. If the account signs out meanwhile, upsert_agenda_row can tell that
  // the row belongs to an earlier generation and keeps it out of the next account's book. Read
  // after the await, it would match the new account.
  const std::uint64_t generation = s.generation.load();
  auto contact = co_await add_contact(*s.client, identity::DeviceId{id}, name, g);
  if (!contact) co_return co_await refused(s, contact.error());
  comandos_diretorio_log().debug("contato criado na agenda device_id={}", id);
  {
    auto row = co_await upsert_agenda_row(*st, *contact, generation);
    co_return Outcome::ok_text(serialize_contact_row(row));
  }
}

// A contact the service no longer has is removed here too before the error is answered.
Async agenda_renomear(Call c) {
  std::uint64_t id = 0;
  std::string name;
  std::optional<bool> change;
  std::optional<std::string> group;
  auto st = state_of(c, arg("deviceId", id), arg("nome", name), arg("mudarGrupo", change),
                     arg("grupo", group));
  if (!st) co_return st.outcome();
  auto& s = **st;
  if (!is_device_id(id)) co_return reject_code("invalid_request");
  if (!s.client) co_return reject_body(internal_error());
  ContactUpdate update;
  update.name = name;
  // Three cases: without "mudarGrupo" any "grupo" is ignored and the group stays; with it and a
  // group the contact moves; with it and no group the contact leaves its group, sent as
  // "group":null.
  update.change_group = change.value_or(false);
  if (update.change_group && group) update.group = *group;
  const std::uint64_t generation = s.generation.load();
  auto contact = co_await update_contact(*s.client, identity::DeviceId{id}, update);
  if (!contact) {
    // The row is removed before refused answers, so the page's list is already right when the
    // error arrives.
    if (contact.error().kind == Kind::NotFound) co_await remove_agenda_row(*st, id);
    co_return co_await refused(s, contact.error());
  }
  {
    auto row = co_await upsert_agenda_row(*st, *contact, generation);
    co_return Outcome::ok_text(serialize_contact_row(row));
  }
}

// A contact the service no longer has counts as deleted.
Async agenda_excluir(Call c) {
  std::uint64_t id = 0;
  auto st = state_of(c, arg("deviceId", id));
  if (!st) co_return st.outcome();
  auto& s = **st;
  if (!is_device_id(id)) co_return reject_code("invalid_request");
  if (!s.client) co_return reject_body(internal_error());
  auto r = co_await delete_contact(*s.client, identity::DeviceId{id});
  if (!r && r.error().kind != Kind::NotFound) co_return co_await refused(s, r.error());
  // Logged when the service really deleted it; a contact it did not have still has its row removed
  // below.
  if (r) comandos_diretorio_log().debug("contato excluído da agenda device_id={}", id);
  co_await remove_agenda_row(*st, id);
  co_return Outcome::ok();
}

// The result goes to finish_group_change even when it failed, since a missing group means the
// cached book is out of date. That call reads the book again and yields either the rows or the
// error.
Async grupo_renomear(Call c) {
  std::string name;
  std::string novo;
  auto st = client_state(c, arg("nome", name), arg("novo", novo));
  if (!st) co_return st.outcome();
  const std::uint64_t generation = (*st)->generation.load();
  auto r = co_await rename_group(*(*st)->client, name, novo);
  // The log line has to come before the result is moved into finish_group_change.
  if (r) comandos_diretorio_log().debug("grupo da agenda renomeado");
  {
    auto awaited = co_await finish_group_change(*st, std::move(r), generation);
    co_return reply_rows(std::move(awaited));
  }
}

// Same path as grupo_renomear, with the generation taken before the request so a sign-out in
// between is noticed.
Async grupo_desfazer(Call c) {
  std::string name;
  auto st = client_state(c, arg("nome", name));
  if (!st) co_return st.outcome();
  const std::uint64_t generation = (*st)->generation.load();
  auto r = co_await dissolve_group(*(*st)->client, name);
  if (r) comandos_diretorio_log().debug("grupo da agenda desfeito");
  {
    auto awaited = co_await finish_group_change(*st, std::move(r), generation);
    co_return reply_rows(std::move(awaited));
  }
}

// The numbers are passed on as given and clamped further down: a "limite" of 250 leaves as
// limit=100 and 0 as limit=1.
Async historico(Call c) {
  std::uint32_t limite = 0;
  std::uint32_t offset = 0;
  auto st = client_state(c, arg("limite", limite), arg("offset", offset));
  if (!st) co_return st.outcome();
  auto& s = **st;
  SessionQuery query;
  query.limit = limite;
  query.offset = offset;
  auto page = co_await fetch_sessions(*s.client, query);
  if (!page) co_return co_await refused(s, page.error());
  co_return Outcome::ok_text(serialize_history_page(*page));
}

}  // namespace

void register_directory_side(CommandRegistry& r) {
  r.add_async("ox_conta_dispositivos", dispositivos);
  r.add_async("ox_conta_vincular", vincular);
  r.add_async("ox_conta_desvincular", desvincular);
  r.add_async("ox_conta_agenda", agenda);
  r.add_async("ox_conta_agenda_adicionar", agenda_adicionar);
  r.add_async("ox_conta_agenda_renomear", agenda_renomear);
  r.add_async("ox_conta_agenda_excluir", agenda_excluir);
  r.add_async("ox_conta_grupo_renomear", grupo_renomear);
  r.add_async("ox_conta_grupo_desfazer", grupo_desfazer);
  r.add_async("ox_conta_historico", historico);
}

}  // namespace ondix::app::conta
