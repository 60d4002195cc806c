/*
 * Turns account data into the state shown to the user, clears it on sign-out, and maps client
 * errors to a reply body. A failure that means the session is gone first runs the reset, then
 * emits a state event, then builds the error body. The remaining helpers read the device identity
 * through the app pointer and normalise email text.
 */
#include "app/conta/estado.h"

#include <glib.h>

#include "app/sessao/app_state.h"
#include "app/sessao/commands.h"
#include "app/sessao/vocab.h"
#include "core/base/log.h"

namespace ondix::app::conta {

namespace {
spdlog::logger& estado_log() { return ondix::log::get("ondix_viewer::app::conta"); }
}  // namespace

EstadoConta signed_in_account_state(const AccountView& view) {
  EstadoConta e;
  e.logado = true;
  e.email = view.email.value_or(std::string());
  e.dois_fatores = view.two_factor_enabled;
  e.nome = view.display_name;
  e.foto = view.photo;
  return e;
}

void emit_account_event(AccountState& st, std::string_view event, std::string payload_json) {
  if (st.emit) st.emit(event, std::move(payload_json));
}

// Returns whether an email was present before the wipe, so a caller can tell a real sign-out from
// a repeated one. The agenda and photos locks are each released before the next is awaited.
rt::Task<bool> sign_out_reset(AccountState& st) {
  st.generation.fetch_add(1);
  {
    auto agenda = co_await st.agenda.lock();
    agenda->reset();
  }
  {
    auto photos = co_await st.photos.lock();
    photos->clear();
  }
  auto view = co_await st.view.lock();
  const bool had_email = view->email.has_value();
  *view = AccountView{};
  co_return had_email;
}

// Both references are used after a suspension, so they must outlive the task. An expired session
// emits on each call; NoSession emits only if an email was cleared, so a second one in a row stays
// silent.
rt::Task<AccountErrorBody> account_command_failed(AccountState& st, const AccountClientError& e) {
  using K = AccountClientError::Kind;
  if (e.kind == K::NoSession || e.kind == K::SessionExpired) {
    const bool had_email = co_await sign_out_reset(st);
    if (e.kind == K::SessionExpired)
      emit_account_event(st, kEventEstado, serialize_account_state(EstadoConta::expired()));
    else if (had_email)
      emit_account_event(st, kEventEstado, serialize_account_state(EstadoConta::signed_out()));
  }
  AccountErrorBody body = account_error_code(e);
  estado_log().debug("comando de conta falhou codigo={}", body.codigo);
  co_return body;
}

std::shared_ptr<const identity::DeviceIdentity> device_identity(AccountState& st) {
  return st.app ? st.app->device_identity() : nullptr;
}

std::optional<identity::DeviceId> own_device_id(AccountState& st) {
  return st.app ? sessao::own_device_id(*st.app) : std::nullopt;
}

std::string unicode_lower(std::string_view text) {
  // The explicit length matters because a string_view need not be null-terminated.
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  if (lower == nullptr) return std::string(text);
  std::string out(lower);
  g_free(lower);
  return out;
}

std::string normalize_email(std::string_view text) {
  // When trimming yields no value, the untrimmed text is lowercased instead.
  auto trimmed = sessao::trim_unicode(text);
  return unicode_lower(trimmed ? *trimmed : text);
}

}  // namespace ondix::app::conta
