// Reading the outer value of a control message with the strict JSON reader, and the protocol's
// words for what the reader finds. The texts are those peers and logs have always seen:
// "EOF while parsing a value", "trailing comma", "recursion limit exceeded", … each followed by
// its position.
//
// Duplicate keys are kept here: the record decoder refuses those that select a field twice and
// ignores repeated unknown keys.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/json.h"
#include "core/protocol/decode_result.h"

namespace ondix::protocol {

// The outer value of a tagged message, read with its tag judged where it stands.
struct OuterValue {
  std::size_t tag = 0;      // index into the tag list
  bool array_form = false;  // node 0 is an Array of the elements after the tag; else an Object
  std::size_t end = 0;      // offset just past the outer value
};

// Reads `text` up to the end of its outer value into `tree`. `tags` are the accepted tags in
// order; `tag_key` the key of the tag entry; `enum_name` the name used in the error for a value
// that is neither an object nor an array. Does not look at what follows the value.
std::variant<OuterValue, DecodeError> read_tagged(std::string_view text, json::Tree& tree,
                                                  std::span<const std::string_view> tags,
                                                  std::string_view tag_key,
                                                  std::string_view enum_name);

// The expectation naming accepted names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// The error for characters after the outer value, or nothing when only whitespace follows.
std::optional<DecodeError> check_trailing(std::string_view text, std::size_t end);

// What was found, as decode errors name it: boolean `true`, integer `5`, floating point `1.5`,
// string "abc", null, sequence, map.
std::string describe(const json::Tree& t, std::uint32_t node);

}  // namespace ondix::protocol
