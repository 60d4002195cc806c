// The device identity: the Ed25519 device key, the record "dispositivo.json" and the device ID.
//
// Every operation here blocks (credential store, files) and runs on the blocking pool. Only the
// server task changes an identity; once published it is read-only and may be used for signing
// from any thread.
#pragma once

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/identity/device_id.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::identity {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
inline constexpr std::size_t kSeedSize = 32;

struct IdentityError {
  enum class Kind {
    VaultUnavailable,
    VaultFailure,
    // The Secret Service has no collection under the alias new secrets go to, and none could be
    // made there (its creation prompt was dismissed, or no prompt can be shown).
    VaultNoCollection,
    CorruptKey,
    KeyGeneration,
    RecordIo,
    RecordInvalid,
    NotRegistered,
    InvalidNonce,
  };
  Kind kind;
  std::string detail;         // the store's, system's or reader's text
  std::string path;           // RecordIo, RecordInvalid
  std::size_t nonce_len = 0;  // InvalidNonce

  // The display text the user and the log see.
  std::string text() const;
};

// An Ed25519 key (RFC 8032): the 32-byte seed and its public key. The seed is wiped when the
// key is released.
class SigningKey {
 public:
  // Nullopt unless `seed` is exactly 32 bytes.
  static std::optional<SigningKey> from_seed(std::span<const std::uint8_t> seed);
  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;

  const PublicKey& public_key() const { return public_; }
  std::span<const std::uint8_t> seed() const { return seed_.span(); }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  SecretBytes seed_;
  PublicKey public_{};
};

// Draws a fresh seed from the system generator; `KeyGeneration` when it fails.
Result<SigningKey, IdentityError> generate_device_key();

struct DeviceIdentity {
  std::optional<DeviceId> device_id;
  std::string name;
  SigningKey key;
};

struct DeviceRecord {
  std::optional<DeviceId> device_id;
  std::vector<std::uint8_t> public_key;  // 32 bytes when written by us
  std::string name;
  bool operator==(const DeviceRecord&) const = default;
};

// The answer to the service's login challenge.
struct AuthResponse {
  DeviceId device_id;
  Signature signature{};
  std::uint32_t protocol_version = 1;
};

// -- stores ------------------------------------------------------------------------------------

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored secret; nullopt when there is no entry. A store that is locked or cannot be
  // reached is an error, never "no entry".
  virtual Result<std::optional<SecretBytes>, IdentityError> get() = 0;
  virtual Result<void, IdentityError> set(std::span<const std::uint8_t> secret) = 0;
  // A missing entry counts as success.
  virtual Result<void, IdentityError> remove() = 0;
};

class DeviceRecordStore {
 public:
  virtual ~DeviceRecordStore() = default;
  virtual Result<std::optional<DeviceRecord>, IdentityError> load() = 0;
  virtual Result<void, IdentityError> save(const DeviceRecord& record) = 0;
};

class DeviceRecordFile : public DeviceRecordStore {
 public:
  explicit DeviceRecordFile(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::optional<DeviceRecord>, IdentityError> load() override;
  // Written to a temporary of this save's own beside it, flushed to the disk, then renamed over
  // the record.
  Result<void, IdentityError> save(const DeviceRecord& record) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The record as bytes, and back. Parse errors are the reader's text (naming the position, or
// the device-ID rule's text).
std::string serialize_device_record(const DeviceRecord& record);
Result<DeviceRecord, std::string> parse_device_record(std::string_view bytes);

// -- procedures --------------------------------------------------------------------------------

Result<DeviceIdentity, IdentityError> load_or_create_identity(KeyStore& keys,
                                                              DeviceRecordStore& records);
// On failure after the new seed was stored, the identity in memory has already changed.
Result<void, IdentityError> replace_device_key(DeviceIdentity& identity, KeyStore& keys,
                                               DeviceRecordStore& records);
// Clears the ID in memory first; it stays cleared when saving fails.
Result<void, IdentityError> forget_device_id(DeviceIdentity& identity, DeviceRecordStore& records);
DeviceRecord device_record_from_identity(const DeviceIdentity& identity);

// -- names -------------------------------------------------------------------------------------

std::optional<std::string> sanitize_device_name(std::string_view text);
std::string device_name_or_default(std::string_view text);
// The host name (without a trailing ".local") cleaned, or "Computador".
std::string default_device_name();
// The rule applied to a given host name (nullopt: the query failed).
std::string device_name_from_host(std::optional<std::string> host);

// -- signing -----------------------------------------------------------------------------------

std::vector<std::uint8_t> auth_signing_payload(std::span<const std::uint8_t> nonce);
std::vector<std::uint8_t> link_signing_payload(std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t, 16> user_id,
                                               DeviceId device_id);
Result<AuthResponse, IdentityError> sign_auth_challenge(const DeviceIdentity& identity,
                                                        std::span<const std::uint8_t> nonce);
Result<Signature, IdentityError> sign_link_challenge(const DeviceIdentity& identity,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t, 16> user_id);

}  // namespace ondix::identity
