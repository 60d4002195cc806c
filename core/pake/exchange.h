// The computations both peers share: identities, slot passwords, SPAKE2 start and finish with
// the key schedule, the confirmation MACs bound to both DTLS fingerprints, the commitment to the
// controller's nonce and the 4-digit verification code. All pure (plus the system random source
// in `spake2_start`), reentrant, no shared state.
//
// Side A is always the controller and side B always the host; both peers pass the device IDs in
// that order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/base/secret.h"
#include "core/pake/pake_error.h"
#include "core/pake/secret_array.h"
#include "core/pake/spake2.h"

namespace ondix::pake {

using DeviceId = std::uint64_t;
using Fingerprint = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kRoleController = 0x41;  // "A"
inline constexpr std::uint8_t kRoleHost = 0x42;        // "B"

inline constexpr std::size_t kIdentitySize = 31;
inline constexpr std::size_t kAssistedPasswordSize = 30;
inline constexpr std::size_t kFixedPasswordSize = 59;

// label(20) ‖ "/" ‖ role ‖ ":" ‖ device ID big-endian (8).
std::array<std::uint8_t, kIdentitySize> spake2_identity(std::uint8_t role, DeviceId id);

// assisted label ‖ 0x00.
SecretBytes assisted_slot_password();
// fixed label ‖ 0x00 ‖ verifier.
SecretBytes fixed_slot_password_from_verifier(std::span<const std::uint8_t, 32> verifier);

// Identities are always ('A', id_a) and ('B', id_b), whichever side starts. Never fails.
Spake2Start spake2_start(Side side, std::span<const std::uint8_t> password, DeviceId id_a,
                         DeviceId id_b);

struct SlotKeys {
  Key32 confirm_key;
  Key32 session_key;
  SlotKeys clone() const { return {confirm_key.clone(), session_key.clone()}; }
};

// Finishes with the peer's message; InvalidSpake2 on any refusal.
PakeResult<SlotKeys> spake2_finish(Spake2State state, std::span<const std::uint8_t> peer);

// HMAC-SHA256(confirm_key, role ‖ own ‖ other): role, own and other are the author's.
Mac confirm_mac(const Key32& confirm_key, std::uint8_t role, const Fingerprint& own,
                const Fingerprint& other);
// False for a MAC of any length but 32; otherwise a comparison without early exit.
bool verify_confirm_mac(const Key32& confirm_key, std::uint8_t role, const Fingerprint& own,
                        const Fingerprint& other, std::span<const std::uint8_t> mac);

// SHA-256(commit label ‖ nonce).
std::array<std::uint8_t, 32> assisted_commitment(const Nonce& controller_nonce);

// Both peers pass host_fp first and controller_fp second. Result 0..9999.
std::uint16_t assisted_code(const Fingerprint& host_fp, const Fingerprint& controller_fp,
                            const Nonce& controller_nonce, const Nonce& host_nonce);

// Exactly four digits, zero-padded.
std::string verification_code_text(std::uint16_t code);

// AND of per-byte equality bits, each passed through an optimisation barrier; no early exit.
bool equal_32_constant_time(std::span<const std::uint8_t, 32> a,
                            std::span<const std::uint8_t, 32> b);

// 32 bytes from the system random source.
std::array<std::uint8_t, 32> random_32_bytes();

}  // namespace ondix::pake
