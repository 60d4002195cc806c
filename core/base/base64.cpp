/*
 * Converts between bytes and Base64 text in groups of three bytes and four symbols, through one
 * alphabet table and its inverse. The other encoders all end in base64_encode_append, and the
 * decoder returning a Result wraps the one that fills a vector. Decoding checks symbols, then
 * padding order, then length, and only then writes output, so its later steps can index the tables
 * without further checks.
 */
#include "core/base/base64.h"

#include <array>
#include <string>

namespace ondix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: 'A' maps to 0, '/' to 63, and other bytes, '=' included,
// to -1. The entries must stay signed for the `< 0` tests in the decoder.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kReverse = make_reverse();

}  // namespace

// Existing text in `out` is kept. `bytes` must not point into `out`, because the resize may move
// its storage. The resize reserves the exact length, so the writes through `p` need no bounds
// checks.
void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64_encoded_size(bytes.size()));
  char* p = out.data() + start;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // One byte left gives 8 bits, padded with zeros to 12 for two symbols: 'a' (0x61) splits into 24
  // and 16, written "YQ==". Two bytes give 16 bits, padded to 18 for three symbols.
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto e = base64_decode(text, out)) return err(*e);
  return out;
}

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return "Invalid symbol at offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength:
      return "Invalid input length.";
    case Kind::InvalidLastCharacter:
      return "Invalid last symbol at offset " + std::to_string(offset) + ".";
    case Kind::InvalidPadding:
      return "Invalid padding.";
  }
  return "Invalid Base64.";
}

std::optional<Base64Error> base64_decode(std::string_view text, std::vector<std::uint8_t>& out) {
  using K = Base64Error::Kind;
  out.clear();
  const std::size_t n = text.size();
  // Characters are judged first, so that a stray symbol is reported by its offset even when the
  // length is wrong too.
  std::size_t data_end = n;  // index of the first '='
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      data_end = i;
      break;
    }
    if (kReverse[c] < 0) return Base64Error{K::InvalidCharacter, i};
  }
  const std::size_t pad = n - data_end;
  // After the first '=' only '=' may follow. A valid symbol there is a padding error ("YW=j" fails
  // at offset 3), while a foreign one is still reported as an invalid character.
  for (std::size_t i = data_end; i < n; ++i) {
    if (text[i] != '=') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (kReverse[c] < 0) return Base64Error{K::InvalidCharacter, i};
      return Base64Error{K::InvalidPadding, i};
    }
  }
  // Tested before the padding count, so "YQ===" is a length error while "Y===", whose length fits,
  // is a padding error.
  if (n % 4 != 0) return Base64Error{K::InvalidLength, 0};
  if (pad > 2) return Base64Error{K::InvalidPadding, data_end};
  const std::size_t full = data_end / 4;
  // Sized for the complete groups only, matching the loop below. The one or two bytes of a padded
  // group are appended afterwards with push_back, when `w` is no longer used.
  out.resize(full * 3);
  std::uint8_t* w = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= data_end; i += 4) {
    const std::uint32_t v =
        (std::uint32_t(kReverse[in[i]]) << 18) | (std::uint32_t(kReverse[in[i + 1]]) << 12) |
        (std::uint32_t(kReverse[in[i + 2]]) << 6) | std::uint32_t(kReverse[in[i + 3]]);
    *w++ = static_cast<std::uint8_t>(v >> 16);
    *w++ = static_cast<std::uint8_t>(v >> 8);
    *w++ = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = data_end - i;  // 0, 2 or 3 (1 would need 3 pads, refused above)
  if (rest == 2) {
    const auto a = std::uint32_t(kReverse[static_cast<unsigned char>(text[i])]);
    const auto b = std::uint32_t(kReverse[static_cast<unsigned char>(text[i + 1])]);
    // Two symbols carry 12 bits for one byte, so the low four must be zero. "YQ==" has 16 as its
    // second value and passes; "YR==" has 17 and is refused at offset 1.
    if ((b & 0x0F) != 0) return Base64Error{K::InvalidLastCharacter, i + 1};
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
  } else if (rest == 3) {
    const auto a = std::uint32_t(kReverse[static_cast<unsigned char>(text[i])]);
    const auto b = std::uint32_t(kReverse[static_cast<unsigned char>(text[i + 1])]);
    const auto c = std::uint32_t(kReverse[static_cast<unsigned char>(text[i + 2])]);
    // Three symbols carry 18 bits for two bytes, so the low two must be zero. "YWI=" ends in 8,
    // passes and yields 0x61 0x62.
    if ((c & 0x03) != 0) return Base64Error{K::InvalidLastCharacter, i + 2};
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  } else if (rest != 0) {
    return Base64Error{K::InvalidPadding, data_end};
  }
  return std::nullopt;
}

}  // namespace ondix
