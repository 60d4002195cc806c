// Where the device key lives.
//
// The Secret Service (libsecret) is the store. A file readable only by the user serves instead
// only where no Secret Service exists when a profile's key is first created, or where it has no
// collection to hold that first key and makes none (a keyring never created, its prompt
// dismissed or impossible to show); whichever store holds the key stays that profile's store, so
// the key never moves silently between stores (which would change the key and lose the device
// ID). A Secret Service that is locked, refuses, fails, or gives no answer within a bound is an
// error, never "no entry"; so is one that lacks the collection of a profile whose key it holds.
#pragma once

#include "core/identity/identity.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ondix::identity {

// The credential-store user of the device key: "device-key", or "device-key-<profile>".
std::string device_key_user(const std::optional<std::string>& profile);

// One Secret Service item, addressed by (service, user). New items go to `collection`: a
// collection alias such as "default" (the program) or "session" (tests: the in-memory
// collection that needs no unlock prompt).
class SecretServiceKeyStore : public KeyStore {
 public:
  // How long one operation waits for the Secret Service (an unlock prompt included) before it
  // counts the store as unavailable.
  static constexpr std::chrono::milliseconds kAnswerBound{60000};

  // `set` creates the collection of an alias that names none, as libsecret does for the default
  // one (the service prompts for the new keyring's password); when that fails the error is
  // `VaultNoCollection`. An operation that outlives its bound goes on (its prompt stays open);
  // until a `set` that did so has ended, another `set` is unavailable, since the earlier one may
  // still store its secret.
  //
  // A locked collection is not searched, so `get` unlocks (through the service's prompt) before
  // it reports no entry: the collection of `collection` always, and every other locked one too
  // where `held_here` says that the item was stored in this service. A collection that stays
  // locked makes the store unavailable, and so, where `held_here` says so, does an alias
  // `collection` that names no collection.
  SecretServiceKeyStore(std::string service, std::string user, std::string collection,
                        std::chrono::milliseconds answer_bound = kAnswerBound,
                        std::function<bool()> held_here = {});
  Result<std::optional<SecretBytes>, IdentityError> get() override;
  Result<void, IdentityError> set(std::span<const std::uint8_t> secret) override;
  Result<void, IdentityError> remove() override;

  // True when no Secret Service is present at all (no session bus, or nobody provides
  // org.freedesktop.secrets), as opposed to one that fails or is locked.
  static bool service_absent();

 private:
  std::string service_, user_, collection_;
  std::chrono::milliseconds bound_;
  std::function<bool()> held_here_;
  std::shared_ptr<std::atomic<bool>> writing_ = std::make_shared<std::atomic<bool>>(false);
};

// A 0600 file holding the raw 32-byte seed.
class FileKeyStore : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::optional<SecretBytes>, IdentityError> get() override;
  Result<void, IdentityError> set(std::span<const std::uint8_t> secret) override;
  Result<void, IdentityError> remove() override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct DeviceKeyStoreOptions {
  std::string service;     // the application identifier
  std::string user;        // device_key_user(profile)
  std::string collection;  // "default" in the program
  // Folder of the fallback key file and of the note that records which store a profile uses
  // (the local data folder of the profile).
  std::filesystem::path folder;
};

// The store of the device key with the selection rule above; logs once which store is used.
std::unique_ptr<KeyStore> make_device_key_store(DeviceKeyStoreOptions options);

// The same selection over given stores (tests use it with fakes). `vault_absent` reports
// whether the Secret Service is missing altogether.
std::unique_ptr<KeyStore> make_selecting_key_store(std::unique_ptr<KeyStore> vault,
                                                   std::unique_ptr<FileKeyStore> file,
                                                   std::filesystem::path marker,
                                                   std::function<bool()> vault_absent);

}  // namespace ondix::identity
