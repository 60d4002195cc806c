/*
 * Derives the fixed-password verifier with Argon2id and moves it to and from JSON. Creation counts
 * characters, draws a salt and goes through the bounded derivation, which checks its input and
 * then calls the unchecked one. Reading goes the other way: private helpers throw on a malformed
 * record, and the two public readers turn the exception into its message, so callers get a variant
 * and not a throw.
 */
#include "core/pake/argon2id.h"

#include <argon2.h>
#include <sodium.h>

#include "core/pake/strict_json.h"

namespace ondix::pake {

FixedVerifier::~FixedVerifier() { secure_zero(salt.data(), salt.size()); }

Argon2Result<Key32> argon2id_derive(std::span<const std::uint8_t> password,
                                    std::span<const std::uint8_t> salt, const Argon2Params& p) {
  if (salt.size() != 16) return Argon2Error::BadSalt;
  // Memory must cover 8 KiB for each lane: 64 KiB with 8 lanes passes, while 16 KiB with 3 lanes
  // fails because 24 are needed.
  const bool in_bounds = p.m_cost_kib <= 1048576 && p.t_cost >= 1 && p.t_cost <= 16 &&
                         p.p_cost >= 1 && p.p_cost <= 8 && p.m_cost_kib >= 8 &&
                         std::uint64_t{p.m_cost_kib} >= 8 * std::uint64_t{p.p_cost};
  if (!in_bounds) return Argon2Error::BadParams;
  return argon2id_derive_unchecked(password, salt, p);
}

Argon2Result<Key32> argon2id_derive_unchecked(std::span<const std::uint8_t> password,
                                              std::span<const std::uint8_t> salt,
                                              const Argon2Params& p) {
  Key32 out;
  // An empty span may carry a null pointer, so the library gets this address instead; the length
  // stays 0 and the byte is not hashed.
  static const std::uint8_t kEmpty[1] = {0};
  const int rc = argon2id_hash_raw(p.t_cost, p.m_cost_kib, p.p_cost,
                                   password.empty() ? kEmpty : password.data(), password.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  // Every library failure, even running out of memory, comes back as BadParams, and whatever was
  // written to the output is wiped first.
  if (rc != ARGON2_OK) {
    out.clear();
    return Argon2Error::BadParams;
  }
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Continuation bytes (10xxxxxx) do not start a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

Argon2Result<FixedVerifier> create_fixed_verifier(std::string_view password,
                                                  const Argon2Params& params) {
  // Counts characters, not bytes, so twelve accented letters pass although they take more than
  // twelve bytes.
  if (utf8_char_count(password) < kMinFixedPasswordChars) return Argon2Error::PasswordTooShort;
  const auto salt = random_16_bytes();
  auto derived = argon2id_derive(
      {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, salt, params);
  // The salt and costs are stored beside the key because repeating the derivation needs exactly
  // the same ones.
  if (auto* e = std::get_if<Argon2Error>(&derived)) return *e;
  return FixedVerifier(salt, params, std::move(std::get<Key32>(derived)));
}

Argon2Result<FixedVerifier> create_fixed_verifier_default(std::string_view password) {
  return create_fixed_verifier(password, kDefaultArgon2Params);
}

std::array<std::uint8_t, 16> random_16_bytes() {
  std::array<std::uint8_t, 16> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string fixed_verifier_to_json(const FixedVerifier& v) {
  // Written by hand so the key order is fixed and no copy of the verifier outlives the call
  // in a JSON tree.
  std::string out = "{\"salt\":[";
  for (std::size_t i = 0; i < v.salt.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v.salt[i]);
  }
  out += "],\"params\":{\"m_cost_kib\":" + std::to_string(v.params.m_cost_kib) +
         ",\"t_cost\":" + std::to_string(v.params.t_cost) +
         ",\"p_cost\":" + std::to_string(v.params.p_cost) + "},\"verifier\":[";
  for (std::size_t i = 0; i < 32; ++i) {
    if (i) out += ',';
    out += std::to_string(v.verifier.data()[i]);
  }
  out += "]}";
  return out;
}

namespace {

using json::Value;

template <std::size_t N>
std::array<std::uint8_t, N> byte_array(Value j, std::string_view key) {
  if (!j.is_array()) throw json_error(std::string("invalid type for `") + std::string(key) + "`");
  // The exact length is settled before the loop, which keeps the index inside the array.
  if (j.size() != N) {
    throw json_error("invalid length " + std::to_string(j.size()) + ", expected an array of " +
                     std::to_string(N) + " elements");
  }
  std::array<std::uint8_t, N> out{};
  std::size_t i = 0;
  // The limit of 255 makes the narrowing cast lossless; 256 is an error and does not wrap to 0.
  for (Value v : j) out[i++] = static_cast<std::uint8_t>(unsigned_at_most(v, 255));
  return out;
}

Argon2Params params_from(Value j) {
  std::optional<Value> vals[3];
  record_fields(j, "struct Argon2Params", {"m_cost_kib", "t_cost", "p_cost"}, 3, vals);
  Argon2Params p;
  // Only the 32-bit range is enforced while reading. A record with costs outside the Argon2id
  // bounds still loads, and argon2id_derive refuses it when it is used.
  p.m_cost_kib = static_cast<std::uint32_t>(unsigned_at_most(*vals[0], UINT32_MAX));
  p.t_cost = static_cast<std::uint32_t>(unsigned_at_most(*vals[1], UINT32_MAX));
  p.p_cost = static_cast<std::uint32_t>(unsigned_at_most(*vals[2], UINT32_MAX));
  return p;
}

}  // namespace

namespace {

FixedVerifier verifier_from(Value j) {
  std::optional<Value> vals[3];
  // Values land in vals in the order of the names listed here, whatever order the text has, so the
  // indexes below must follow that list.
  record_fields(j, "struct FixedVerifier", {"salt", "params", "verifier"}, 3, vals);
  auto salt = byte_array<16>(*vals[0], "salt");
  auto params = params_from(*vals[1]);
  auto ver = byte_array<32>(*vals[2], "verifier");
  FixedVerifier v(salt, params, Key32(std::span<const std::uint8_t, 32>(ver)));
  // The key has its own copy by now, so the plain array on the stack is wiped.
  secure_zero(ver.data(), ver.size());
  return v;
}

}  // namespace

std::variant<FixedVerifier, std::string> fixed_verifier_from_json(std::string_view text) {
  try {
    // The verifier's bytes pass through the tree: it is wiped when this returns.
    json::SecretTree tree;
    parse_strict(text, tree);
    return verifier_from(tree.root());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::variant<FixedVerifier, std::string> fixed_verifier_from_value(Value value) {
  try {
    return verifier_from(value);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace ondix::pake
