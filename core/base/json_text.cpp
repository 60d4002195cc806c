/*
 * Appends JSON strings and numbers to a caller's buffer and spells doubles for error texts.
 * Strings are copied in unescaped stretches, guided by a table built at compile time. Both float
 * functions take the shortest digits from `std::to_chars` in scientific form, drop the point and
 * place it anew from the exponent. They differ at the extremes: the 32-bit one switches to an
 * exponent, the 64-bit one writes out every zero.
 */
#include "core/base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace ondix::json {
namespace {

// Which bytes need an escape; 0 = copy, otherwise the letter after the backslash or 'u'.
constexpr char escape_of(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return c < 0x20 ? 'u' : 0;
  }
}

// One entry per byte value, so the string loop needs a single lookup per byte instead of the
// switch.
struct EscapeTable {
  char v[256];
  constexpr EscapeTable() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = escape_of(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// `run` marks the first byte not yet copied; each escape flushes the stretch before it and moves
// `run` past the escaped byte. `text` must not point into `out`, whose buffer may move as it
// grows.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise give a
    // negative index.
    const char e = kEscape.v[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (e != 'u') {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // signbit also catches negative zero, which comes out as "-0.0".
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0.0f) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip digits come from to_chars in scientific form: d[.ddd]e±XX.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(r.ptr - sci)));
  char digits[16];
  int n = 0;
  for (const char* p = sci; p != e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exp);
  // The digits read as d.ddd times 10^exp. 1920 has digits 192 and exp 3: one zero is added, then
  // ".0". 1.25 has exp 0 and splits after its first digit. 0.000001 has exp -6 and gets five zeros
  // after "0.".
  if (exp >= -6 && exp <= 12) {
    if (exp >= n - 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exp - n + 1), '0');
      out.append(".0");
    } else if (exp >= 0) {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  // Writing the exponent afresh drops the padding of to_chars: 1.5e-07 becomes 1.5e-7.
  append_i64(out, exp < 0 ? -exp : exp);
}

std::string describe_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s;
  if (std::signbit(v)) s.push_back('-');
  v = std::fabs(v);
  if (v == 0.0) return s + "0.0";
  // Shortest round-trip digits, laid out positionally (never with an exponent).
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(r.ptr - sci)));
  // A growing string holds the result, which can be long: 1e300 becomes a 1, 300 zeros and ".0".
  std::string digits;
  for (const char* p = sci; p != e; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    s += digits;
    s.append(static_cast<std::size_t>(exp - n + 1), '0');
    s += ".0";
  } else if (exp >= 0) {
    s.append(digits, 0, static_cast<std::size_t>(exp + 1));
    s.push_back('.');
    s.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    s += "0.";
    // 0.025 has digits 25 and exp -2, so one zero goes between the point and the digits.
    s.append(static_cast<std::size_t>(-exp - 1), '0');
    s += digits;
  }
  return s;
}

}  // namespace ondix::json
