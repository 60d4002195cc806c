// Standard Base64 (RFC 4648 section 4): alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of
// four, no line breaks. Decoding is canonical: no whitespace or other characters, the padding
// exactly as the encoder writes it, and the unused bits of the last character zero, so every
// byte string has exactly one accepted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace ondix {

// Length of the encoded text of `n` bytes: 4 * ceil(n / 3).
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Appends the encoded text to `out`.
void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out);

struct Base64Error {
  enum class Kind { InvalidCharacter, InvalidLength, InvalidLastCharacter, InvalidPadding };
  Kind kind;
  std::size_t offset = 0;  // of the offending character, for the character kinds
  // A readable text, e.g. "Invalid symbol at offset 2."
  std::string message() const;
};

// Decodes `text` into `out` (cleared first). On failure `out` is unspecified.
std::optional<Base64Error> base64_decode(std::string_view text, std::vector<std::uint8_t>& out);
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace ondix
