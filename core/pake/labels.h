// Fixed byte strings of peer authentication. Both peers must hold exactly these values: changing
// any of them makes every authentication with an older build fail, so treat them as wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ondix::pake::labels {

// Prefix of both SPAKE2 identities.
inline constexpr std::string_view kPake = "ondix-viewer-pake-v1";
// Password of the assisted slot (public: its strength comes from the DTLS binding and the code).
inline constexpr std::string_view kAssistedPassword = "ondix-viewer/pake/assistida/1";
// Prefix of the fixed slot's password, followed by 0x00 and the 32-byte Argon2id verifier.
inline constexpr std::string_view kFixedPassword = "ondix-viewer/pake/fixa/v01";
// Prefix of the controller's commitment to its nonce.
inline constexpr std::string_view kCommit = "ondix-viewer/pake/commit/v1";
// HKDF info texts of the two keys drawn from the SPAKE2 result.
inline constexpr std::string_view kConfirmKey = "ondix-viewer/pake/confirm/v1";
inline constexpr std::string_view kSessionKey = "ondix-viewer/pake/session/v1";
// HKDF info text of the 4-digit verification code.
inline constexpr std::string_view kCode = "ondix-viewer/pake/code/v1";

static_assert(kPake.size() == 20);
static_assert(kAssistedPassword.size() == 29);
static_assert(kFixedPassword.size() == 26);
static_assert(kCommit.size() == 27);
static_assert(kConfirmKey.size() == 28);
static_assert(kSessionKey.size() == 28);
static_assert(kCode.size() == 25);
static_assert(kConfirmKey != kSessionKey);

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ondix::pake::labels
