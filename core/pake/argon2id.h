// The fixed-password verifier: Argon2id (RFC 9106, version 0x13) of the password under a random
// 16-byte salt, with bounded costs. The password itself is never stored.
#pragma once

#include "core/base/json_tree.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/pake/secret_array.h"

namespace ondix::pake {

struct Argon2Params {
  std::uint32_t m_cost_kib = 65536;
  std::uint32_t t_cost = 3;
  std::uint32_t p_cost = 1;
  bool operator==(const Argon2Params&) const = default;
};

inline constexpr Argon2Params kDefaultArgon2Params{};
inline constexpr std::size_t kMinFixedPasswordChars = 12;

// Error kinds are values; callers choose the words.
enum class Argon2Error : int {
  PasswordTooShort = 0,  // create_fixed_verifier only
  BadSalt = 1,           // salt not exactly 16 bytes
  BadParams = 2,         // costs out of bounds, or the derivation itself failed
};

// Key material: zeroed when dropped.
struct FixedVerifier {
  std::array<std::uint8_t, 16> salt{};
  Argon2Params params{};
  Key32 verifier;

  FixedVerifier clone() const { return {salt, params, verifier.clone()}; }
  ~FixedVerifier();
  FixedVerifier() = default;
  FixedVerifier(std::array<std::uint8_t, 16> s, Argon2Params p, Key32 v)
      : salt(s), params(p), verifier(std::move(v)) {}
  FixedVerifier(FixedVerifier&&) noexcept = default;
  FixedVerifier& operator=(FixedVerifier&&) noexcept = default;
};

template <class T>
using Argon2Result = std::variant<T, Argon2Error>;

// Bounds: m ≤ 1 GiB, 1 ≤ t ≤ 16, 1 ≤ p ≤ 8, m ≥ 8 and m ≥ 8·p. These also limit what a host can
// make a controller spend. Blocking (tens of milliseconds to seconds): call it on the blocking
// pool, never on an asynchronous task.
Argon2Result<Key32> argon2id_derive(std::span<const std::uint8_t> password,
                                    std::span<const std::uint8_t> salt, const Argon2Params& params);

// Argon2id without the salt and bound checks above (libargon2's own limits still apply); for
// known-answer tests of the primitive.
Argon2Result<Key32> argon2id_derive_unchecked(std::span<const std::uint8_t> password,
                                              std::span<const std::uint8_t> salt,
                                              const Argon2Params& params);

// Number of Unicode scalar values of UTF-8 text: every byte that is not a continuation byte
// (10xxxxxx) starts one.
std::size_t utf8_char_count(std::string_view text);

// Refuses passwords under 12 characters before hashing; draws a fresh salt. Blocking.
Argon2Result<FixedVerifier> create_fixed_verifier(std::string_view password,
                                                  const Argon2Params& params);
Argon2Result<FixedVerifier> create_fixed_verifier_default(std::string_view password);

std::array<std::uint8_t, 16> random_16_bytes();

// JSON form: {"salt":[16 ints],"params":{"m_cost_kib","t_cost","p_cost"},"verifier":[32 ints]}.
// Reading also takes the array form and skips unknown keys; duplicates, missing keys, wrong
// lengths and out-of-range values are errors (the text names the problem).
std::string fixed_verifier_to_json(const FixedVerifier& v);
std::variant<FixedVerifier, std::string> fixed_verifier_from_json(std::string_view text);
// The same record already read as part of a larger document (whose tree the caller wipes).
std::variant<FixedVerifier, std::string> fixed_verifier_from_value(json::Value value);

}  // namespace ondix::pake
