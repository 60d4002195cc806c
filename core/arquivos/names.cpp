#include "core/arquivos/names.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/utf8.h"
#include "core/protocol/fs_listing.h"

namespace ondix::arquivos {
namespace {

std::vector<char32_t> decode(std::string_view s) {
  const std::u32string cps = utf8::decode(s);
  return {cps.begin(), cps.end()};
}

std::string encode(std::span<const char32_t> cps) { return utf8::encode({cps.data(), cps.size()}); }

std::size_t utf8_len(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
std::size_t utf16_len(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool removed(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      break;
  }
  // Control characters, the bidirectional marks, embeddings, overrides and isolates, and the
  // invisible ones that hide or split a name: the Arabic letter mark, the zero-width space, the
  // byte-order mark and the line separator.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200B || c == 0x200E ||
         c == 0x200F || c == 0x2028 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

void trim_trailing_dots_spaces(std::vector<char32_t>& v) {
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.pop_back();
}

// Full Unicode upper-casing (ICU), for the device-name test.
std::string upper(std::string_view s) {
  UErrorCode st = U_ZERO_ERROR;
  std::vector<UChar> in(s.size() + 1);
  int32_t in_len = 0;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_len, s.data(),
                static_cast<int32_t>(s.size()), &st);
  if (U_FAILURE(st)) return std::string(s);
  std::vector<UChar> out(static_cast<std::size_t>(in_len) * 3 + 4);
  st = U_ZERO_ERROR;
  const int32_t out_len =
      u_strToUpper(out.data(), static_cast<int32_t>(out.size()), in.data(), in_len, "", &st);
  if (U_FAILURE(st)) return std::string(s);
  std::string res(static_cast<std::size_t>(out_len) * 3 + 4, '\0');
  int32_t res_len = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8(res.data(), static_cast<int32_t>(res.size()), &res_len, out.data(), out_len, &st);
  if (U_FAILURE(st)) return std::string(s);
  res.resize(static_cast<std::size_t>(res_len));
  return res;
}

bool is_device_name(std::string_view upper_stem) {
  static constexpr std::array<std::string_view, 9> kFixed = {
      "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$", "COM0", "LPT0"};
  if (std::find(kFixed.begin(), kFixed.end(), upper_stem) != kFixed.end()) return true;
  for (std::string_view p : {std::string_view("COM"), std::string_view("LPT")}) {
    if (!upper_stem.starts_with(p)) continue;
    const std::string_view rest = upper_stem.substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return true;
  }
  return false;
}

// The position of the extension's dot: the last dot, when it is not the first character.
std::size_t extension_dot(std::span<const char32_t> v) {
  for (std::size_t i = v.size(); i-- > 1;)
    if (v[i] == '.') return i;
  return std::string_view::npos;
}

// True when the name, trimmed of white space at both ends, is empty, "." or "..": what the first
// steps turn into the fallback name.
bool blank_or_relative(const std::vector<char32_t>& v) {
  auto a = std::find_if_not(v.begin(), v.end(), is_white);
  auto b = std::find_if_not(v.rbegin(), std::make_reverse_iterator(a), is_white).base();
  const std::size_t n = static_cast<std::size_t>(b - a);
  return n == 0 || (n == 1 && *a == '.') || (n == 2 && a[0] == '.' && a[1] == '.');
}

// Whether the text before the first dot, without its trailing U+0020 spaces, is a device name.
bool has_device_stem(const std::vector<char32_t>& v) {
  auto dot = std::find(v.begin(), v.end(), U'.');
  std::vector<char32_t> stem(v.begin(), dot);
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  return is_device_name(upper(encode(stem)));
}

// Cuts a name over the unit or byte limit to whole characters within both, keeping an extension
// of at most 20 units. Returns false when the name was within the limits (and is untouched).
bool shorten(std::vector<char32_t>& v) {
  std::size_t units = 0, bytes = 0;
  for (char32_t c : v) units += utf16_len(c), bytes += utf8_len(c);
  if (units <= kMaxNameUnits && bytes <= kMaxNameBytes) return false;
  std::vector<char32_t> ext;
  std::size_t stem_end = v.size();
  const std::size_t dot = extension_dot(v);
  if (dot != std::string_view::npos) {
    std::size_t ext_units = 0;
    for (std::size_t i = dot; i < v.size(); ++i) ext_units += utf16_len(v[i]);
    if (ext_units <= 20) {
      ext.assign(v.begin() + static_cast<std::ptrdiff_t>(dot), v.end());
      stem_end = dot;
    }
  }
  std::size_t unit_budget = kMaxNameUnits, byte_budget = kMaxNameBytes;
  for (char32_t c : ext) unit_budget -= utf16_len(c), byte_budget -= utf8_len(c);
  std::vector<char32_t> out;
  std::size_t u = 0, b = 0;
  for (std::size_t i = 0; i < stem_end; ++i) {
    if (u + utf16_len(v[i]) > unit_budget || b + utf8_len(v[i]) > byte_budget) break;
    u += utf16_len(v[i]);
    b += utf8_len(v[i]);
    out.push_back(v[i]);
  }
  out.insert(out.end(), ext.begin(), ext.end());
  v = std::move(out);
  return true;
}

}  // namespace

std::string sanitize_file_name(std::string_view offered) {
  const std::vector<char32_t> all = decode(offered);
  // 1: the last non-blank piece between separators.
  std::vector<char32_t> piece;
  std::size_t end = all.size();
  for (std::size_t i = all.size() + 1; i-- > 0;) {
    if (i == 0 || all[i - 1] == '/' || all[i - 1] == '\\') {
      std::size_t a = i, b = end;
      while (a < b && is_white(all[a])) ++a;
      while (b > a && is_white(all[b - 1])) --b;
      if (a < b) {
        const std::vector<char32_t> trimmed(all.begin() + a, all.begin() + b);
        // 2
        if (trimmed == std::vector<char32_t>{'.'} || trimmed == std::vector<char32_t>{'.', '.'})
          piece.clear();
        else
          piece.assign(all.begin() + i, all.begin() + end);
        break;
      }
      if (i == 0) break;
      end = i - 1;
    }
  }
  // 3
  std::vector<char32_t> v;
  for (char32_t c : piece)
    if (!removed(c)) v.push_back(c);
  // 4
  std::size_t lead = 0;
  while (lead < v.size() && v[lead] == ' ') ++lead;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lead));
  trim_trailing_dots_spaces(v);
  // Steps 1 and 2 judged the piece before step 3 removed characters: judge what is left the same
  // way, so a piece that was not blank, ".", or ".." only for the characters just removed never
  // becomes an invisible or relative name (and sanitizing the result again changes nothing).
  if (blank_or_relative(v)) return std::string(kFallbackName);
  // 5
  if (has_device_stem(v)) v.insert(v.begin(), U'_');
  // 6, 7
  if (!shorten(v)) return encode(v);
  trim_trailing_dots_spaces(v);
  // The cut can leave a prefix that the earlier steps would have judged differently: only white
  // space or "." / ".." amid white space (the cut fell inside a run of white space that is not
  // U+0020, which 7 keeps), or a device stem once the spaces after it are gone ("CON" followed by
  // a long run of spaces). Judge the cut name again, so sanitizing it again changes nothing. The
  // "_" goes first and survives the second cut; after it the name is stable.
  if (blank_or_relative(v)) return std::string(kFallbackName);
  if (has_device_stem(v)) {
    v.insert(v.begin(), U'_');
    shorten(v);
    trim_trailing_dots_spaces(v);
  }
  return encode(v);
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::string tag = " (" + std::to_string(n) + ")";
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + tag;
  return std::string(name.substr(0, dot)) + tag + std::string(name.substr(dot));
}

bool is_forbidden_received_name(std::string_view sanitized) {
  const std::string lower = protocol::fold_name(sanitized);
  if (lower == "desktop.ini" || lower == "folder.htt" || lower == "autorun.inf") return true;
  const std::size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  static constexpr std::array<std::string_view, 9> kExt = {"lnk",
                                                           "url",
                                                           "scf",
                                                           "website",
                                                           "search-ms",
                                                           "library-ms",
                                                           "settingcontent-ms",
                                                           "searchconnector-ms",
                                                           "desktop"};
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  return std::find(kExt.begin(), kExt.end(), ext) != kExt.end();
}

bool is_dangerous_extension(std::string_view name) {
  static constexpr std::array<std::string_view, 82> kExt = {"exe",         "com",
                                                            "scr",         "pif",
                                                            "msi",         "msp",
                                                            "mst",         "msix",
                                                            "msixbundle",  "appx",
                                                            "appxbundle",  "appinstaller",
                                                            "application", "appref-ms",
                                                            "gadget",      "cpl",
                                                            "dll",         "ocx",
                                                            "sys",         "drv",
                                                            "efi",         "jar",
                                                            "xbap",        "xll",
                                                            "bat",         "cmd",
                                                            "ps1",         "psm1",
                                                            "psd1",        "ps1xml",
                                                            "psc1",        "vb",
                                                            "vbs",         "vbe",
                                                            "js",          "jse",
                                                            "wsf",         "wsh",
                                                            "wsc",         "sct",
                                                            "hta",         "msc",
                                                            "msh",         "msh1",
                                                            "msh2",        "mshxml",
                                                            "inf",         "ins",
                                                            "isp",         "reg",
                                                            "chm",         "py",
                                                            "pyw",         "lnk",
                                                            "url",         "scf",
                                                            "library-ms",  "searchconnector-ms",
                                                            "search-ms",   "settingcontent-ms",
                                                            "website",     "webloc",
                                                            "iso",         "img",
                                                            "vhd",         "vhdx",
                                                            "docm",        "dotm",
                                                            "xlsm",        "xltm",
                                                            "xlam",        "pptm",
                                                            "potm",        "ppam",
                                                            "ppsm",        "sldm",
                                                            "desktop",     "sh",
                                                            "run",         "appimage",
                                                            "deb",         "rpm"};
  const std::string s = sanitize_file_name(name);
  const std::size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == s.size()) return false;
  std::string ext = s.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kExt.begin(), kExt.end(), ext) != kExt.end();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace ondix::arquivos
