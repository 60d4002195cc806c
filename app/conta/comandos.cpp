// The account commands of signing in and out, the password and two-factor settings, and the
// profile (name and photo); the start of the account client.
#include "app/conta/comandos.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/conta/comandos_comum.h"
#include "app/sessao/vocab.h"
#include "core/base/base64.h"
#include "core/base/log.h"
#include "core/conta/token_store.h"
#include "core/signaling/server_url.h"

namespace ondix::app {

namespace conta {

using Kind = AccountClientError::Kind;

namespace {

// Two logger names are used here: this one carries the local side of a command, such as a token
// that could not be deleted, and comandos_core_log carries the account changes themselves.
spdlog::logger& comandos_log() { return ondix::log::get("ondix_viewer::app::conta"); }
spdlog::logger& comandos_core_log() { return ondix::log::get("ondix_core::conta"); }

// A code typed by the user, trimmed of Unicode white space at both ends.
SecretString trimmed(const SecretString& s) {
  auto t = sessao::trim_unicode(s.view());
  // When trim_unicode gives no value the code goes on as typed, so the service is the one to
  // refuse it. SecretString is copied explicitly with clone.
  if (!t) return s.clone();
  return SecretString(std::move(*t));
}

// The client's session decides between signed in and signed out; the view supplies just the
// details. A session whose profile has not been read yet therefore answers as signed in with an
// empty e-mail.
Async estado(Call c) {
  auto st = state_of(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  // A null client counts as signed out instead of an error, so the page can ask for the state even
  // when no account client could be built.
  const bool session = s.client && has_account_session(*s.client);
  auto view = co_await s.view.lock();
  co_return Outcome::ok_text(serialize_account_state(session ? signed_in_account_state(*view)
                                                             : EstadoConta::signed_out()));
}

// The password is taken before the e-mail is parsed, because a rejected e-mail argument would
// otherwise end the call with the secret still in it. A missing client is left to account_login,
// which answers the internal error.
Async entrar(Call c) {
  auto secrets = secret_args(c, {"senha"});
  if (!secrets) co_return secrets.outcome();
  std::string email;
  auto st = state_of(c, arg("email", email));
  if (!st) co_return st.outcome();
  {
    auto awaited = co_await account_login(*st, std::move(email), (*secrets)[0]);
    co_return reply(std::move(awaited));
  }
}

// Registers and then signs in with the same address and password. If the second step fails, the
// answer is the sign-in's error although the account already exists on the service.
Async cadastrar(Call c) {
  auto secrets = secret_args(c, {"senha"});
  if (!secrets) co_return secrets.outcome();
  std::string email_arg;
  auto st = state_of(c, arg("email", email_arg));
  if (!st) co_return st.outcome();
  auto& s = **st;
  const std::string email = normalize_email(email_arg);
  if (!s.client) co_return reject_body(internal_error());
  auto r = co_await register_account(*s.client, email, (*secrets)[0]);
  if (!r) co_return co_await refused(s, r.error());
  comandos_core_log().info("cadastro de conta enviado email={}", mask_email(email));
  {
    auto awaited = co_await account_login(*st, email, (*secrets)[0]);
    co_return reply(std::move(awaited));
  }
}

// Second step of a sign-in that entrar left waiting: the challenge comes from the view, the code
// from the page. A wrong code leaves the pending step in place, so the user can type another one
// without giving the password again.
Async dois_fatores(Call c) {
  auto secrets = secret_args(c, {"codigo"});
  if (!secrets) co_return secrets.outcome();
  auto st = client_state(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  // The pending step is copied so the view's lock is released before the request; holding it over
  // the network would block the other commands that read the view.
  std::optional<PendingTwoFactor> pending;
  {
    auto view = co_await s.view.lock();
    pending = view->pending_two_factor;
  }
  // With nothing pending there is no challenge to send, so the answer is given here without a
  // request.
  if (!pending) co_return reject_code("challenge_expired");
  const SecretString code = trimmed((*secrets)[0]);
  auto token = co_await login_two_factor(*s.client, pending->challenge, code);
  if (token) {
    // The token is stored before finish_sign_in builds the signed-in state. If storing fails, no
    // such state is built and the page gets the error.
    auto stored =
        co_await store_account_token(*s.client, std::move(token->token), token->expires_in);
    if (stored) {
      auto state = co_await finish_sign_in(*st, pending->email, true);
      if (!state) co_return reject_body(session_ended_error());
      co_return Outcome::ok_text(serialize_account_state(*state));
    }
    co_return co_await refused(s, stored.error());
  }
  if (token.error().kind == Kind::ChallengeExpired) {
    // The service no longer knows the challenge: the sign-in starts again.
    auto view = co_await s.view.lock();
    // Another sign-in may have put a new challenge in the view while this request was running. The
    // comparison clears just the challenge that was sent.
    if (view->pending_two_factor && view->pending_two_factor->challenge == pending->challenge)
      view->pending_two_factor.reset();
  }
  co_return co_await refused(s, token.error());
}

// Signing out always ends the session here: the token, the view and the caches go, and the UI is
// told; a server that did not confirm is answered with its code afterwards so the page can say
// so. A stored token that could not be deleted after the server ended its session is only
// logged: it no longer opens anything.
Async sair(Call c) {
  auto st = client_state(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  // A session the service already ended is not a failure, since signing out wanted exactly that.
  // asked stays false when there was no session, in which case no request is sent and no sign-out
  // is logged.
  std::optional<AccountClientError> failure;
  bool asked = false;
  if (has_account_session(*s.client)) {
    asked = true;
    auto r = co_await ondix::conta::logout(*s.client);
    if (!r && r.error().kind != Kind::SessionExpired) failure = r.error();
  }
  auto cleared = co_await clear_account_token(*s.client);
  if (failure) {
    comandos_log().warn("logout no servidor falhou; apagando o token local erro={}",
                        failure->text());
    // Without the service's confirmation the token may still open the account, so a failed
    // deletion gets a second try here.
    if (!cleared) cleared = co_await clear_account_token(*s.client);
  }
  if (!cleared) {
    comandos_log().warn("falha ao apagar o token local erro={}", cleared.error().text());
  } else if (!failure && asked) {
    comandos_core_log().info("logout da conta");
  }
  (void)co_await sign_out_reset(s);
  // The event goes out after the token and the view were dealt with, and before a failure is
  // answered, so the page shows the signed-out state in both cases.
  emit_account_event(s, kEventEstado, serialize_account_state(EstadoConta::signed_out()));
  if (!failure) co_return Outcome::ok();
  const AccountErrorBody body = account_error_code(*failure);
  comandos_log().debug("comando de conta falhou codigo={}", body.codigo);
  co_return reject_body(body);
}

// Signing out everywhere is done once the service revoked the sessions: the view and the caches
// are reset, the UI is told and the answer is null, also when the stored token could not be
// deleted (it was revoked with the others; the failure is only logged).
Async sair_todas(Call c) {
  // Unlike sair, a refusal by the service returns before the token is deleted or the view reset
  // here, so the user can try again from a session that still stands.
  auto st = client_state(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  auto r = co_await revoke_all_sessions(*s.client);
  if (!r) co_return co_await refused(s, r.error());
  auto cleared = co_await clear_account_token(*s.client);
  if (cleared) comandos_core_log().info("todas as sessões da conta encerradas");
  // The address book and the contact photos go with the view: they are the signed-out account's.
  (void)co_await sign_out_reset(s);
  comandos_log().info("todas as sessões da conta encerradas pelo usuário");
  emit_account_event(s, kEventEstado, serialize_account_state(EstadoConta::signed_out()));
  if (!cleared)
    comandos_log().warn("falha ao apagar o token local erro={}", cleared.error().text());
  co_return Outcome::ok();
}

// This session goes on after the change: neither the stored token nor the view is touched and no
// event is sent. The two secrets are indexed in the order of the key list, 0 for "atual" and 1 for
// "nova".
Async trocar_senha(Call c) {
  auto secrets = secret_args(c, {"atual", "nova"});
  if (!secrets) co_return secrets.outcome();
  auto st = client_state(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  auto r = co_await change_password(*s.client, (*secrets)[0], (*secrets)[1]);
  if (!r) co_return co_await refused(s, r.error());
  comandos_core_log().info("senha da conta trocada; outras sessões revogadas");
  co_return Outcome::ok();
}

// Hands out the setup data without touching the view; two-factor counts as on once confirmar_2fa
// succeeds.
Async iniciar_2fa(Call c) {
  auto secrets = secret_args(c, {"senha"});
  if (!secrets) co_return secrets.outcome();
  auto st = client_state(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  auto r = co_await start_totp_setup(*s.client, (*secrets)[0]);
  if (!r) co_return co_await refused(s, r.error());
  co_return Outcome::ok_text(serialize_totp_setup(*r));
}

// The answer carries the recovery codes, so the changed account state reaches the page through the
// event alone.
Async confirmar_2fa(Call c) {
  auto secrets = secret_args(c, {"codigo"});
  if (!secrets) co_return secrets.outcome();
  auto st = client_state(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  // The trimmed code is a temporary of the awaited expression and so lives until the request has
  // answered.
  auto r = co_await confirm_totp_setup(*s.client, trimmed((*secrets)[0]));
  if (!r) co_return co_await refused(s, r.error());
  comandos_core_log().info("2FA ativado na conta");
  EstadoConta state;
  {
    // The state is copied under the same lock that sets the flag and is sent after the lock is
    // released, so the event cannot mix in a later change.
    auto view = co_await s.view.lock();
    view->two_factor_enabled = true;
    state = signed_in_account_state(*view);
  }
  emit_account_event(s, kEventEstado, serialize_account_state(state));
  co_return Outcome::ok_text(serialize_recovery_codes(*r));
}

// The name is sent as typed, outer blanks included: " Ana " stays " Ana ". The profile the service
// returns then goes through fetch_account_photo, which gives the state for both the event and the
// answer.
Async nome(Call c) {
  std::string name;
  auto st = client_state(c, arg("nome", name));
  if (!st) co_return st.outcome();
  auto& s = **st;
  auto me = co_await set_display_name(*s.client, name);
  if (!me) co_return co_await refused(s, me.error());
  comandos_core_log().debug("nome de exibição trocado");
  const auto state = co_await fetch_account_photo(*st, *me);
  // No state means the session ended while the photo was being read; answering the old profile
  // would show a signed-in account that is gone.
  if (!state) co_return reject_body(session_ended_error());
  emit_account_event(s, kEventEstado, serialize_account_state(*state));
  co_return Outcome::ok_text(serialize_account_state(*state));
}

std::string_view format_mime(PhotoFormat f) {
  switch (f) {
    case PhotoFormat::Jpeg:
      return "image/jpeg";
    case PhotoFormat::Png:
      return "image/png";
    case PhotoFormat::Webp:
      return "image/webp";
  }
  // Reached just for a value outside the named formats; a new PhotoFormat needs its own case
  // above, or its data URL gets this generic type.
  return "application/octet-stream";
}

// "dados" is the picture's standard Base64 (not a data URL), blanks around it allowed.
Async foto_enviar(Call c) {
  std::string dados;
  // The client is checked further down instead of through client_state, so a bad picture is named
  // as such even when there is no client.
  auto st = state_of(c, arg("dados", dados));
  if (!st) co_return st.outcome();
  auto& s = **st;
  auto text = sessao::trim_unicode(dados);
  std::vector<std::uint8_t> bytes;
  // A true result from base64_decode means the text was refused; on success the picture is in
  // bytes.
  if (!text || base64_decode(*text, bytes)) co_return reject_code("invalid_photo");
  const auto check = probe_photo(bytes);
  // The size has its own code and any other refusal is "invalid_photo": 65,537 bytes is too large,
  // a PNG 513 pixels wide is invalid. The local name refused hides the shared helper inside this
  // if and nowhere else.
  if (const auto* refused = std::get_if<PhotoCheckError>(&check))
    co_return reject_code(*refused == PhotoCheckError::TooLarge ? "photo_too_large"
                                                                : "invalid_photo");
  const auto mime = format_mime(std::get<PhotoInfo>(check).format);
  // The type in the URL comes from the probed bytes and the text is encoded afresh, so blanks sent
  // by the page do not reach the cached photo.
  std::string url = "data:" + std::string(mime) + ";base64,";
  base64_encode_append(bytes, url);
  if (!s.client) co_return reject_body(internal_error());
  auto me = co_await upload_account_photo(*s.client, bytes);
  if (!me) co_return co_await refused(s, me.error());
  comandos_core_log().debug("foto da conta enviada bytes={}", bytes.size());
  {
    // The picture sent is the cached photo for the service's time stamp: no download follows.
    auto view = co_await s.view.lock();
    // Picture and time stamp change under one lock and before fetch_account_photo runs, which
    // finds them matching the profile and reads nothing from the service.
    view->photo = std::move(url);
    view->photo_updated_at = me->photo_updated_at;
  }
  const auto state = co_await fetch_account_photo(*st, *me);
  if (!state) co_return reject_body(session_ended_error());
  comandos_log().info("foto da conta trocada tipo={}", mime);
  emit_account_event(s, kEventEstado, serialize_account_state(*state));
  co_return Outcome::ok_text(serialize_account_state(*state));
}

// A photo the service does not have counts as removed, so a repeated call gives the same answer
// and sends the event again.
Async foto_remover(Call c) {
  auto st = client_state(c);
  if (!st) co_return st.outcome();
  auto& s = **st;
  auto r = co_await delete_account_photo(*s.client);
  if (!r && r.error().kind != Kind::NotFound) co_return co_await refused(s, r.error());
  comandos_core_log().debug("foto da conta removida");
  EstadoConta state;
  {
    auto view = co_await s.view.lock();
    view->photo.reset();
    view->photo_updated_at.reset();
    state = signed_in_account_state(*view);
  }
  emit_account_event(s, kEventEstado, serialize_account_state(state));
  co_return Outcome::ok_text(serialize_account_state(state));
}

}  // namespace

void register_session_side(CommandRegistry& r) {
  r.add_async("ox_conta_estado", estado);
  r.add_async("ox_conta_entrar", entrar);
  r.add_async("ox_conta_cadastrar", cadastrar);
  r.add_async("ox_conta_2fa", dois_fatores);
  r.add_async("ox_conta_sair", sair);
  r.add_async("ox_conta_sair_todas", sair_todas);
  r.add_async("ox_conta_trocar_senha", trocar_senha);
  r.add_async("ox_conta_2fa_iniciar", iniciar_2fa);
  r.add_async("ox_conta_2fa_confirmar", confirmar_2fa);
  r.add_async("ox_conta_nome", nome);
  r.add_async("ox_conta_foto_enviar", foto_enviar);
  r.add_async("ox_conta_foto_remover", foto_remover);
}

}  // namespace conta

void register_conta(CommandRegistry& registry, ContaDeps) {
  conta::register_session_side(registry);
  conta::register_directory_side(registry);
}

// The state is returned even when the address or the client was refused. Its client is then null,
// and commands that need the service answer the internal error.
std::shared_ptr<conta::AccountState> start_account_client(
    const AppHandle& app, std::shared_ptr<sessao::AppState> state, const std::string& server,
    const std::optional<std::string>& profile) {
  auto st = std::make_shared<conta::AccountState>();
  st->app = std::move(state);
  // The shell is captured by reference, so it has to outlive this state and whatever still emits
  // through it.
  st->emit = [&shell = app.shell](std::string_view event, std::string payload) {
    shell.emit_all_text(event, payload);
  };
  auto url = signaling::parse_server_url(server);
  if (!url) {
    ondix::log::get("ondix_viewer::app::conta")
        .warn("cliente de contas indisponível erro={}",
              ondix::conta::AccountClientError::from_url(url.error()).text());
  } else {
    auto client = ondix::conta::account_http_client(
        *url, ondix::conta::make_account_token_store(profile), app.runtime.blocking_pool());
    if (client)
      st->client = std::move(*client);
    else
      ondix::log::get("ondix_viewer::app::conta")
          .warn("cliente de contas indisponível erro={}", client.error().text());
  }
  // The loader starts last because it runs on the runtime at the same time as this thread; client
  // and emit must be in place before it can look at them.
  boost::asio::co_spawn(app.runtime.executor(), conta::account_session_loader(st),
                        boost::asio::detached);
  return st;
}

}  // namespace ondix::app
