// SPAKE2 over the Ed25519 group, in the widely deployed form whose message is one side byte and
// a 32-byte compressed point (M and N below, the password mapped to a scalar by HKDF "SPAKE2 pw",
// K = SHA-256 of the transcript). Both peers must use exactly this construction.
//
// Points received from the peer are accepted only when canonical, on the main subgroup and not
// of small order; the shared point must not be the identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/pake/secret_array.h"

namespace ondix::pake {

enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

inline constexpr std::size_t kSpake2MessageSize = 33;
using Spake2Message = std::array<std::uint8_t, kSpake2MessageSize>;

// One side's secrets between start and finish. Move-only; wiped when dropped.
class Spake2State {
 public:
  Spake2State() = default;
  Spake2State(Spake2State&&) noexcept = default;
  Spake2State& operator=(Spake2State&&) noexcept = default;

  Side side() const { return side_; }

 private:
  friend struct Spake2Access;
  Side side_ = Side::A;
  SecretArray<32> scalar_;     // x (side A) or y (side B), little-endian, reduced
  SecretArray<32> pw_scalar_;  // w, little-endian, reduced
  SecretArray<32> pw_hash_;    // SHA-256(password), part of the transcript
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  std::array<std::uint8_t, 32> own_element_{};
};

struct Spake2Start {
  Spake2State state;
  Spake2Message message;
};

// Starts with a fresh random scalar. `id_a` and `id_b` are the full identity byte strings.
Spake2Start spake2_start_raw(Side side, std::span<const std::uint8_t> password,
                             std::span<const std::uint8_t> id_a,
                             std::span<const std::uint8_t> id_b);

// The same with a given scalar (32 bytes little-endian, already reduced mod L): for known-answer
// tests only.
Spake2Start spake2_start_with_scalar(Side side, std::span<const std::uint8_t> password,
                                     std::span<const std::uint8_t> id_a,
                                     std::span<const std::uint8_t> id_b,
                                     std::span<const std::uint8_t, 32> scalar);

// Consumes the state. None when the peer's message has another length, the wrong side byte,
// an unacceptable point, or yields the identity.
std::optional<Key32> spake2_finish_raw(Spake2State state, std::span<const std::uint8_t> peer);

// w: HKDF-SHA256(empty salt, password, "SPAKE2 pw", 48 bytes) read as a big-endian integer,
// reduced mod L; little-endian result.
Key32 spake2_password_scalar(std::span<const std::uint8_t> password);

// Scalar multiplications done by this thread so far (start: 2, finish: 2); for benchmarks.
std::uint64_t spake2_scalarmult_count();

}  // namespace ondix::pake
