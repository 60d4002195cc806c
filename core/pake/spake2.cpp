#include "core/pake/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/pake/hkdf.h"
#include "core/pake/labels.h"

namespace ondix::pake {

namespace {

// The published M and N of the Ed25519 construction (nothing-up-my-sleeve points).
constexpr std::array<std::uint8_t, 32> kM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<std::uint8_t, 32> kN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

thread_local std::uint64_t g_scalarmults = 0;

bool mul(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
  ++g_scalarmults;
  return crypto_scalarmult_ed25519_noclamp(out, scalar, point) == 0;
}

bool mul_base(std::uint8_t out[32], const std::uint8_t scalar[32]) {
  ++g_scalarmults;
  return crypto_scalarmult_ed25519_base_noclamp(out, scalar) == 0;
}

void sha256(std::uint8_t out[32], std::span<const std::uint8_t> in) {
  crypto_hash_sha256(out, in.data(), in.size());
}

}  // namespace

struct Spake2Access {
  static Spake2Start start(Side side, std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                           std::span<const std::uint8_t, 32> scalar) {
    Spake2Start out{};
    Spake2State& s = out.state;
    s.side_ = side;
    std::copy(scalar.begin(), scalar.end(), s.scalar_.data());
    s.pw_scalar_ = spake2_password_scalar(password);
    sha256(s.pw_hash_.data(), password);
    sha256(s.id_a_hash_.data(), id_a);
    sha256(s.id_b_hash_.data(), id_b);

    // X = x·G + w·M (side A); Y = y·G + w·N (side B). Neither product can be the identity for a
    // non-zero scalar, and w = 0 or x = 0 has negligible probability; should it happen the
    // message is still a valid point that the peer accepts or refuses on its own.
    const auto& blind = side == Side::A ? kM : kN;
    Key32 xg;
    Key32 wm;
    bool ok = mul_base(xg.data(), s.scalar_.data());
    ok = mul(wm.data(), s.pw_scalar_.data(), blind.data()) && ok;
    crypto_core_ed25519_add(s.own_element_.data(), xg.data(), wm.data());
    (void)ok;
    out.message[0] = static_cast<std::uint8_t>(side);
    std::copy(s.own_element_.begin(), s.own_element_.end(), out.message.begin() + 1);
    return out;
  }

  static std::optional<Key32> finish(Spake2State s, std::span<const std::uint8_t> peer) {
    const Side peer_side = s.side_ == Side::A ? Side::B : Side::A;
    if (peer.size() != kSpake2MessageSize || peer[0] != static_cast<std::uint8_t>(peer_side)) {
      return std::nullopt;
    }
    const std::uint8_t* element = peer.data() + 1;
    // Canonical encoding, on the curve, in the main subgroup, not of small order (identity
    // included).
    if (crypto_core_ed25519_is_valid_point(element) != 1) return std::nullopt;

    const auto& peer_blind = s.side_ == Side::A ? kN : kM;
    Key32 unblind;
    Key32 diff;
    Key32 shared;
    if (!mul(unblind.data(), s.pw_scalar_.data(), peer_blind.data())) return std::nullopt;
    if (crypto_core_ed25519_sub(diff.data(), element, unblind.data()) != 0) return std::nullopt;
    // Fails when diff is the identity, off the main subgroup or the product is the identity.
    if (!mul(shared.data(), s.scalar_.data(), diff.data())) return std::nullopt;

    // Transcript: SHA256(pw) ‖ SHA256(idA) ‖ SHA256(idB) ‖ X ‖ Y ‖ K, X always side A's element.
    SecretArray<6 * 32> transcript;
    std::uint8_t* t = transcript.data();
    std::memcpy(t, s.pw_hash_.data(), 32);
    std::memcpy(t + 32, s.id_a_hash_.data(), 32);
    std::memcpy(t + 64, s.id_b_hash_.data(), 32);
    const std::uint8_t* x = s.side_ == Side::A ? s.own_element_.data() : element;
    const std::uint8_t* y = s.side_ == Side::A ? element : s.own_element_.data();
    std::memcpy(t + 96, x, 32);
    std::memcpy(t + 128, y, 32);
    std::memcpy(t + 160, shared.data(), 32);
    Key32 key;
    sha256(key.data(), transcript.span());
    return key;
  }
};

Key32 spake2_password_scalar(std::span<const std::uint8_t> password) {
  static constexpr std::string_view kInfo = "SPAKE2 pw";
  SecretArray<48> okm;
  hkdf_sha256({}, password, labels::bytes(kInfo), okm.span());
  // The 48 bytes are a big-endian integer; libsodium reduces 64 little-endian bytes.
  SecretArray<64> wide;
  for (std::size_t i = 0; i < 48; ++i) wide.data()[i] = okm.data()[47 - i];
  Key32 w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

Spake2Start spake2_start_raw(Side side, std::span<const std::uint8_t> password,
                             std::span<const std::uint8_t> id_a,
                             std::span<const std::uint8_t> id_b) {
  Key32 scalar;
  crypto_core_ed25519_scalar_random(scalar.data());
  return Spake2Access::start(side, password, id_a, id_b, scalar.span());
}

Spake2Start spake2_start_with_scalar(Side side, std::span<const std::uint8_t> password,
                                     std::span<const std::uint8_t> id_a,
                                     std::span<const std::uint8_t> id_b,
                                     std::span<const std::uint8_t, 32> scalar) {
  return Spake2Access::start(side, password, id_a, id_b, scalar);
}

std::optional<Key32> spake2_finish_raw(Spake2State state, std::span<const std::uint8_t> peer) {
  return Spake2Access::finish(std::move(state), peer);
}

std::uint64_t spake2_scalarmult_count() { return g_scalarmults; }

}  // namespace ondix::pake
