/*
 * Reads JSON text into a flat Tree: nodes in one array in reading order, with decoded keys and
 * strings as spans of one shared pool. A Reader walks the text once by its offset pos; values()
 * takes containers apart with an explicit stack instead of recursion, and scalar(), string() and
 * number() fill in the leaves. The first fault stops the read: it is stored with the offset
 * reached, and false travels up to the functions that hand it out. SecretTree adds wiping of what
 * it held, and read_tagged() also picks out a container's tag.
 */
#include "core/base/json.h"

#include "core/base/secret.h"
#include "core/base/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace ondix::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keys of one object, for the duplicate check of objects with many entries: spans of the pool,
// hashed by their bytes (the pool may move while the object is read).
struct Reader::KeySpan {
  std::uint32_t off, len;
};
// Points to the string object, not to its characters, so hashes stay right when the pool
// reallocates.
struct Reader::KeyHash {
  const std::string* pool;
  std::size_t operator()(KeySpan k) const {
    return std::hash<std::string_view>()(std::string_view(pool->data() + k.off, k.len));
  }
};
// Compares decoded bytes, so a key written with an escape equals the same key written plainly.
struct Reader::KeyEq {
  const std::string* pool;
  bool operator()(KeySpan a, KeySpan b) const {
    return std::string_view(pool->data() + a.off, a.len) ==
           std::string_view(pool->data() + b.off, b.len);
  }
};
// Indexed by nesting level; a level that has not needed a set yet holds null.
struct Reader::KeySets {
  std::vector<std::unique_ptr<std::unordered_set<KeySpan, KeyHash, KeyEq>>> by_level;
};

// Stands here because delete needs the complete KeySets.
void Reader::drop(KeySets* k) { delete k; }

namespace {

// Up to this many entries an object's keys are compared one by one.
constexpr std::uint32_t kLinearKeys = 16;

}  // namespace

// Columns count bytes, not characters. In "ab\ncd" offset 4 has passed one newline, so line_start
// is 3 and the column is 1: an offset just past a character gives that character's column counted
// from one.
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

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::U64:
    case Type::I64:
    case Type::F64:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "?";
}

std::string_view fault_name(Fault f) {
  switch (f) {
    case Fault::EofInValue:
      return "end of text in a value";
    case Fault::EofInObject:
      return "end of text in an object";
    case Fault::EofInArray:
      return "end of text in an array";
    case Fault::EofInString:
      return "end of text in a string";
    case Fault::ExpectedValue:
      return "expected a value";
    case Fault::ExpectedCommaOrBrace:
      return "expected `,` or `}`";
    case Fault::ExpectedCommaOrBracket:
      return "expected `,` or `]`";
    case Fault::TrailingComma:
      return "trailing comma";
    case Fault::KeyNotString:
      return "key must be a string";
    case Fault::ExpectedColon:
      return "expected `:`";
    case Fault::ExpectedLiteral:
      return "expected true, false or null";
    case Fault::InvalidEscape:
      return "invalid escape";
    case Fault::LoneTrailingSurrogate:
      return "lone trailing surrogate";
    case Fault::LoneLeadingSurrogate:
      return "lone leading surrogate";
    case Fault::InvalidUtf8:
      return "invalid UTF-8";
    case Fault::ControlCharacter:
      return "control character in a string";
    case Fault::InvalidNumber:
      return "invalid number";
    case Fault::NumberOutOfRange:
      return "number out of range";
    case Fault::TooDeep:
      return "nesting too deep";
    case Fault::DuplicateKey:
      return "duplicate key";
    case Fault::TooLarge:
      return "text too large";
    case Fault::TrailingCharacters:
      return "trailing characters";
  }
  return "invalid JSON";
}

// The error stores only an offset, so source must be the same text that was read.
std::string ReadError::text(std::string_view source) const {
  const TextPosition p = position(source);
  std::string named(fault_name(fault));
  if (fault == Fault::DuplicateKey) named += " `" + key + "`";
  return named + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Reader::Reader(std::string_view text, Tree& tree, const Limits& limits)
    : text_(text), tree_(tree), limits_(limits) {}

// Records pos as it stands, so callers step past the offending byte first; the false result lets
// them return the call directly.
bool Reader::fail(Fault f) {
  error = ReadError{f, pos, {}};
  return false;
}

// Tells whether the key just decoded is new among the object's count earlier entries; it has no
// node yet, so the walk cannot meet the key itself. Small objects are compared entry by entry,
// larger ones go through a set.
bool Reader::unique_key(std::uint32_t object, int level, std::uint32_t count, std::uint32_t off,
                        std::uint32_t len) {
  const auto duplicate = [&] {
    // Reports key_end_ because pos has already moved past the colon.
    error = ReadError{Fault::DuplicateKey, key_end_, std::string(tree_.pool, off, len)};
    return false;
  };
  if (count < kLinearKeys) {
    const std::string_view k(tree_.pool.data() + off, len);
    std::uint32_t c = Tree::first_child(object);
    for (std::uint32_t e = 0; e < count; ++e, c = tree_.next(c)) {
      if (tree_.key(tree_.nodes[c]) == k) return duplicate();
    }
    return true;
  }
  // One set per nesting level, refilled when an object at that level outgrows the comparison.
  if (!key_sets_) key_sets_.reset(new KeySets);
  auto& sets = key_sets_->by_level;
  if (sets.size() <= static_cast<std::size_t>(level)) sets.resize(level + 1);
  auto& keys = sets[level];
  if (!keys) {
    keys = std::make_unique<std::unordered_set<KeySpan, KeyHash, KeyEq>>(64, KeyHash{&tree_.pool},
                                                                         KeyEq{&tree_.pool});
  }
  // An object's count rises by one per entry, so it is 16 just once: the set then drops the keys
  // of an earlier object at this level and takes in the first 16. Later keys each cost one
  // insertion.
  if (count == kLinearKeys) {
    keys->clear();
    std::uint32_t c = Tree::first_child(object);
    for (std::uint32_t e = 0; e < count; ++e, c = tree_.next(c)) {
      keys->insert(KeySpan{tree_.nodes[c].key_off, tree_.nodes[c].key_len});
    }
  }
  if (!keys->insert(KeySpan{off, len}).second) return duplicate();
  return true;
}

// Cuts open_ back to its earlier size even after a failure, so containers that were waiting before
// the call stay untouched.
bool Reader::value(int level, std::uint32_t key_off, std::uint32_t key_len) {
  const std::size_t base = open_.size();
  const bool ok = values(level, key_off, key_len, base);
  open_.resize(base);
  return ok;
}

// The containers not yet closed wait on `open_` (above `base`); each turn reads one value, then
// closes what it completes or moves on to the next element.
bool Reader::values(int level, std::uint32_t key_off, std::uint32_t key_len, std::size_t base) {
  // For [1,[2]] the nodes are 0 the outer array, 1 the number 1, 2 the inner array and 3 the
  // number 2; the inner loop then closes node 2 and node 0 in one go.
  for (;;) {
    skip_ws();
    if (eof()) return fail(Fault::EofInValue);
    // Made before the value's kind is known, so a container comes ahead of its contents in the
    // array.
    const std::uint32_t idx = new_node(key_off, key_len);
    const char c = peek();
    if (c == '{' || c == '[') {
      const bool is_object = c == '{';
      ++pos;
      // Checked before looking for the closer, so empty containers count too: with max_depth 1, []
      // passes and [[]] fails.
      if (level + 1 > limits_.max_depth) return fail(Fault::TooDeep);
      tree_.nodes[idx].type = is_object ? Type::Object : Type::Array;
      skip_ws();
      // End of text is let through here; an object then fails in key(), an array at the top of the
      // next turn.
      if (eof() || peek() != (is_object ? '}' : ']')) {
        open_.push_back(Open{idx, 0, level + 1, is_object});
        level += 1;
        if (!next_key(open_.back(), key_off, key_len)) return false;
        continue;
      }
      ++pos;
    } else if (!scalar(idx)) {
      return false;
    }
    close(idx);
    for (;;) {
      if (open_.size() == base) return true;
      Open& o = open_.back();
      tree_.nodes[o.node].count = ++o.count;
      bool closed = false;
      if (!separator(o.object ? '}' : ']', closed)) return false;
      if (!closed) {
        // The value just finished may have been nested deeper, so the level goes back to that of
        // the container being continued.
        level = o.level;
        if (!next_key(o, key_off, key_len)) return false;
        break;
      }
      // o refers into open_, so it must be used before the pop. The closed container is itself a
      // finished element of the one below, hence another turn of this loop.
      close(o.node);
      open_.pop_back();
    }
  }
}

// Resets the span first, so array elements carry an empty key. In an object the duplicate check
// runs before the value is read.
bool Reader::next_key(const Open& o, std::uint32_t& off, std::uint32_t& len) {
  off = len = 0;
  if (!o.object) return true;
  if (!key(off, len)) return false;
  return limits_.keep_duplicate_keys || unique_key(o.node, o.level, o.count, off, len);
}

// Relies on how new_node leaves a node: for null nothing is written, and for false only the type.
bool Reader::scalar(std::uint32_t idx) {
  switch (peek()) {
    case '"': {
      std::uint32_t off = 0, len = 0;
      if (!string(off, len)) return false;
      Node& n = tree_.nodes[idx];
      n.type = Type::String;
      n.str_off = off;
      n.str_len = len;
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      tree_.nodes[idx].type = Type::Bool;
      tree_.nodes[idx].b = true;
      return true;
    case 'f':
      if (!literal("false")) return false;
      tree_.nodes[idx].type = Type::Bool;
      return true;
    case 'n':
      return literal("null");
    default:
      if (peek() == '-' || is_digit(peek())) return number(idx);
      ++pos;
      return fail(Fault::ExpectedValue);
  }
}

bool Reader::key(std::uint32_t& off, std::uint32_t& len) {
  skip_ws();
  if (eof()) return fail(Fault::EofInObject);
  if (peek() != '"') {
    ++pos;
    return fail(Fault::KeyNotString);
  }
  if (!string(off, len)) return false;
  // Kept for the duplicate error, which should point at the key and not at what follows it.
  key_end_ = pos;
  skip_ws();
  if (eof()) return fail(Fault::EofInObject);
  if (text_[pos++] != ':') return fail(Fault::ExpectedColon);
  return true;
}

// Does not look at what follows the word: in "nullx" the x is left for the separator or trailing
// check to reject.
bool Reader::literal(std::string_view word) {
  for (char c : word) {
    if (eof()) return fail(Fault::EofInValue);
    if (text_[pos++] != c) return fail(Fault::ExpectedLiteral);
  }
  return true;
}

// Most significant digit first: 00e9 goes through 0, 0, 0xe to 0xe9.
bool Reader::hex4(std::uint32_t& cp) {
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    if (eof()) return fail(Fault::EofInString);
    const int h = hex_value(text_[pos++]);
    if (h < 0) return fail(Fault::InvalidEscape);
    cp = (cp << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// A string at `pos` (the opening quote), decoded into the pool.
bool Reader::string(std::uint32_t& off, std::uint32_t& len) {
  ++pos;
  std::string& out = tree_.pool;
  off = static_cast<std::uint32_t>(out.size());
  for (;;) {
    // Plain ASCII is gathered into one append; the scan stops at a quote, a backslash, a control
    // character or a byte of a longer UTF-8 sequence.
    const std::size_t run = pos;
    while (pos < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos;
    }
    out.append(text_.data() + run, pos - run);
    if (eof()) return fail(Fault::EofInString);
    const auto c = static_cast<unsigned char>(text_[pos]);
    if (c == '"') {
      ++pos;
      len = static_cast<std::uint32_t>(out.size() - off);
      return true;
    }
    if (c >= 0x80) {
      // The sequence length, or 0 when the bytes at pos are not valid; a valid sequence is copied
      // unchanged.
      const std::size_t n = utf8::sequence_at(text_, pos);
      if (n == 0) {
        ++pos;
        return fail(Fault::InvalidUtf8);
      }
      out.append(text_.data() + pos, n);
      pos += n;
      continue;
    }
    if (c < 0x20) {
      ++pos;
      return fail(Fault::ControlCharacter);
    }
    // Escape.
    ++pos;
    if (eof()) return fail(Fault::EofInString);
    const char e = text_[pos++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Fault::LoneTrailingSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos + 1 >= text_.size() || text_[pos] != '\\' || text_[pos + 1] != 'u') {
            return fail(Fault::LoneLeadingSurrogate);
          }
          pos += 2;
          std::uint32_t lo = 0;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(Fault::LoneLeadingSurrogate);
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail(Fault::InvalidEscape);
    }
  }
}

// Checks the JSON grammar by hand before converting, since from_chars would also take forms such
// as 01 or "1.". Then 5 becomes U64, -5 I64 and 5.0 F64, so a type tells both sign and notation.
bool Reader::number(std::uint32_t idx) {
  Node& n = tree_.nodes[idx];
  const std::size_t start = pos;
  const bool neg = peek() == '-';
  if (neg) ++pos;
  if (eof() || !is_digit(peek())) {
    if (!eof()) ++pos;
    return fail(Fault::InvalidNumber);
  }
  const std::size_t int_start = pos;
  if (peek() == '0') {
    ++pos;
    // A leading zero must stand alone before the point or exponent; 01 fails here.
    if (!eof() && is_digit(peek())) {
      ++pos;
      return fail(Fault::InvalidNumber);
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
      return fail(Fault::InvalidNumber);
    }
    while (!eof() && is_digit(peek())) ++pos;
    is_float = true;
  }
  long exponent = 0;
  if (!eof() && (peek() == 'e' || peek() == 'E')) {
    ++pos;
    bool exp_neg = false;
    if (!eof() && (peek() == '+' || peek() == '-')) exp_neg = text_[pos++] == '-';
    if (eof() || !is_digit(peek())) {
      if (!eof()) ++pos;
      return fail(Fault::InvalidNumber);
    }
    while (!eof() && is_digit(peek())) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos] - '0');
      ++pos;
    }
    if (exp_neg) exponent = -exponent;
    is_float = true;
  }
  if (!is_float) {
    std::uint64_t mag = 0;
    // Converts the digits without the sign; a magnitude beyond 64 bits reports an error and falls
    // through to the double below.
    const auto r = std::from_chars(text_.data() + int_start, text_.data() + int_end, mag);
    if (r.ec == std::errc{}) {
      if (!neg) {
        n.type = Type::U64;
        n.num.u = mag;
        return true;
      }
      // The magnitude of the smallest int64 is 2^63, one more than the largest positive value, so
      // it cannot be cast and negated like the others.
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
  const auto r = std::from_chars(text_.data() + start, text_.data() + pos, d);
  if (r.ec == std::errc{} && std::isfinite(d)) {
    n.num.f = d;
    return true;
  }
  // Out of range: overflow when the value is at least 1, else it underflows to zero.
  long magnitude = exponent;
  // from_chars does not say which way the value left the range, so the decimal magnitude is
  // estimated from the text: 1e400 gives 400 + 1 = 401 and fails, while 0.001e-400 gives -400 - 2
  // = -402 and becomes zero.
  const std::string_view int_digits = text_.substr(int_start, int_end - int_start);
  if (int_digits != "0") {
    magnitude += static_cast<long>(int_digits.size());
  } else {
    std::size_t k = int_end + 1;  // after '.'
    long zeros = 0;
    while (k < text_.size() && text_[k] == '0') {
      ++zeros;
      ++k;
    }
    magnitude -= zeros;
  }
  if (magnitude > 0) return fail(Fault::NumberOutOfRange);
  n.num.f = neg ? -0.0 : 0.0;
  return true;
}

// After an error the tree may hold the part read so far.
std::optional<ReadError> read(std::string_view text, Tree& tree, const Limits& limits) {
  tree.clear();
  if (text.size() > limits.max_size) return ReadError{Fault::TooLarge, limits.max_size, {}};
  Reader r(text, tree, limits);
  if (!r.value(0)) return r.error;
  r.skip_ws();
  // One past the offending character, as other faults report it: in "1 x" the offset is 3, which
  // is also the column of the x.
  if (!r.eof()) return ReadError{Fault::TrailingCharacters, r.pos + 1, {}};
  return std::nullopt;
}

std::optional<ReadError> SecretTree::read(std::string_view text, const Limits& limits) {
  wipe();
  if (text.size() > limits.max_size) return ReadError{Fault::TooLarge, limits.max_size, {}};
  // Every node takes at least one byte of text, and no string decodes longer than its text.
  tree_.nodes.reserve(text.size() + 1);
  // Growing during the read would free a block that still holds secret bytes and that wipe() could
  // no longer reach, hence the full reservation.
  tree_.pool.reserve(text.size());
  return json::read(text, tree_, limits);
}

void SecretTree::wipe() {
  // Covers the whole capacity, not just the size, because nodes dropped earlier leave their bytes
  // beyond the end; it has to come before clear().
  secure_zero(tree_.nodes.data(), tree_.nodes.capacity() * sizeof(Node));
  tree_.nodes.clear();
  ondix::wipe(tree_.pool);
}

Result<Tree, ReadError> read(std::string_view text, const Limits& limits) {
  Tree tree;
  // A partly filled tree is dropped here, so the caller gets either an error or a complete tree.
  if (auto e = read(text, tree, limits)) return err(*e);
  return tree;
}

// Reads one container and matches its tag against tags, giving the index found. In an object the
// tag may stand at any place under tag_key; in an array it is the first element. The tag leaves
// the tree, so only the content remains under the root.
TaggedRead read_tagged(std::string_view text, Tree& tree, std::span<const std::string_view> tags,
                       std::string_view tag_key, const Limits& limits) {
  tree.clear();
  if (text.size() > limits.max_size) return ReadError{Fault::TooLarge, limits.max_size, {}};
  Reader p(text, tree, limits);
  const auto error_here = [&](TagFault f, std::uint32_t node = 0) {
    return TagError{f, p.pos, node};
  };
  // Judges the tag node just read at `idx`, then drops it from the tree.
  const auto judge = [&](std::uint32_t idx, std::size_t& tag) -> std::optional<TagError> {
    const Node& n = tree.at(idx);
    if (n.type != Type::String) return error_here(TagFault::NotString, idx);
    const std::string_view s = tree.str(n);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == s) {
        tag = i;
        // A string node has no descendants and was the last one added, so cutting at idx removes
        // just the tag, and the next element takes its index. Its text stays in the pool.
        tree.nodes.resize(idx);
        return std::nullopt;
      }
    }
    return error_here(TagFault::Unknown, idx);
  };

  p.skip_ws();
  if (p.eof()) return ReadError{Fault::EofInValue, p.pos, {}};
  Tagged out;
  const char c = p.peek();
  if (c != '{' && c != '[') {
    // Reads the value in full first, so a syntax error in it takes precedence over the wrong kind.
    if (!p.value(0)) return *p.error;
    return error_here(TagFault::NotContainer, 0);
  }
  const bool is_object = c == '{';
  out.array_form = !is_object;
  // The root is built by hand, which is why its elements are read at level 1.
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
          // Judged before the second tag's value is read, so a fault inside that value is not
          // reached.
          if (have_tag) return error_here(TagFault::Repeated);
          const auto idx = static_cast<std::uint32_t>(tree.nodes.size());
          if (!p.value(1)) return *p.error;
          if (auto e = judge(idx, out.tag)) return *e;
          have_tag = true;
        } else {
          if (!p.value(1, koff, klen)) return *p.error;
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
      bool closed = false;
      if (!p.separator(closer, closed)) return *p.error;
      if (closed) break;
    }
  }
  // Counts the entries without the tag: an object with the tag and two other keys gets 2.
  tree.nodes[root].count = count;
  p.close(root);
  // Reported only once the container has been read to its end, so syntax errors come first; an
  // empty container ends here too.
  if (!have_tag) return error_here(TagFault::Missing);
  // Just past the closer; what follows is not examined here, so the caller has to deal with any
  // trailing text.
  out.end = p.pos;
  return out;
}

}  // namespace ondix::json
