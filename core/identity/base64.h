// Standard padded Base64 (RFC 4648 alphabet with "+" and "/") for keys, signatures and nonces.
// Decoding is strict: canonical "=" padding, no white space, unused trailing bits zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::identity {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ondix::identity
