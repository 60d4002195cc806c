/*
 * Decodes UTF-8 one sequence at a time; the check and the lossy copy both walk the text with
 * utf8_sequence_at, which returns 0 for bytes that form no valid sequence.
 */
#include "core/files/utf8.h"

#include <cstdint>

namespace ondix::files {

// The caller must keep i below s.size(): the first byte is read without a check.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need;
  std::uint32_t cp, min;
  if ((b & 0xE0) == 0xC0) need = 1, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) need = 2, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) need = 3, cp = b & 0x07, min = 0x10000;
  else return 0;
  // The lead byte and its need followers must fit: E2 82 at the end leaves 2 bytes where 3 are
  // needed, so the result is 0.
  if (s.size() - i <= need) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The min test refuses overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogates and values
  // past U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need + 1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_at(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 becomes two replacement characters and then A.
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace ondix::files
