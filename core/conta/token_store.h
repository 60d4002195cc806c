// CONTRACT: the account's bearer token, in the system credential store (so the session survives a
// restart) and in the client's token slot (from which every authenticated request takes it). A
// session exists exactly while the slot holds a token. Storing writes the store first and the slot
// only after that succeeded; clearing empties the slot first and then deletes the entry; loading
// copies the entry into the slot. Every copy of the token is wiped before its memory is released.
// The slot's lock is never held across a store call or a request; store calls run on the
// client's blocking pool. Log target `ondix_core::conta`.
#pragma once

#include "core/conta/client.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::conta {

// The credential-store user: "account-token", or "account-token-<profile>".
std::string account_token_user(const std::optional<std::string>& profile);

// The token's store: the Secret Service item (service `config::kAppId`, user
// `account_token_user(profile)`, new items in `collection`). Where no Secret Service exists at
// all, a store in memory only, with a warning logged: a bearer token is never written to a file.
std::shared_ptr<identity::KeyStore> make_account_token_store(
    const std::optional<std::string>& profile, std::string collection = "default");

// A store in memory (also the fake for tests): secrets wiped when replaced or removed. Tests can
// make each operation fail with a store error.
class MemoryKeyStore : public identity::KeyStore {
 public:
  Result<std::optional<SecretBytes>, identity::IdentityError> get() override;
  Result<void, identity::IdentityError> set(std::span<const std::uint8_t> secret) override;
  Result<void, identity::IdentityError> remove() override;

  // nullopt: the operation works; otherwise it fails with this error.
  void fail_get(std::optional<identity::IdentityError> e);
  void fail_set(std::optional<identity::IdentityError> e);
  void fail_remove(std::optional<identity::IdentityError> e);
  bool holds_entry() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SecretBytes> secret_;
  std::optional<identity::IdentityError> get_error_, set_error_, remove_error_;
};

bool has_account_session(AccountClient& client);
// A copy of the token (the caller lets it go, which wipes it), or `NoSession`.
Result<SecretString, AccountClientError> session_token(AccountClient& client);
// Writes the store, then the slot; a failed write (`Vault`) leaves the slot as it was.
Task<Result<void, AccountClientError>> store_account_token(AccountClient& client,
                                                           SecretString token,
                                                           std::uint64_t expires_in);
// Empties the slot, then deletes the entry (a missing entry is success); the slot stays empty
// even when the delete fails (`Vault`).
Task<Result<void, AccountClientError>> clear_account_token(AccountClient& client);
// Whether a token is now in the slot. A store error is `Vault`, an empty or non-UTF-8 secret
// `TokenCorrupted`; both leave the slot untouched (the entry too).
Task<Result<bool, AccountClientError>> load_account_token(AccountClient& client);

}  // namespace ondix::conta
