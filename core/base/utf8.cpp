/*
 * One strict reader of a single sequence decides here what counts as UTF-8. The check, the repair
 * and the decoding each walk the text with it, so they agree on where a good sequence ends and
 * which byte is bad. Writing goes the other way, one code point at a time, and checks nothing.
 */
#include "core/base/utf8.h"

#include <cstdint>

namespace ondix::utf8 {

std::size_t sequence_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need;
  std::uint32_t cp, min;
  if ((b & 0xE0) == 0xC0)
    need = 1, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0)
    need = 2, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0)
    need = 3, cp = b & 0x07, min = 0x10000;
  else
    return 0;
  // Keeps the loop below inside the text: E2 82 at the end leaves 2 bytes where more than 2 are
  // needed, so the answer is 0. `i` itself must be below the size.
  if (s.size() - i <= need) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // An overlong form shows only in the value: C0 AF passes the bit tests but gives 0x2F, below its
  // minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need + 1;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_at(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, since the next may start a good sequence.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_at(s, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    // sequence_at() has checked the bytes, so masks are enough: E2 82 AC goes 0x2, 0x82, 0x20AC.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append(out, c);
  return out;
}

}  // namespace ondix::utf8
