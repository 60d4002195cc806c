// What the account command bodies share: the state's look-up, secret arguments read first, and
// the two ways an answer reaches the page.
#pragma once

#include <initializer_list>
#include <vector>

#include "app/comandos/registro.h"
#include "app/conta/fluxo.h"

namespace ondix::app::conta {

using Async = rt::Task<Outcome>;

inline Outcome reject_body(const AccountErrorBody& b) {
  return reject(app::AccountError{b.codigo, b.tentar_em_secs});
}
inline Outcome reject_code(const char* codigo) { return reject_body({codigo, std::nullopt}); }
inline Outcome reply(const Answer& a) { return a ? Outcome::ok_text(*a) : reject_body(a.error()); }
inline Outcome reply_rows(const Rows& r) {
  return r ? Outcome::ok_text(serialize_contact_rows(*r)) : reject_body(r.error());
}

// Every named secret of the call, each read (and wiped in the call) before any other argument
// may reject it; the first refusal is reported after all of them were read.
inline Result<std::vector<SecretString>> secret_args(Call& c,
                                                     std::initializer_list<const char*> keys) {
  std::vector<std::optional<SecretString>> read;
  std::optional<Json> refusal;
  for (const char* k : keys) {
    auto r = c.optional_secret_arg(k);
    if (!r) {
      if (!refusal) refusal = r.rejection();
      read.emplace_back();
    } else {
      read.push_back(std::move(*r));
    }
  }
  if (refusal) return Result<std::vector<SecretString>>::fail(std::move(*refusal));
  std::vector<SecretString> out;
  std::size_t i = 0;
  for (const char* k : keys) {
    if (!read[i]) {
      // Missing or null: the reader's own refusal names it.
      auto again = c.secret_arg(k);
      return Result<std::vector<SecretString>>::fail(again.rejection());
    }
    out.push_back(std::move(*read[i++]));
  }
  return out;
}

// The arguments in order, then the managed state; the first that fails is the call's reply.
template <class... T>
Result<std::shared_ptr<AccountState>> state_of(const Call& c, ArgInto<T>... args) {
  if (auto rejection = read_args(c, args...))
    return Result<std::shared_ptr<AccountState>>::fail(std::move(*rejection));
  return c.inject<AccountState>("conta");
}

// The managed state with its account client: without a client (no usable server address) every
// account command that needs the service answers the internal error.
template <class... T>
Result<std::shared_ptr<AccountState>> client_state(const Call& c, ArgInto<T>... args) {
  auto st = state_of(c, args...);
  if (st && !(*st)->client) {
    const AccountErrorBody b = internal_error();
    return Result<std::shared_ptr<AccountState>>::fail(
        to_json(app::AccountError{b.codigo, b.tentar_em_secs}));
  }
  return st;
}

// A service call that failed, answered once the account state has seen the failure (a session
// the service ended signs out here).
inline Async refused(AccountState& s, AccountClientError e) {
  auto body = co_await account_command_failed(s, e);
  co_return reject_body(body);
}

inline bool is_device_id(std::uint64_t v) { return identity::is_valid_device_id(v).has_value(); }

void register_session_side(CommandRegistry& r);
void register_directory_side(CommandRegistry& r);

}  // namespace ondix::app::conta
