/*
 * Signs the account in, reads its profile, photo and device list from the service, and reports the
 * results to the UI. account_login stores the token and hands over to finish_sign_in, which resets
 * the view, reads the profile, emits the state and then links this computer. At start-up
 * account_session_loader resumes a stored session through the same photo step, then repeats the
 * list reads on a timer. The view is locked in short blocks between requests, and a session lost
 * during the photo read travels back as an empty optional.
 */
#include "app/conta/fluxo.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/base/base64.h"
#include "core/base/log.h"
#include "core/conta/link.h"
#include "core/conta/token_store.h"

namespace ondix::app::conta {

namespace asio = boost::asio;
using Kind = AccountClientError::Kind;

namespace {

spdlog::logger& fluxo_log() { return ondix::log::get("ondix_viewer::app::conta"); }
spdlog::logger& fluxo_core_log() { return ondix::log::get("ondix_core::conta"); }

// Separates the two failures after which no session is left from the ones that may pass. They are
// the same kinds for which account_command_failed resets the state.
bool session_lost(const AccountClientError& e) {
  return e.kind == Kind::NoSession || e.kind == Kind::SessionExpired;
}

// An injected clock wins over the system one. A system time before 1970 gives a negative count,
// which the cast would turn into a huge number, so it becomes 0.
std::uint64_t wall_millis(AccountState& st) {
  if (st.wall_millis) return st.wall_millis();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Builds the state under the lock and returns it by value, so callers can emit it once the guard
// is gone. It is the signed-in form, which is why fetch_account_photo returns nothing after a lost
// session instead of calling this.
rt::Task<EstadoConta> view_state(AccountState& st) {
  auto view = co_await st.view.lock();
  co_return signed_in_account_state(*view);
}

}  // namespace

// -- sign-in and profile -------------------------------------------------------------------------

rt::Task<Answer> account_login(AccountStatePtr st, std::string email_text,
                               const SecretString& password) {
  if (!st->client) co_return err(internal_error());
  const std::string email = normalize_email(email_text);
  // `password` is a reference held across this suspension, so the caller must keep it alive until
  // the request has finished.
  auto r = co_await ondix::conta::login(*st->client, email, password);
  if (!r) {
    auto awaited = co_await account_command_failed(*st, r.error());
    co_return err(std::move(awaited));
  }
  if (auto* ch = std::get_if<TwoFactorChallenge>(&*r)) {
    fluxo_core_log().info("login aguardando 2FA email={}", mask_email(email));
    {
      // Only the challenge is set here: `email` in the view waits for finish_sign_in, which also
      // clears the challenge by replacing the whole view.
      auto view = co_await st->view.lock();
      view->pending_two_factor = PendingTwoFactor{ch->challenge, ch->expires_in, email};
    }
    co_return serialize_login_two_factor(login_deadline_ms(wall_millis(*st), ch->expires_in));
  }
  auto& token = std::get<LoginToken>(*r);
  // The token has to be stored before finish_sign_in runs, because the profile, photo and device
  // requests made there depend on the session.
  auto stored = co_await store_account_token(*st->client, std::move(token.token), token.expires_in);
  if (!stored) {
    auto awaited = co_await account_command_failed(*st, stored.error());
    co_return err(std::move(awaited));
  }
  fluxo_core_log().info("login na conta email={}", mask_email(email));
  {
    auto awaited = co_await finish_sign_in(st, email, false);
    if (!awaited) co_return err(session_ended_error());
    co_return serialize_login_ok(*awaited);
  }
}

rt::Task<std::optional<EstadoConta>> finish_sign_in(AccountStatePtr st, std::string email,
                                                    bool two_factor) {
  // Moved on before the view changes, so that a request begun for the previous account finds a
  // different generation when it returns.
  st->generation.fetch_add(1);
  {
    auto view = co_await st->view.lock();
    *view = AccountView{};
    // Set before the profile is read: if that read fails, refresh_profile answers from the view,
    // and these two values are what the UI then gets.
    view->email = std::move(email);
    view->two_factor_enabled = two_factor;
  }
  auto state = co_await refresh_profile(st);
  if (!state) co_return std::nullopt;
  emit_account_event(*st, kEventEstado, serialize_account_state(*state));
  co_await auto_link_device(st);
  co_return state;
}

rt::Task<std::optional<EstadoConta>> refresh_profile(AccountStatePtr st) {
  if (!st->client) co_return co_await view_state(*st);
  auto me = co_await fetch_me(*st->client);
  if (!me) {
    fluxo_log().debug("perfil da conta indisponível codigo={}",
                      account_error_code(me.error()).codigo);
    co_return co_await view_state(*st);
  }
  co_return co_await fetch_account_photo(st, *me);
}

// The bytes are probed first and the declared type must agree with the format found, so the type
// written into the URL describes the real content. Nothing is returned when either check fails.
std::optional<std::string> accepted_photo_url(const Photo& photo) {
  const auto check = probe_photo(photo.data);
  const auto* info = std::get_if<PhotoInfo>(&check);
  if (info == nullptr || !photo_type_matches(photo.content_type, info->format)) return std::nullopt;
  std::string url = "data:";
  url += photo_mime_type(photo.content_type);
  url += ";base64,";
  base64_encode_append(photo.data, url);
  return url;
}

rt::Task<std::optional<EstadoConta>> fetch_account_photo(AccountStatePtr st, const Me& me) {
  const auto stamp = me.photo_updated_at;
  bool current = false;
  {
    auto view = co_await st->view.lock();
    view->email = me.email;
    view->two_factor_enabled = me.totp_enabled;
    view->display_name = me.display_name;
    if (!stamp) {
      view->photo.reset();
      view->photo_updated_at.reset();
    } else {
      // The download is skipped only when a photo is held and its stamp equals the profile's. A
      // stamp without a photo, as left by a rejected picture, therefore leads to another request
      // at the next profile read.
      current = view->photo.has_value() && view->photo_updated_at == stamp;
    }
  }
  if (stamp && !current && st->client) {
    auto photo = co_await get_account_photo(*st->client);
    if (photo) {
      auto url = accepted_photo_url(*photo);
      auto view = co_await st->view.lock();
      view->photo = std::move(url);
      view->photo_updated_at = stamp;
    } else if (photo.error().kind == Kind::NotFound) {
      // The profile named a photo but the service has none by now, so both fields are cleared.
      // Other failures keep the old photo with its old stamp, and the stamp mismatch brings a new
      // attempt later.
      auto view = co_await st->view.lock();
      view->photo.reset();
      view->photo_updated_at.reset();
    } else {
      fluxo_log().debug("foto da conta indisponível codigo={}",
                        account_error_code(photo.error()).codigo);
      if (session_lost(photo.error())) {
        (void)co_await account_command_failed(*st, photo.error());
        co_return std::nullopt;
      }
    }
  }
  co_return co_await view_state(*st);
}

// -- devices
// ---------------------------------------------------------------------------------------

rt::Task<Answer> load_device_rows(AccountStatePtr st) {
  if (!st->client) co_return err(internal_error());
  auto list = co_await fetch_devices(*st->client);
  if (!list) {
    auto awaited = co_await account_command_failed(*st, list.error());
    co_return err(std::move(awaited));
  }
  co_return serialize_device_rows(*list, own_device_id(*st));
}

rt::Task<void> refresh_devices(AccountStatePtr st) {
  auto rows = co_await load_device_rows(st);
  if (rows)
    emit_account_event(*st, kEventDispositivos, std::move(*rows));
  else
    fluxo_log().debug("lista de dispositivos indisponível codigo={}", rows.error().codigo);
}

// Links this computer unless the account's list already names it. A failed list read or an unknown
// own ID does not stop the attempt, and a failed link is logged without affecting the sign-in.
rt::Task<void> auto_link_device(AccountStatePtr st) {
  if (!st->client) co_return;
  auto identity = device_identity(*st);
  if (!identity) co_return;
  const auto own = own_device_id(*st);
  auto list = co_await fetch_devices(*st->client);
  if (list && own &&
      std::any_of(list->devices.begin(), list->devices.end(),
                  [&](const DeviceSummary& d) { return d.device_id == *own; }))
    co_return;
  auto linked = co_await link_this_device(*st->client, identity);
  if (!linked) {
    fluxo_log().debug("vínculo automático não feito codigo={}",
                      account_error_code(linked.error()).codigo);
    co_return;
  }
  co_await refresh_devices(st);
}

// -- start-up
// ----------------------------------------------------------------------------------------

namespace {

// Reads the profile of the stored session and tells the UI. False while it stays unread for a
// reason other than the session's end (the service not reachable yet): the caller tries again.
rt::Task<bool> resume_profile(AccountStatePtr st) {
  auto me = co_await fetch_me(*st->client);
  if (!me) {
    (void)co_await account_command_failed(*st, me.error());
    // True here means there is nothing left to retry: the session is gone and the failure path has
    // told the UI. Other errors give false and keep the profile pending.
    co_return session_lost(me.error());
  }
  auto state = co_await fetch_account_photo(st, *me);
  if (state) emit_account_event(*st, kEventEstado, serialize_account_state(*state));
  co_return true;
}

}  // namespace

rt::Task<void> account_session_loader(AccountStatePtr st,
                                      std::chrono::steady_clock::duration period) {
  if (!st->client) co_return;
  bool profile_pending = false;
  auto loaded = co_await load_account_token(*st->client);
  if (!loaded) {
    // A token that cannot be read does not end the loader, since a later sign-in still needs the
    // periodic refreshes below.
    fluxo_log().warn("falha ao ler o token da conta erro={}", loaded.error().text());
  } else if (*loaded) {
    profile_pending = !co_await resume_profile(st);
  }
  // A period timer whose first tick (now) is consumed; ticks missed while busy fire at once.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  std::uint32_t ticks = 0;
  // The session whose profile is still unread: a sign-in or sign-out since then read or dropped it.
  const std::uint64_t resumed = st->generation.load();
  for (;;) {
    next += period;
    timer.expires_at(next);
    // as_tuple delivers a cancelled wait as an error code instead of an exception, and the loop
    // then ends quietly.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Ticks without a session skip the counter below as well, so the alternation counts only ticks
    // that found one.
    if (!has_account_session(*st->client)) continue;
    if (profile_pending && st->generation.load() == resumed)
      profile_pending = !co_await resume_profile(st);
    auto rows = co_await load_device_rows(st);
    if (rows)
      emit_account_event(*st, kEventDispositivos, std::move(*rows));
    else
      fluxo_log().debug("atualização dos dispositivos falhou codigo={}", rows.error().codigo);
    // The counter is tested before it moves on: 0 skips the address book, 1 fetches it, 2 skips.
    // With a 30-second period the devices are read every 30 seconds and the address book every 60.
    if (ticks++ % 2 == 1) {
      auto agenda = co_await fetch_contacts(st);
      if (agenda)
        emit_account_event(*st, kEventAgenda, serialize_contact_rows(*agenda));
      else
        fluxo_log().debug("atualização da agenda falhou codigo={}", agenda.error().codigo);
    }
  }
}

}  // namespace ondix::app::conta
