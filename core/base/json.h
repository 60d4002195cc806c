// The strict reader of JSON text from outside the program (RFC 8259 and these rules): one value,
// only white space after it; nesting and size bounded; duplicate object keys refused; no leading
// zeros; numbers kept in their class (non-negative integer, negative integer, floating point:
// "-0", fractions, exponents and integers beyond 64 bits are floating point); escapes and
// surrogate pairs checked; raw bytes validated as UTF-8.
//
// The reader states facts: a `ReadError` names what was wrong and where. Callers word their own
// error texts from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/json_tree.h"
#include "core/base/result.h"

namespace ondix::json {

struct TextPosition {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes of the line read when the error was found
  bool operator==(const TextPosition&) const = default;
};

// Line and column of `offset`: the column counts the bytes of that line before `offset`.
TextPosition position_at(std::string_view text, std::size_t offset);

enum class Fault : std::uint8_t {
  EofInValue,
  EofInObject,
  EofInArray,
  EofInString,
  ExpectedValue,
  ExpectedCommaOrBrace,    // after an object entry
  ExpectedCommaOrBracket,  // after an array element
  TrailingComma,
  KeyNotString,
  ExpectedColon,
  ExpectedLiteral,  // a misspelt true, false or null
  InvalidEscape,
  LoneTrailingSurrogate,
  LoneLeadingSurrogate,
  InvalidUtf8,
  ControlCharacter,  // a raw byte below 0x20 inside a string
  InvalidNumber,
  NumberOutOfRange,
  TooDeep,
  DuplicateKey,
  TooLarge,
  TrailingCharacters,
};

// The JSON name of a value's type: "null", "boolean", "number", "string", "array", "object".
std::string_view type_name(Type t);

// A short English name of the fault ("duplicate key", "nesting too deep", …).
std::string_view fault_name(Fault f);

struct ReadError {
  Fault fault = Fault::ExpectedValue;
  // Bytes read when the fault was found (the offending byte included where there is one); for
  // DuplicateKey the end of the repeated key (its closing quote), for TooLarge the size limit,
  // for TrailingCharacters the first such character plus one.
  std::size_t offset = 0;
  std::string key;  // DuplicateKey: the repeated key, decoded
  bool operator==(const ReadError&) const = default;

  TextPosition position(std::string_view text) const { return position_at(text, offset); }
  // "{fault name} at line {line} column {column}" (a repeated key named: "duplicate key `k` at
  // …"), for callers without texts of their own.
  std::string text(std::string_view source) const;
};

struct Limits {
  // Arrays and objects nested deeper than this are refused; the outer value is level 1.
  int max_depth = 127;
  // Longer texts are refused before they are read.
  std::size_t max_size = std::size_t{16} << 20;
  // Only for readers whose format decides itself what a repeated key means.
  bool keep_duplicate_keys = false;
};

// Reads the whole of `text` (one value, then only white space) into `tree`. On failure the tree
// holds what was read up to the fault.
std::optional<ReadError> read(std::string_view text, Tree& tree, const Limits& limits = {});
Result<Tree, ReadError> read(std::string_view text, const Limits& limits = {});

// A tree for text that holds secrets (passwords, verifiers): its buffers are sized for the text
// before reading, so no reallocation leaves a copy behind, and they are zeroed when it is read
// again or destroyed.
class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(const SecretTree&) = delete;
  SecretTree& operator=(const SecretTree&) = delete;
  ~SecretTree() { wipe(); }

  std::optional<ReadError> read(std::string_view text, const Limits& limits = {});
  const Tree& tree() const { return tree_; }
  Value root() const { return tree_.root(); }
  void wipe();

 private:
  Tree tree_;
};

// A message whose outer value names its own kind by a tag: an object holding a string entry
// `tag_key` (anywhere among its entries), or an array whose first element is that string. The
// tag is judged as soon as it is read, before the rest of the value; it is left out of the tree,
// whose node 0 is then the outer value with its other entries or elements. Nothing after the
// outer value is looked at (`end` is the offset just past it).
struct Tagged {
  std::size_t tag = 0;  // index into the accepted tags
  bool array_form = false;
  std::size_t end = 0;
};
enum class TagFault : std::uint8_t {
  NotContainer,  // the outer value (node 0) is neither an object nor an array
  NotString,     // the tag (at `node`) is not a string
  Unknown,       // the tag (at `node`) is none of the accepted ones
  Missing,
  Repeated,
};
struct TagError {
  TagFault fault;
  std::size_t offset = 0;  // bytes read when it was found
  std::uint32_t node = 0;  // the value judged, still in the tree
};
using TaggedRead = std::variant<Tagged, ReadError, TagError>;
TaggedRead read_tagged(std::string_view text, Tree& tree, std::span<const std::string_view> tags,
                       std::string_view tag_key, const Limits& limits);

// The step-wise reader behind `read` and `read_tagged`.
class Reader {
 public:
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  Reader(std::string_view text, Tree& tree, const Limits& limits);

  std::size_t pos = 0;
  std::optional<ReadError> error;

  bool fail(Fault f);  // records the fault at `pos`; returns false
  void skip_ws() {
    while (pos < text_.size() && is_ws(text_[pos])) ++pos;
  }
  bool eof() const { return pos >= text_.size(); }
  char peek() const { return text_[pos]; }

  // A new node (type Null) carrying the given key; `close` records where its subtree ends.
  std::uint32_t new_node(std::uint32_t key_off, std::uint32_t key_len) {
    const auto idx = static_cast<std::uint32_t>(tree_.nodes.size());
    Node& n = tree_.nodes.emplace_back();
    n.key_off = key_off;
    n.key_len = key_len;
    return idx;
  }
  void close(std::uint32_t node) {
    tree_.nodes[node].end = static_cast<std::uint32_t>(tree_.nodes.size());
  }

  // One value at `pos` as a new node; `level` is the nesting level of the container holding it
  // (0 for the outer value). Read without recursion: however deep the limit, the call stack
  // stays flat.
  bool value(int level, std::uint32_t key_off = 0, std::uint32_t key_len = 0);
  // An object key (decoded into the tree's pool) and its colon.
  bool key(std::uint32_t& off, std::uint32_t& len);
  // After an element: "," not followed by `closer`, or `closer` (then `closed` is set).
  bool separator(char closer, bool& closed) {
    skip_ws();
    if (eof()) return fail(closer == '}' ? Fault::EofInObject : Fault::EofInArray);
    const char c = text_[pos++];
    if (c == ',') {
      skip_ws();
      if (!eof() && peek() == closer) {
        ++pos;
        return fail(Fault::TrailingComma);
      }
      return true;
    }
    if (c == closer) {
      closed = true;
      return true;
    }
    return fail(closer == '}' ? Fault::ExpectedCommaOrBrace : Fault::ExpectedCommaOrBracket);
  }

 private:
  // A container still being read: its node, entries read so far and nesting level.
  struct Open {
    std::uint32_t node = 0;
    std::uint32_t count = 0;
    int level = 0;
    bool object = false;
  };
  bool values(int level, std::uint32_t key_off, std::uint32_t key_len, std::size_t base);
  bool scalar(std::uint32_t node);
  // The next entry's key (checked against the object's earlier keys) or nothing for an array.
  bool next_key(const Open& open, std::uint32_t& off, std::uint32_t& len);
  bool string(std::uint32_t& off, std::uint32_t& len);
  bool literal(std::string_view word);
  bool hex4(std::uint32_t& cp);
  bool number(std::uint32_t node);
  bool unique_key(std::uint32_t object, int level, std::uint32_t count, std::uint32_t off,
                  std::uint32_t len);

  std::string_view text_;
  Tree& tree_;
  Limits limits_;
  std::size_t key_end_ = 0;  // just past the last key read
  struct KeySpan;
  struct KeyHash;
  struct KeyEq;
  struct KeySets;  // by nesting level, made when an object outgrows comparing keys one by one
  static void drop(KeySets* k);
  std::unique_ptr<KeySets, void (*)(KeySets*)> key_sets_{nullptr, &drop};
  std::vector<Open> open_;
};

}  // namespace ondix::json
