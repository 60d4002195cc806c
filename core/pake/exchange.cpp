/*
 * Turns a slot password and two device IDs into a SPAKE2 exchange, then turns its result into
 * keys, MACs and the code people compare. Each slot starts with spake2_start and ends with
 * spake2_finish, whose confirm key feeds confirm_mac and verify_confirm_mac. The assisted slot
 * also commits to a nonce, later mixed with the other nonce and both fingerprints into the code.
 * Inputs are joined at fixed offsets without length fields, so label sizes and argument order must
 * match on both peers.
 */
#include "core/pake/exchange.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/pake/hkdf.h"
#include "core/pake/labels.h"

namespace ondix::pake {

std::array<std::uint8_t, kIdentitySize> spake2_identity(std::uint8_t role, DeviceId id) {
  std::array<std::uint8_t, kIdentitySize> out{};
  std::copy(labels::kPake.begin(), labels::kPake.end(), out.begin());
  // The label must fill exactly bytes 0 to 19, since the separator is written at 20.
  out[20] = 0x2F;
  out[21] = role;
  out[22] = 0x3A;
  // Most significant byte first: for 0x0102030405060708, i = 0 shifts by 56 and stores 0x01 at 23,
  // and i = 7 stores 0x08 at 30.
  for (int i = 0; i < 8; ++i) out[23 + i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
  return out;
}

SecretBytes assisted_slot_password() {
  SecretBytes pw(kAssistedPasswordSize);
  std::memcpy(pw.data(), labels::kAssistedPassword.data(), labels::kAssistedPassword.size());
  pw[29] = 0x00;
  return pw;
}

SecretBytes fixed_slot_password_from_verifier(std::span<const std::uint8_t, 32> verifier) {
  SecretBytes pw(kFixedPasswordSize);
  std::memcpy(pw.data(), labels::kFixedPassword.data(), labels::kFixedPassword.size());
  pw[26] = 0x00;
  // 26 label bytes, one zero byte and the 32-byte verifier add up to kFixedPasswordSize, 59.
  std::memcpy(pw.data() + 27, verifier.data(), 32);
  return pw;
}

Spake2Start spake2_start(Side side, std::span<const std::uint8_t> password, DeviceId id_a,
                         DeviceId id_b) {
  const auto a = spake2_identity(kRoleController, id_a);
  const auto b = spake2_identity(kRoleHost, id_b);
  return spake2_start_raw(side, password, a, b);
}

// Takes the state by value because it is used up: one start allows one finish.
PakeResult<SlotKeys> spake2_finish(Spake2State state, std::span<const std::uint8_t> peer) {
  auto k = spake2_finish_raw(std::move(state), peer);
  if (!k) return PakeError{PakeError::Kind::InvalidSpake2};
  SlotKeys keys;
  // Separate extract+expand calls give the same PRK as one extract followed by two expands.
  const bool ok =
      hkdf_sha256({}, k->span(), labels::bytes(labels::kConfirmKey), keys.confirm_key.span()) &&
      hkdf_sha256({}, k->span(), labels::bytes(labels::kSessionKey), keys.session_key.span());
  // Wiped before the result is looked at, so the shared secret is cleared on the failure path as
  // well.
  k->clear();
  if (!ok) return PakeError{PakeError::Kind::KeyDerivation};
  return keys;
}

Mac confirm_mac(const Key32& confirm_key, std::uint8_t role, const Fingerprint& own,
                const Fingerprint& other) {
  std::array<std::uint8_t, 65> input{};
  // The role byte keeps one side's MAC from being accepted as the other's.
  input[0] = role;
  std::copy(own.begin(), own.end(), input.begin() + 1);
  std::copy(other.begin(), other.end(), input.begin() + 33);
  Mac mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, confirm_key.data(), confirm_key.size());
  crypto_auth_hmacsha256_update(&st, input.data(), input.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The HMAC state is derived from the confirm key, so it must not stay on the stack.
  sodium_memzero(&st, sizeof st);
  return mac;
}

bool equal_32_constant_time(std::span<const std::uint8_t, 32> a,
                            std::span<const std::uint8_t, 32> b) {
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < 32; ++i) {
    std::uint8_t diff = a[i] ^ b[i];
    // Keep the compiler from reasoning about the value (and from short-circuiting the loop).
    __asm__ __volatile__("" : "+r"(diff));
    // The subtraction is done in int: diff 0 gives -1, whose shifted low bit is 1, while diff 1 to
    // 255 gives 0 to 254, which shifts to 0.
    const std::uint8_t equal = static_cast<std::uint8_t>(1 & ((diff - 1) >> 8));
    all &= equal;
  }
  return all == 1;
}

bool verify_confirm_mac(const Key32& confirm_key, std::uint8_t role, const Fingerprint& own,
                        const Fingerprint& other, std::span<const std::uint8_t> mac) {
  const Mac expected = confirm_mac(confirm_key, role, own, other);
  // Must precede first<32>(), which requires at least 32 bytes.
  if (mac.size() != 32) return false;
  return equal_32_constant_time(expected, mac.first<32>());
}

std::array<std::uint8_t, 32> assisted_commitment(const Nonce& controller_nonce) {
  std::array<std::uint8_t, 27 + 32> input{};
  std::copy(labels::kCommit.begin(), labels::kCommit.end(), input.begin());
  std::copy(controller_nonce.begin(), controller_nonce.end(), input.begin() + 27);
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), input.data(), input.size());
  return out;
}

std::uint16_t assisted_code(const Fingerprint& host_fp, const Fingerprint& controller_fp,
                            const Nonce& controller_nonce, const Nonce& host_nonce) {
  std::array<std::uint8_t, 128> ikm{};
  std::copy(host_fp.begin(), host_fp.end(), ikm.begin());
  std::copy(controller_fp.begin(), controller_fp.end(), ikm.begin() + 32);
  std::copy(controller_nonce.begin(), controller_nonce.end(), ikm.begin() + 64);
  std::copy(host_nonce.begin(), host_nonce.end(), ikm.begin() + 96);
  std::array<std::uint8_t, 4> okm{};
  // A 4-byte expansion cannot fail.
  hkdf_sha256({}, ikm, labels::bytes(labels::kCode), okm);
  // Read big-endian so both peers get the same number: bytes 00 01 86 A7 are 100007, and modulo
  // 10000 that leaves 7, shown as "0007".
  const std::uint32_t v = (std::uint32_t{okm[0]} << 24) | (std::uint32_t{okm[1]} << 16) |
                          (std::uint32_t{okm[2]} << 8) | std::uint32_t{okm[3]};
  return static_cast<std::uint16_t>(v % 10000);
}

// The width only pads and never cuts, so four digits depend on the code being below 10000.
std::string verification_code_text(std::uint16_t code) { return fmt::format("{:04}", code); }

std::array<std::uint8_t, 32> random_32_bytes() {
  std::array<std::uint8_t, 32> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

}  // namespace ondix::pake
