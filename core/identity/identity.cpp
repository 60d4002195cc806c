#include "core/identity/identity.h"

#include "core/base/log.h"
#include "core/identity/config.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace ondix::identity {
namespace {

spdlog::logger& logger() { return log::get("ondix_core::identity"); }

std::string id_field(const std::optional<DeviceId>& id) {
  return id ? std::to_string(id->value) : std::string("nenhum");
}

}  // namespace

std::string IdentityError::text() const {
  switch (kind) {
    case Kind::VaultUnavailable:
      return fmt::format("cofre do sistema indisponível: {}", detail);
    case Kind::VaultFailure:
      return fmt::format("falha no cofre do sistema: {}", detail);
    case Kind::VaultNoCollection:
      return fmt::format("cofre do sistema sem coleção padrão: {}", detail);
    case Kind::CorruptKey:
      return "chave privada corrompida no cofre do sistema";
    case Kind::KeyGeneration:
      return fmt::format("falha ao gerar chave aleatória: {}", detail);
    case Kind::RecordIo:
      return fmt::format("falha no arquivo de configuração {}: {}", path, detail);
    case Kind::RecordInvalid:
      return fmt::format("arquivo de configuração inválido {}: {}", path, detail);
    case Kind::NotRegistered:
      return "dispositivo ainda não registrado";
    case Kind::InvalidNonce:
      return fmt::format("desafio inválido: nonce com {} bytes", nonce_len);
  }
  return {};
}

// -- key -----------------------------------------------------------------------------------------

std::optional<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize || sodium_init() < 0) return std::nullopt;
  SigningKey key;
  key.seed_ = SecretBytes(seed);
  SecretBytes sk(crypto_sign_ed25519_SECRETKEYBYTES);
  crypto_sign_ed25519_seed_keypair(key.public_.data(), sk.data(), key.seed_.data());
  return key;
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  PublicKey pk;
  SecretBytes sk(crypto_sign_ed25519_SECRETKEYBYTES);
  crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), seed_.data());
  Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  return sig;
}

Result<SigningKey, IdentityError> generate_device_key() {
  SecretBytes seed(kSeedSize);
  std::size_t got = 0;
  while (got < seed.size()) {
    const ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IdentityError{IdentityError::Kind::KeyGeneration, std::strerror(errno), {}, 0});
    }
    got += static_cast<std::size_t>(n);
  }
  auto key = SigningKey::from_seed(seed.span());
  if (!key)
    return err(IdentityError{IdentityError::Kind::KeyGeneration, "libsodium indisponível", {}, 0});
  return std::move(*key);
}

// -- procedures
// ------------------------------------------------------------------------------------

DeviceRecord device_record_from_identity(const DeviceIdentity& identity) {
  const auto& pk = identity.key.public_key();
  return DeviceRecord{identity.device_id, std::vector<std::uint8_t>(pk.begin(), pk.end()),
                      identity.name};
}

Result<DeviceIdentity, IdentityError> load_or_create_identity(KeyStore& keys,
                                                              DeviceRecordStore& records) {
  auto secret = keys.get();
  if (!secret) return err(std::move(secret.error()));

  std::optional<SigningKey> key;
  if (!secret->has_value()) {
    auto fresh = generate_device_key();
    if (!fresh) return err(std::move(fresh.error()));
    auto stored = keys.set(fresh->seed());
    if (!stored) return err(std::move(stored.error()));
    logger().info("nova chave de dispositivo gerada");  // the store logs where it went
    key.emplace(std::move(*fresh));
  } else {
    SecretBytes bytes = std::move(**secret);
    if (bytes.size() != kSeedSize)
      return err(IdentityError{IdentityError::Kind::CorruptKey, {}, {}, 0});
    key = SigningKey::from_seed(bytes.span());
    if (!key)
      return err(
          IdentityError{IdentityError::Kind::KeyGeneration, "libsodium indisponível", {}, 0});
  }

  auto loaded = records.load();
  if (!loaded) return err(std::move(loaded.error()));

  DeviceIdentity identity{std::nullopt, {}, std::move(*key)};
  bool rewrite = true;
  if (!loaded->has_value()) {
    identity.name = default_device_name();
  } else {
    const DeviceRecord& rec = **loaded;
    const auto& pk = identity.key.public_key();
    const bool same_key = rec.public_key.size() == pk.size() &&
                          std::equal(pk.begin(), pk.end(), rec.public_key.begin());
    auto clean = sanitize_device_name(rec.name);
    identity.name = clean ? std::move(*clean) : default_device_name();
    if (same_key) {
      identity.device_id = rec.device_id;
      rewrite = identity.name != rec.name;
    } else if (rec.device_id) {
      logger().warn("chave do cofre diferente da registrada; o ID anterior foi descartado");
    }
  }
  if (rewrite) {
    auto saved = records.save(device_record_from_identity(identity));
    if (!saved) return err(std::move(saved.error()));
  }
  logger().debug("identidade carregada device_id={}", id_field(identity.device_id));
  return identity;
}

Result<void, IdentityError> replace_device_key(DeviceIdentity& identity, KeyStore& keys,
                                               DeviceRecordStore& records) {
  auto fresh = generate_device_key();
  if (!fresh) return err(std::move(fresh.error()));
  auto stored = keys.set(fresh->seed());
  if (!stored) return err(std::move(stored.error()));
  identity.key = std::move(*fresh);
  identity.device_id.reset();
  auto saved = records.save(device_record_from_identity(identity));
  if (!saved) return err(std::move(saved.error()));
  logger().info("chave do dispositivo substituída; novo registro necessário");
  return {};
}

Result<void, IdentityError> forget_device_id(DeviceIdentity& identity, DeviceRecordStore& records) {
  identity.device_id.reset();
  return records.save(device_record_from_identity(identity));
}

// -- signing -------------------------------------------------------------------------------------

namespace {

// Copies `bytes` to `out` at `at`; returns the position after them. The payloads below are
// sized once and filled in place.
std::size_t put(std::vector<std::uint8_t>& out, std::size_t at,
                std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) out[at++] = b;
  return at;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::uint8_t> auth_signing_payload(std::span<const std::uint8_t> nonce) {
  const auto prefix = bytes_of(config::kAuthSigningPrefix);
  std::vector<std::uint8_t> out(prefix.size() + nonce.size());
  put(out, put(out, 0, prefix), nonce);
  return out;
}

std::vector<std::uint8_t> link_signing_payload(std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t, 16> user_id,
                                               DeviceId device_id) {
  const auto prefix = bytes_of(config::kLinkSigningPrefix);
  std::vector<std::uint8_t> out(prefix.size() + nonce.size() + user_id.size() + 8);
  std::size_t at = put(out, put(out, put(out, 0, prefix), nonce), user_id);
  for (int shift = 56; shift >= 0; shift -= 8)
    out[at++] = static_cast<std::uint8_t>(device_id.value >> shift);
  return out;
}

namespace {
std::optional<IdentityError> check_signing(const DeviceIdentity& identity, std::size_t nonce_len) {
  if (!identity.device_id) return IdentityError{IdentityError::Kind::NotRegistered, {}, {}, 0};
  if (nonce_len < 16 || nonce_len > 64)
    return IdentityError{IdentityError::Kind::InvalidNonce, {}, {}, nonce_len};
  return std::nullopt;
}
}  // namespace

Result<AuthResponse, IdentityError> sign_auth_challenge(const DeviceIdentity& identity,
                                                        std::span<const std::uint8_t> nonce) {
  if (auto e = check_signing(identity, nonce.size())) return err(std::move(*e));
  return AuthResponse{*identity.device_id, identity.key.sign(auth_signing_payload(nonce)), 1};
}

Result<Signature, IdentityError> sign_link_challenge(const DeviceIdentity& identity,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t, 16> user_id) {
  if (auto e = check_signing(identity, nonce.size())) return err(std::move(*e));
  return identity.key.sign(link_signing_payload(nonce, user_id, *identity.device_id));
}

}  // namespace ondix::identity
