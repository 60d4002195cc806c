// Display names: control characters dropped, white space trimmed, at most 64 characters.
#include "core/identity/identity.h"

#include <unistd.h>

#include <climits>

#include "core/base/utf8.h"

namespace ondix::identity {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void trim_end(std::u32string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
}

}  // namespace

std::optional<std::string> sanitize_device_name(std::string_view text) {
  std::u32string s;
  for (char32_t c : utf8::decode(text))
    if (!is_control(c)) s.push_back(c);
  std::size_t start = 0;
  while (start < s.size() && is_space(s[start])) ++start;
  s.erase(0, start);
  trim_end(s);
  if (s.size() > 64) s.resize(64);
  trim_end(s);
  if (s.empty()) return std::nullopt;
  return utf8::encode(s);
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
