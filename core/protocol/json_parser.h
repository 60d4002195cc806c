// The strict JSON text reader of the control protocol (RFC 8259 with the protocol's limits):
// one value, nesting limited to 127 levels, no leading zeros, numbers classified as unsigned,
// signed or floating point, escapes and surrogate pairs checked, raw bytes validated as UTF-8.
//
// Duplicate keys are kept (the record decoder refuses those that select a field twice), and
// every value, also one that will be ignored, is read completely.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/protocol/decode_result.h"
#include "core/protocol/json_tree.h"

namespace ondix::protocol::json {

inline constexpr int kMaxDepth = 127;

// Line (from 1) and column (bytes of that line up to and including `offset - 1`) of an offset.
TextPosition position_at(std::string_view text, std::size_t offset);

// The outer value of a tagged message, read with its tag judged where it stands.
struct OuterValue {
  std::size_t tag = 0;       // index into the tag list
  bool array_form = false;   // node 0 is an Array of the elements after the tag; else an Object
  std::size_t end = 0;       // offset just past the outer value
};

// Reads `text` up to the end of its outer value into `tree`. `tags` are the accepted tags in
// order; `tag_key` the key of the tag entry; `enum_name` the name used in the error for a value
// that is neither an object nor an array. Does not look at what follows the value.
std::variant<OuterValue, DecodeError> read_tagged(std::string_view text, Tree& tree,
                                                  std::span<const std::string_view> tags,
                                                  std::string_view tag_key,
                                                  std::string_view enum_name);

// The expectation naming accepted names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// The error for characters after the outer value, or nothing when only whitespace follows.
std::optional<DecodeError> check_trailing(std::string_view text, std::size_t end);

}  // namespace ondix::protocol::json
