// Helpers shared by this folder's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::pake::testing {

// The fixed password the tests' hosts store.
inline constexpr std::string_view kPassword = "senha fixa correta";

// Each pair of digits gives one byte, high half first: "1f" is 1 * 16 + 15 = 31. The i + 1 bound
// stops before a lone last digit, so "abc" yields a single byte.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  }
  return out;
}

// The high four bits come first and letters are lower case, so the byte 31 becomes "1f".
template <class Range>
std::string tohex(const Range& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Nothing is copied: the span points at the characters of s, which must outlive it.
inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ondix::pake::testing
