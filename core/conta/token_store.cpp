/*
 * Keeps the account's session token in two places: a key store that may outlast the program, and
 * the client's in-memory slot, guarded by its mutex. Storing writes the key store first and then
 * the slot, clearing goes the other way round, and loading copies from the key store to the slot.
 * The session queries look only at the slot. Key store calls run through `rt::run_blocking` with
 * the slot's mutex free, and the client must outlive each of these tasks.
 */
#include "core/conta/token_store.h"

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/conta/api.h"
#include "core/identity/config.h"
#include "core/identity/key_store.h"

#include <exception>

namespace ondix::conta {
namespace {

spdlog::logger& token_store_log() { return log::get("ondix_core::conta"); }

// Rethrows to reach the exception's type, so `e` must not be null; the callers pass
// `current_exception()` from inside a handler. Something not derived from `std::exception` gets
// the fixed text.
std::string job_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "tarefa bloqueante falhou";
  }
}

}  // namespace

// Profile "work" gives "account-token-work" and no profile gives "account-token", so profiles do
// not overwrite each other's entry.
std::string account_token_user(const std::optional<std::string>& profile) {
  return profile ? "account-token-" + *profile : std::string("account-token");
}

std::shared_ptr<identity::KeyStore> make_account_token_store(
    const std::optional<std::string>& profile, std::string collection) {
  // Without the secret service the token lives in process memory only, and `collection` goes
  // unused.
  if (identity::SecretServiceKeyStore::service_absent()) {
    token_store_log().warn(
        "cofre do sistema ausente: o token da conta fica só na memória e a sessão não sobrevive ao "
        "fim do programa");
    return std::make_shared<MemoryKeyStore>();
  }
  return std::make_shared<identity::SecretServiceKeyStore>(
      std::string(config::kAppId), account_token_user(profile), std::move(collection));
}

Result<std::optional<SecretBytes>, identity::IdentityError> MemoryKeyStore::get() {
  std::lock_guard lock(mutex_);
  // A set error wins over the stored secret, which stays as it was and is returned again once the
  // error is lifted with `fail_get(std::nullopt)`.
  if (get_error_) return err(*get_error_);
  // No entry is a success with an empty optional, not an error.
  if (!secret_) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(secret_->clone());
}
Result<void, identity::IdentityError> MemoryKeyStore::set(std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  // Returning before the `emplace` keeps the previous secret when a write is made to fail.
  if (set_error_) return err(*set_error_);
  secret_.emplace(secret);
  return {};
}
Result<void, identity::IdentityError> MemoryKeyStore::remove() {
  std::lock_guard lock(mutex_);
  if (remove_error_) return err(*remove_error_);
  // Removing when nothing is stored succeeds as well.
  secret_.reset();
  return {};
}
void MemoryKeyStore::fail_get(std::optional<identity::IdentityError> e) {
  std::lock_guard lock(mutex_);
  get_error_ = std::move(e);
}
void MemoryKeyStore::fail_set(std::optional<identity::IdentityError> e) {
  std::lock_guard lock(mutex_);
  set_error_ = std::move(e);
}
void MemoryKeyStore::fail_remove(std::optional<identity::IdentityError> e) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(e);
}
bool MemoryKeyStore::holds_entry() const {
  std::lock_guard lock(mutex_);
  return secret_.has_value();
}

bool has_account_session(AccountClient& client) {
  std::lock_guard lock(client.slot().mutex);
  return client.slot().token.has_value();
}

Result<SecretString, AccountClientError> session_token(AccountClient& client) {
  std::lock_guard lock(client.slot().mutex);
  if (!client.slot().token) return err(AccountClientError::of(AccountClientError::Kind::NoSession));
  // A clone lets the caller use the token after the lock is released, while the slot keeps its
  // own.
  return client.slot().token->clone();
}

Task<Result<void, AccountClientError>> store_account_token(AccountClient& client,
                                                           SecretString token,
                                                           std::uint64_t expires_in) {
  identity::KeyStore* store = &client.token_store();
  const auto bytes = token.bytes();
  auto job = [store, bytes] { return store->set(bytes); };
  // Stays empty if the job throws, which separates a thrown failure (`vault_failure` with its
  // text) from an error the store returned (`vault`).
  std::optional<Result<void, identity::IdentityError>> written;
  std::string failure;
  try {
    written.emplace(co_await rt::run_blocking(client.blocking_pool(), job));
  } catch (...) {
    failure = job_failure(std::current_exception());
  }
  if (!written) co_return err(AccountClientError::vault_failure(std::move(failure)));
  if (!*written) co_return err(AccountClientError::vault(written->error()));
  {
    // Reached only after a successful write, so a failed one leaves the earlier session in place.
    // `token` is moved no sooner because the job works on bytes taken from it.
    std::lock_guard lock(client.slot().mutex);
    client.slot().token = std::move(token);  // the old token is wiped as it is replaced
  }
  token_store_log().info("sessão da conta iniciada (token no cofre) expira_em_s={}", expires_in);
  co_return Result<void, AccountClientError>{};
}

Task<Result<void, AccountClientError>> clear_account_token(AccountClient& client) {
  {
    // The block ends the lock before the `co_await`, after which the coroutine may resume on
    // another thread. The slot is emptied first, so the session in memory ends even if the removal
    // then fails and an error is returned.
    std::lock_guard lock(client.slot().mutex);
    client.slot().token.reset();
  }
  identity::KeyStore* store = &client.token_store();
  auto job = [store] { return store->remove(); };
  std::optional<Result<void, identity::IdentityError>> removed;
  std::string failure;
  try {
    removed.emplace(co_await rt::run_blocking(client.blocking_pool(), job));
  } catch (...) {
    failure = job_failure(std::current_exception());
  }
  if (!removed) co_return err(AccountClientError::vault_failure(std::move(failure)));
  if (!*removed) co_return err(AccountClientError::vault(removed->error()));
  co_return Result<void, AccountClientError>{};
}

Task<Result<bool, AccountClientError>> load_account_token(AccountClient& client) {
  identity::KeyStore* store = &client.token_store();
  auto job = [store] { return store->get(); };
  std::optional<Result<std::optional<SecretBytes>, identity::IdentityError>> read;
  std::string failure;
  try {
    read.emplace(co_await rt::run_blocking(client.blocking_pool(), job));
  } catch (...) {
    failure = job_failure(std::current_exception());
  }
  if (!read) co_return err(AccountClientError::vault_failure(std::move(failure)));
  if (!*read) co_return err(AccountClientError::vault(read->error()));
  std::optional<SecretString> token;
  if (auto& bytes = **read) {
    // An empty or non-UTF-8 entry is refused before a token is made from it, and the slot keeps
    // what it had.
    if (bytes->empty() ||
        !is_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
      co_return err(AccountClientError::of(AccountClientError::Kind::TokenCorrupted));
    token.emplace(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  read.reset();  // the bytes read are wiped here
  // Taken before the move, since a moved-from optional still reports a value.
  const bool present = token.has_value();
  {
    std::lock_guard lock(client.slot().mutex);
    // Also assigned when the store had no entry, so a token left in memory is dropped and the
    // result is false.
    client.slot().token = std::move(token);
  }
  token_store_log().debug("token da conta carregado do cofre tem_sessao={}", present);
  co_return present;
}

}  // namespace ondix::conta
