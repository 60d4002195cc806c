// The address book: rows built from the service's contacts with their photos, the 20-second
// cache, and the contact photo cache.
#include <algorithm>
#include <set>

#include "app/conta/fluxo.h"
#include "core/base/log.h"

namespace ondix::app::conta {

using Kind = AccountClientError::Kind;

namespace {

spdlog::logger& agenda_log() { return ondix::log::get("ondix_viewer::app::conta"); }

using PhotoUrl = std::shared_ptr<const std::string>;

// The row shares the photo text through its pointer instead of copying it; a null `foto` is a
// contact shown without one.
ContatoAgenda row_of(const Contact& c, PhotoUrl foto) {
  ContatoAgenda r;
  r.device_id = c.device_id.value;
  r.nome = c.name;
  r.online = c.online;
  r.criado_em = c.created_at;
  r.atualizado_em = c.updated_at;
  r.foto = std::move(foto);
  r.grupo = c.group;
  return r;
}

}  // namespace

rt::Task<PhotoUrl> fetch_contact_photo(AccountStatePtr st, std::uint64_t id,
                                       std::optional<std::int64_t> stamp) {
  // No stamp means the contact has no photo. The cached one is dropped too, or the fallback at the
  // end could bring it back later.
  if (!stamp) {
    auto photos = co_await st->photos.lock();
    photos->erase(id);
    co_return nullptr;
  }
  {
    // The stamp acts as the version: a cached photo is used while its stamp equals the contact's,
    // and a different one leads to a new download. The block ends before the download, so the lock
    // is not held across it.
    auto photos = co_await st->photos.lock();
    if (auto it = photos->find(id); it != photos->end() && it->second.photo_updated_at == *stamp)
      co_return it->second.data_url;
  }
  if (!st->client) co_return nullptr;
  // Read before the wait and compared after it, so that a photo requested under one generation is
  // not stored in the cache of the next.
  const std::uint64_t generation = st->generation.load();
  auto photo = co_await get_contact_photo(*st->client, identity::DeviceId{id});
  if (photo) {
    PhotoUrl url;
    if (auto accepted = accepted_photo_url(*photo))
      url = std::make_shared<const std::string>(std::move(*accepted));
    else
      agenda_log().debug("foto do contato recusada na conferência device_id={}", id);
    auto photos = co_await st->photos.lock();
    if (st->generation.load() != generation) co_return url;
    if (url)
      (*photos)[id] = ContactPhoto{url, *stamp};
    else
      photos->erase(id);
    co_return url;
  }
  if (photo.error().kind == Kind::NotFound) {
    auto photos = co_await st->photos.lock();
    photos->erase(id);
    co_return nullptr;
  }
  agenda_log().debug("foto do contato indisponível device_id={} codigo={}", id,
                     account_error_code(photo.error()).codigo);
  // These errors concern the whole account, so they are passed on to the common handling; its
  // result is dropped and the row simply goes without a photo.
  if (photo.error().kind == Kind::NoSession || photo.error().kind == Kind::SessionExpired) {
    (void)co_await account_command_failed(*st, photo.error());
    co_return nullptr;
  }
  auto photos = co_await st->photos.lock();
  // Other failures fall back to the cached photo even if it is out of date. Its old stamp stays,
  // so the next call tries the download again.
  if (auto it = photos->find(id); it != photos->end()) co_return it->second.data_url;
  co_return nullptr;
}

rt::Task<Rows> fetch_contacts(AccountStatePtr st) {
  if (!st->client) co_return err(internal_error());
  // Taken before the list is requested, so that rows from an answer that arrives too late are not
  // cached.
  const std::uint64_t generation = st->generation.load();
  auto list = co_await fetch_contact_list(*st->client);
  if (!list) {
    auto awaited = co_await account_command_failed(*st, list.error());
    co_return err(std::move(awaited));
  }
  co_return co_await build_agenda_rows(st, list->contacts, generation);
}

// `contacts` is a reference and `taken` points into it across several waits, so the caller must
// keep the vector alive and unchanged until this task finishes.
rt::Task<std::vector<ContatoAgenda>> build_agenda_rows(AccountStatePtr st,
                                                       const std::vector<Contact>& contacts,
                                                       std::uint64_t generation) {
  // A device ID is one entry of the book: a service that repeats it gets its first row taken.
  std::vector<const Contact*> taken;
  std::set<std::uint64_t> seen;
  std::size_t repeated = 0;
  for (const auto& c : contacts) {
    if (!seen.insert(c.device_id.value).second) {
      ++repeated;
      continue;
    }
    // The ID went into `seen` before this test, so the first contact beyond the limit leaves
    // `seen` one larger than `taken`. The warning below uses that difference to notice a list that
    // was cut.
    if (taken.size() == kMaxAgendaRows) break;
    taken.push_back(&c);
  }
  if (repeated > 0 || taken.size() < seen.size())
    agenda_log().warn("agenda do serviço com linhas repetidas ou demais linhas={} usadas={}",
                      contacts.size(), taken.size());
  {
    // Cached photos are dropped for contacts that left the book, have no photo or fell beyond the
    // limit, so the cache does not outgrow the list.
    std::set<std::uint64_t> keep;
    for (const auto* c : taken)
      if (c->photo_updated_at) keep.insert(c->device_id.value);
    auto photos = co_await st->photos.lock();
    if (st->generation.load() == generation)
      std::erase_if(*photos, [&](const auto& entry) { return !keep.count(entry.first); });
  }
  std::vector<ContatoAgenda> rows;
  rows.reserve(taken.size());
  // Photos are awaited one at a time, so a first load takes as long as its downloads added
  // together.
  for (const auto* c : taken) {
    auto foto = co_await fetch_contact_photo(st, c->device_id.value, c->photo_updated_at);
    rows.push_back(row_of(*c, std::move(foto)));
  }
  sort_agenda_rows(rows);
  auto agenda = co_await st->agenda.lock();
  // The age counts from here, after the photos, not from the request. The caller gets the rows
  // even when they are not cached.
  if (st->generation.load() == generation) *agenda = AgendaRows{rows, st->monotonic()};
  co_return rows;
}

rt::Task<Rows> load_agenda(AccountStatePtr st, bool atualizar) {
  if (!atualizar) {
    // The lock must be released before fetch_contacts, which takes it again when it stores the
    // rows; holding it would leave the task waiting for itself.
    auto agenda = co_await st->agenda.lock();
    if (*agenda && st->monotonic() - (*agenda)->built_at < kAgendaFresh) co_return (*agenda)->rows;
  }
  co_return co_await fetch_contacts(st);
}

rt::Task<ContatoAgenda> upsert_agenda_row(AccountStatePtr st, const Contact& contact,
                                          std::uint64_t generation) {
  auto foto = co_await fetch_contact_photo(st, contact.device_id.value, contact.photo_updated_at);
  ContatoAgenda row = row_of(contact, std::move(foto));
  std::vector<ContatoAgenda> copy;
  {
    auto agenda = co_await st->agenda.lock();
    // Without a loaded book there is nothing to update: storing this one row would pass for a
    // complete list. The caller still gets its row, and no event goes out.
    if (!*agenda || st->generation.load() != generation) co_return row;
    auto& rows = (*agenda)->rows;
    // Erasing before adding makes one path serve new and changed contacts without duplicates. The
    // book's `built_at` is left alone, so an edit does not make old rows count as fresh.
    std::erase_if(rows, [&](const ContatoAgenda& r) { return r.device_id == row.device_id; });
    rows.push_back(row);
    sort_agenda_rows(rows);
    // Copied so that the event is built and sent after the lock is released.
    copy = rows;
  }
  emit_account_event(*st, kEventAgenda, serialize_contact_rows(copy));
  co_return row;
}

rt::Task<void> remove_agenda_row(AccountStatePtr st, std::uint64_t device_id) {
  std::vector<ContatoAgenda> copy;
  {
    auto agenda = co_await st->agenda.lock();
    // With no book loaded there is no event either; an ID that is not in a loaded book still sends
    // the unchanged rows.
    if (!*agenda) co_return;
    auto& rows = (*agenda)->rows;
    std::erase_if(rows, [&](const ContatoAgenda& r) { return r.device_id == device_id; });
    sort_agenda_rows(rows);
    copy = rows;
  }
  emit_account_event(*st, kEventAgenda, serialize_contact_rows(copy));
}

rt::Task<Rows> finish_group_change(AccountStatePtr st, AccountResult<ContactList> outcome,
                                   std::uint64_t generation) {
  if (outcome) {
    // The service answers a group change with a contact list, which replaces the cached rows as a
    // normal load would.
    auto rows = co_await build_agenda_rows(st, outcome->contacts, generation);
    emit_account_event(*st, kEventAgenda, serialize_contact_rows(rows));
    co_return rows;
  }
  AccountErrorBody body = co_await account_command_failed(*st, outcome.error());
  // NotFound suggests that the page's book is out of date, so it is reloaded past the cache and
  // sent out. The caller still gets the original error, even when the reload works.
  if (outcome.error().kind == Kind::NotFound) {
    auto reloaded = co_await load_agenda(st, true);
    if (reloaded) emit_account_event(*st, kEventAgenda, serialize_contact_rows(*reloaded));
  }
  co_return err(std::move(body));
}

}  // namespace ondix::app::conta
