/*
 * Reads JSON text into a flat tree: nodes lie in one vector, each parent before its children, and
 * decoded strings share one pool. read_tagged walks the outermost object or array itself to pick
 * out the tag, and leaves the values inside to Parser, whose value() and container() call each
 * other. The first error ends the read and takes its position from the current offset, so failing
 * steps move past the offending character first. The end offset that read_tagged returns is what
 * check_trailing needs to look for leftover text.
 */
#include "core/protocol/json_parser.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "core/protocol/json_text.h"

namespace ondix::protocol::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which hex4 reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; string() sorts those out beforehand.
// For 0xE9 the second branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Past the end this gives -1, which no range below accepts, so a sequence cut off by the end of
  // the text counts as invalid without a length check.
  const auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  const auto cont = [](int b) { return b >= 0x80 && b <= 0xBF; };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only encode ASCII in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int b1 = at(1);
    // After 0xE0 a lower second byte would encode a value below 0x800, which has a shorter form.
    const int lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const int hi = b0 == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
    return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int b1 = at(1);
    // The lower bound again keeps out overlong forms, here values below 0x10000; the upper bound
    // after 0xF4 stops at U+10FFFF.
    const int lo = b0 == 0xF0 ? 0x90 : 0x80;
    const int hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
  }
  return 0;
}

// A recursive-descent reader over borrowed text that appends to a borrowed tree, so both must
// outlive it. Its bool methods return false only after setting error, and callers then return at
// once without touching the tree further.
class Parser {
 public:
  Parser(std::string_view s, Tree& t) : s_(s), t_(t) {}

  // Offset of the next unread byte. It is public, like done_, because read_tagged steps through
  // the outer level itself.
  std::size_t pos = 0;
  std::optional<DecodeError> error;

  // Returns false so that a caller can report and leave in one statement. With pos just past the
  // bad character, the column is that character's number counted from 1.
  bool fail(std::string message) {
    error = DecodeError{std::move(message), position_at(s_, pos)};
    return false;
  }
  void skip_ws() {
    while (pos < s_.size() && is_ws(s_[pos])) ++pos;
  }
  bool eof() const { return pos >= s_.size(); }
  // Needs a preceding eof() check, since it reads the text without one.
  char peek() const { return s_[pos]; }

  // Hands back an index, not a reference: adding later nodes can move the whole vector.
  std::uint32_t new_node(std::uint32_t key_off, std::uint32_t key_len) {
    const auto idx = static_cast<std::uint32_t>(t_.nodes.size());
    Node& n = t_.nodes.emplace_back();
    n.key_off = key_off;
    n.key_len = key_len;
    return idx;
  }
  // Sets end to one past the last descendant, so a reader can jump to the next sibling. In [1,[2]]
  // the nodes are 0 for the outer array, 1 for the number, 2 for the inner array and 3 for its
  // element; node 1 ends at 2 and node 2 at 4.
  void close(std::uint32_t idx) { t_.nodes[idx].end = static_cast<std::uint32_t>(t_.nodes.size()); }

  // Reads one value as a new node. `level` is the nesting level of the container holding it.
  bool value(int level, std::uint32_t key_off = 0, std::uint32_t key_len = 0) {
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    // Added before the value is read, which puts a container ahead of its children.
    const std::uint32_t idx = new_node(key_off, key_len);
    switch (peek()) {
      case '{':
        if (!container(idx, level + 1, '}')) return false;
        break;
      case '[':
        if (!container(idx, level + 1, ']')) return false;
        break;
      case '"': {
        t_.nodes[idx].type = Type::String;
        std::uint32_t off = 0, len = 0;
        if (!string(off, len)) return false;
        t_.nodes[idx].str_off = off;
        t_.nodes[idx].str_len = len;
        break;
      }
      case 't':
        if (!literal("true")) return false;
        t_.nodes[idx].type = Type::Bool;
        t_.nodes[idx].b = true;
        break;
      case 'f':
        if (!literal("false")) return false;
        t_.nodes[idx].type = Type::Bool;
        break;
      case 'n':
        // Nothing is stored for null, so the node keeps the type it was created with.
        if (!literal("null")) return false;
        break;
      default:
        if (peek() == '-' || is_digit(peek())) {
          if (!number(idx)) return false;
          break;
        }
        ++pos;
        return fail("expected value");
    }
    // Has to follow the reading of the children, as the end is taken from the node count at this
    // moment.
    close(idx);
    return true;
  }

  // An array or object at `pos`; `level` is its own nesting level.
  bool container(std::uint32_t idx, int level, char closer) {
    const bool is_object = closer == '}';
    ++pos;
    // Bounds the recursion between value() and container(), and with it the stack that deeply
    // nested input can use.
    if (level > kMaxDepth) return fail("recursion limit exceeded");
    t_.nodes[idx].type = is_object ? Type::Object : Type::Array;
    std::uint32_t count = 0;
    skip_ws();
    if (!eof() && peek() == closer) {
      ++pos;
      return true;
    }
    for (;;) {
      if (is_object) {
        std::uint32_t koff = 0, klen = 0;
        if (!key(koff, klen)) return false;
        if (!value(level, koff, klen)) return false;
      } else {
        if (!value(level)) return false;
      }
      ++count;
      // Written through the index in each round, because reading the element may have moved the
      // nodes.
      t_.nodes[idx].count = count;
      if (!separator(closer)) return false;
      if (done_) {
        // Cleared for the enclosing container. In [[1],2] the inner bracket sets the flag; left
        // set, it would end the outer array at the comma.
        done_ = false;
        return true;
      }
    }
  }

  // After an element: "," (not followed by the closer) or the closer.
  bool separator(char closer) {
    skip_ws();
    if (eof()) return fail(closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    const char c = s_[pos++];
    if (c == ',') {
      // Looks past the comma so that a closer there is reported as a trailing comma. If the text
      // ends instead, the next key() or value() reports it.
      skip_ws();
      if (!eof() && peek() == closer) {
        ++pos;
        return fail("trailing comma");
      }
      return true;
    }
    if (c == closer) {
      done_ = true;
      return true;
    }
    return fail(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  }

  // An object key and its colon.
  bool key(std::uint32_t& off, std::uint32_t& len) {
    skip_ws();
    if (eof()) return fail("EOF while parsing an object");
    if (peek() != '"') {
      ++pos;
      return fail("key must be a string");
    }
    // The key is stored decoded, so one spelled with escapes still matches its plain name.
    if (!string(off, len)) return false;
    skip_ws();
    if (eof()) return fail("EOF while parsing an object");
    if (s_[pos++] != ':') return fail("expected `:`");
    return true;
  }

  // Checks only the word itself. In [truex] the word is accepted and separator() then rejects the
  // x.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (eof()) return fail("EOF while parsing a value");
      if (s_[pos++] != c) return fail("expected ident");
    }
    return true;
  }

  // Each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9.
  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("EOF while parsing a string");
      const int h = hex_value(s_[pos++]);
      if (h < 0) return fail("invalid escape");
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // A string at `pos` (the opening quote), decoded into the pool.
  bool string(std::uint32_t& off, std::uint32_t& len) {
    ++pos;
    std::string& out = t_.pool;
    // Positions in the pool are kept as offsets, which stay valid when the pool grows and moves.
    off = static_cast<std::uint32_t>(out.size());
    for (;;) {
      // Plain ASCII is gathered into a run and copied in one piece; the loop stops at whatever
      // needs a closer look.
      const std::size_t run = pos;
      while (pos < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos;
      }
      out.append(s_.data() + run, pos - run);
      if (eof()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        ++pos;
        len = static_cast<std::uint32_t>(out.size() - off);
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(s_, pos);
        if (n == 0) {
          ++pos;
          return fail("invalid unicode code point");
        }
        // The checked bytes are already UTF-8 and are copied without decoding.
        out.append(s_.data() + pos, n);
        pos += n;
        continue;
      }
      if (c < 0x20) {
        ++pos;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // Escape.
      ++pos;
      if (eof()) return fail("EOF while parsing a string");
      const char e = s_[pos++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate cannot come first; it is valid only right after a high one, which the
          // next branch reads as a pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos + 1 >= s_.size() || s_[pos] != '\\' || s_[pos + 1] != 'u') {
              return fail("lone leading surrogate in hex escape");
            }
            pos += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  bool number(std::uint32_t idx) {
    // This reference stays valid because number() adds no nodes.
    Node& n = t_.nodes[idx];
    const std::size_t start = pos;
    const bool neg = peek() == '-';
    if (neg) ++pos;
    if (eof() || !is_digit(peek())) {
      if (!eof()) ++pos;
      return fail("invalid number");
    }
    const std::size_t int_start = pos;
    // A leading zero must stand alone, so 01 fails at its second digit.
    if (peek() == '0') {
      ++pos;
      if (!eof() && is_digit(peek())) {
        ++pos;
        return fail("invalid number");
      }
    } else {
      while (!eof() && is_digit(peek())) ++pos;
    }
    const std::size_t int_end = pos;
    bool is_float = false;
    if (!eof() && peek() == '.') {
      ++pos;
      if (eof() || !is_digit(peek())) {
        if (!eof()) ++pos;
        return fail("invalid number");
      }
      while (!eof() && is_digit(peek())) ++pos;
      is_float = true;
    }
    long exponent = 0;
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos;
      bool exp_neg = false;
      if (!eof() && (peek() == '+' || peek() == '-')) exp_neg = s_[pos++] == '-';
      if (eof() || !is_digit(peek())) {
        if (!eof()) ++pos;
        return fail("invalid number");
      }
      while (!eof() && is_digit(peek())) {
        // From this limit on, further digits are consumed but no longer counted. The exponent
        // matters only when the conversion to double goes out of range.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[pos] - '0');
        ++pos;
      }
      if (exp_neg) exponent = -exponent;
      is_float = true;
    }
    if (!is_float) {
      std::uint64_t mag = 0;
      // Takes the digits without their sign. 18446744073709551615 still fits; one more goes out of
      // range and falls through to floating point.
      const auto r = std::from_chars(s_.data() + int_start, s_.data() + int_end, mag);
      if (r.ec == std::errc{}) {
        if (!neg) {
          n.type = Type::U64;
          n.num.u = mag;
          return true;
        }
        // 2^63 is the magnitude of the smallest 64-bit integer. It has no positive signed
        // counterpart, so negating it would overflow and the limit is stored directly.
        constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
        if (mag != 0 && mag <= kMinMag) {
          n.type = Type::I64;
          n.num.i = mag == kMinMag ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(mag);
          return true;
        }
      }
      // "-0" and integers beyond the 64-bit ranges are floating point.
    }
    n.type = Type::F64;
    double d = 0;
    // Starts at the sign, which is how "-0" becomes a negative zero.
    const auto r = std::from_chars(s_.data() + start, s_.data() + pos, d);
    if (r.ec == std::errc{} && std::isfinite(d)) {
      n.num.f = d;
      return true;
    }
    // Out of range: overflow when the value is at least 1, else it underflows to zero.
    long magnitude = exponent;
    // Estimates the power of ten to tell the two failures apart. 123e400 gives 3 + 400 = 403 and
    // is refused; 0.001e-400 gives -400 - 2 = -402 and becomes zero.
    const std::string_view int_digits = s_.substr(int_start, int_end - int_start);
    if (int_digits != "0") {
      magnitude += static_cast<long>(int_digits.size());
    } else {
      std::size_t k = int_end + 1;  // after '.'
      long zeros = 0;
      while (k < s_.size() && s_[k] == '0') {
        ++zeros;
        ++k;
      }
      magnitude -= zeros;
    }
    if (magnitude > 0) return fail("number out of range");
    n.num.f = neg ? -0.0 : 0.0;
    return true;
  }

  // Second result of separator(): set when it met the closer, not a comma. container() clears it
  // after use.
  bool done_ = false;

 private:
  std::string_view s_;
  Tree& t_;
};

}  // namespace

// Columns count bytes, not characters. For "a\nbc" and offset 3 the line number rises once, the
// line starts at 2 and the column is 1. The scan runs from the beginning each time, which is done
// only for errors.
TextPosition position_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

// Accepts {"type":"key",...} with the tag at any place, or ["key",...] with the tag first. The tag
// ends up as an index into tags and leaves no node behind, so the root's children are the fields
// alone.
std::variant<OuterValue, DecodeError> read_tagged(std::string_view text, Tree& tree,
                                                  std::span<const std::string_view> tags,
                                                  std::string_view tag_key,
                                                  std::string_view enum_name) {
  tree.clear();
  Parser p(text, tree);
  const auto error_here = [&](std::string message) {
    return DecodeError{std::move(message), position_at(text, p.pos)};
  };
  // Judges the tag node just read at `idx`, then drops it from the tree.
  const auto judge = [&](std::uint32_t idx, std::size_t& tag) -> std::optional<DecodeError> {
    const Node& n = tree.at(idx);
    if (n.type != Type::String) {
      return error_here("invalid type: " + describe(tree, idx) + ", expected variant identifier");
    }
    const std::string_view s = tree.str(n);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == s) {
        tag = i;
        // Cuts off the tag node, which works because a string is a single node and was the last
        // one added. The references n and s are not used after this.
        tree.nodes.resize(idx);
        return std::nullopt;
      }
    }
    return error_here("unknown variant `" + std::string(s) + "`, expected " + expected_names(tags));
  };

  p.skip_ws();
  if (p.eof()) return error_here("EOF while parsing a value");
  OuterValue out;
  const char c = p.peek();
  if (c != '{' && c != '[') {
    // The whole value is read before its type is refused, so a syntax error inside it is reported
    // first.
    if (!p.value(0)) return *p.error;
    return error_here("invalid type: " + describe(tree, 0) + ", expected " + std::string(enum_name));
  }
  const bool is_object = c == '{';
  out.array_form = !is_object;
  const std::uint32_t root = p.new_node(0, 0);
  tree.nodes[root].type = is_object ? Type::Object : Type::Array;
  ++p.pos;
  p.skip_ws();
  bool have_tag = false;
  std::uint32_t count = 0;
  const char closer = is_object ? '}' : ']';
  if (!p.eof() && p.peek() == closer) {
    ++p.pos;
  } else {
    for (;;) {
      if (is_object) {
        std::uint32_t koff = 0, klen = 0;
        if (!p.key(koff, klen)) return *p.error;
        if (std::string_view(tree.pool.data() + koff, klen) == tag_key) {
          // Found at the key, before the second tag's value is read.
          if (have_tag) return error_here("duplicate field `" + std::string(tag_key) + "`");
          const auto idx = static_cast<std::uint32_t>(tree.nodes.size());
          if (!p.value(1)) return *p.error;
          if (auto e = judge(idx, out.tag)) return *e;
          have_tag = true;
        } else {
          if (!p.value(1, koff, klen)) return *p.error;
          // The tag is not counted: {"type":"key","code":4,"down":true} gives 2.
          ++count;
        }
      } else if (!have_tag) {
        const auto idx = static_cast<std::uint32_t>(tree.nodes.size());
        if (!p.value(1)) return *p.error;
        if (auto e = judge(idx, out.tag)) return *e;
        have_tag = true;
      } else {
        if (!p.value(1)) return *p.error;
        ++count;
      }
      if (!p.separator(closer)) return *p.error;
      // The flag can stay set, as the parser is not used for another container.
      if (p.done_) break;
    }
  }
  tree.nodes[root].count = count;
  p.close(root);
  // In array form only an empty array gets here, since any first element is judged as the tag.
  if (!have_tag) return error_here("missing field `" + std::string(tag_key) + "`");
  out.end = p.pos;
  return out;
}

std::optional<DecodeError> check_trailing(std::string_view text, std::size_t end) {
  while (end < text.size() && is_ws(text[end])) ++end;
  if (end == text.size()) return std::nullopt;
  // The added 1 makes the column point at the leftover character: after ["key"] and a space, an x
  // at offset 8 is reported in column 9.
  return DecodeError{"trailing characters", position_at(text, end + 1)};
}

// Two names give "`a` or `b`"; three give "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  std::string s;
  if (names.size() > 2) s.append("one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s.append(names.size() == 2 ? " or " : ", ");
    s.push_back('`');
    s.append(names[i]);
    s.push_back('`');
  }
  return s;
}

// Names the value found, for "invalid type" messages. Scalars are shown with their content,
// containers by kind only.
std::string describe(const Tree& t, std::uint32_t node) {
  const Node& n = t.at(node);
  switch (n.type) {
    case Type::Null: return "null";
    case Type::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Type::U64: return "integer `" + std::to_string(n.num.u) + "`";
    case Type::I64: return "integer `" + std::to_string(n.num.i) + "`";
    case Type::F64: return "floating point `" + describe_f64(n.num.f) + "`";
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    case Type::String: break;
  }
  std::string s = "string \"";
  for (const char ch : t.str(n)) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case 0: s += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          s += "\\u{";
          if (c >= 0x10) s += kHex[c >> 4];
          s += kHex[c & 15];
          s += '}';
        } else {
          s += ch;
        }
    }
  }
  s += '"';
  return s;
}

}  // namespace ondix::protocol::json
