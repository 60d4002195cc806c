// The DTLS certificate fingerprint of an SDP, which binds the authentication to both DTLS
// endpoints. Both functions return none instead of failing; callers decide what a missing
// fingerprint means.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/pake/exchange.h"

namespace ondix::pake {

// The SHA-256 fingerprint from the "a=fingerprint:" lines. None when there is no SHA-256 line,
// when any fingerprint line is malformed (not exactly two tokens, or a SHA-256 value that is not
// 32 hexadecimal pairs), or when two SHA-256 lines disagree.
std::optional<Fingerprint> sdp_fingerprint_sha256(std::string_view sdp);

// The first well-formed fingerprint line as "algorithm VALUE" (algorithm lower-case, value
// upper-case), whatever the algorithm and the number of pairs.
std::optional<std::string> sdp_fingerprint_text(std::string_view sdp);

}  // namespace ondix::pake
