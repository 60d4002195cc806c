// Display names: control characters dropped, white space trimmed, at most 64 characters.
#include "core/identity/identity.h"

#include <unistd.h>

#include <climits>

namespace ondix::identity {
namespace {

// Decodes UTF-8 leniently: a byte that starts no valid sequence becomes U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void trim_end(std::u32string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
}

}  // namespace

std::optional<std::string> sanitize_device_name(std::string_view text) {
  std::u32string s;
  for (char32_t c : decode(text))
    if (!is_control(c)) s.push_back(c);
  std::size_t start = 0;
  while (start < s.size() && is_space(s[start])) ++start;
  s.erase(0, start);
  trim_end(s);
  if (s.size() > 64) s.resize(64);
  trim_end(s);
  if (s.empty()) return std::nullopt;
  return encode(s);
}

std::string device_name_or_default(std::string_view text) {
  auto clean = sanitize_device_name(text);
  return clean ? std::move(*clean) : std::string("Computador");
}

std::string device_name_from_host(std::optional<std::string> host) {
  std::string name = host.value_or(std::string());
  constexpr std::string_view kLocal = ".local";
  if (name.size() > 5 && name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  return device_name_or_default(name);
}

std::string default_device_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return device_name_from_host(std::nullopt);
  return device_name_from_host(std::string(buf));
}

}  // namespace ondix::identity
