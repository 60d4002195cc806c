/*
 * Extracts certificate fingerprints from SDP text by cutting it into lines, trimming each,
 * matching the attribute prefix and splitting the rest into tokens. One entry point is strict and
 * yields 32 binary bytes, refusing the whole SDP on a bad or conflicting line; the other is
 * lenient and yields normalized text from the first usable line. The helpers pass views into the
 * caller's text, so that text must outlive the call, while both results own their data.
 */
#include "core/pake/sdp_fingerprint.h"

#include <vector>

namespace ondix::pake {

namespace {

constexpr std::string_view kPrefix = "a=fingerprint:";

// Length of the Unicode white-space character (UTF-8) at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) {
    // Reading past the end gives 0, which matches no continuation byte below, so a sequence cut
    // off at the end of the text is not taken for white space.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    const unsigned d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    // The match must span exactly up to end. For a trailing C2 A0, length 1 looks at A0 and finds
    // nothing, then length 2 looks at C2 and returns 2.
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  // Stopping at b keeps an all-space input from being trimmed past its start; it yields an empty
  // view.
  while (e > b) {
    const std::size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Runs of white space count as one separator and leading or trailing ones add no token, so the
// token count alone tells whether a line has the expected shape.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && space_at(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Text that ends in LF yields no extra empty line: "a\n" gives one line, because start then
  // equals the size.
  while (start < sdp.size()) {
    const std::size_t lf = sdp.find('\n', start);
    std::string_view line =
        sdp.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only ASCII letters change, whatever the locale; other bytes pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Gives what follows the prefix, or none for an unrelated line. Trimming comes first, so indented
// lines match, but the prefix itself is case-sensitive. The rest may be empty, which callers
// notice by counting tokens.
std::optional<std::string_view> fingerprint_rest(std::string_view raw) {
  const std::string_view line = trim(raw);
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  return line.substr(kPrefix.size());
}

// Splits at ':' into exactly-two-hex-character parts; none when any part is not that.
std::optional<std::vector<std::uint8_t>> parse_pairs(std::string_view value) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    const std::string_view part = value.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Also refuses an empty value and a trailing colon, since both leave a part of length 0.
    if (part.size() != 2) return std::nullopt;
    const int hi = hex_value(part[0]);
    const int lo = hex_value(part[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "AB" becomes 10 * 16 + 11 = 171.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

std::optional<Fingerprint> sdp_fingerprint_sha256(std::string_view sdp) {
  std::optional<Fingerprint> found;
  for (const std::string_view raw : lines(sdp)) {
    const auto rest = fingerprint_rest(raw);
    if (!rest) continue;
    const auto tokens = split_spaces(*rest);
    // Checked before the algorithm is known, so a malformed line of another algorithm also rejects
    // the whole SDP.
    if (tokens.size() != 2) return std::nullopt;
    const std::string_view algo = tokens[0];
    // Guards the seven-character comparison below against reading past the token. Lines of other
    // algorithms are skipped without parsing their value.
    if (algo.size() != 7) continue;
    bool is_sha256 = true;
    for (std::size_t i = 0; i < 7; ++i) {
      if (ascii_lower(algo[i]) != "sha-256"[i]) is_sha256 = false;
    }
    if (!is_sha256) continue;
    const auto pairs = parse_pairs(tokens[1]);
    if (!pairs || pairs->size() != 32) return std::nullopt;
    Fingerprint fp{};
    std::copy(pairs->begin(), pairs->end(), fp.begin());
    // Repeating the same fingerprint, for example once per media section, is fine; a different one
    // leaves no single answer. The loop runs on after a match so that later lines are checked too.
    if (found && *found != fp) return std::nullopt;
    found = fp;
  }
  return found;
}

std::optional<std::string> sdp_fingerprint_text(std::string_view sdp) {
  for (const std::string_view raw : lines(sdp)) {
    const auto rest = fingerprint_rest(raw);
    if (!rest) continue;
    const auto tokens = split_spaces(*rest);
    // Extra tokens are tolerated and ignored here, and an unusable line is passed over instead of
    // ending the search.
    if (tokens.size() < 2) continue;
    if (!parse_pairs(tokens[1])) continue;
    std::string text;
    for (char c : tokens[0]) text.push_back(ascii_lower(c));
    text.push_back(' ');
    for (char c : tokens[1]) text.push_back(ascii_upper(c));
    return text;
  }
  return std::nullopt;
}

}  // namespace ondix::pake
