// Reading the small JSON records of the password features (verifier, lockout, settings,
// requests) from a tree of the strict reader: a record may be written as an object (keys in any
// order, unknown keys skipped) or as an array of its fields in order. Problems are thrown as
// json_error with the record's words; callers turn them into their own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace ondix::pake {

struct json_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads `text` into `tree` (the reader's limits: duplicate keys, nesting, size); throws
// json_error naming the problem ("duplicate field `k`", "nesting too deep", …).
void parse_strict(std::string_view text, json::SecretTree& tree);

// Fills `out[i]` with the value of `keys[i]`, or nothing when absent or null. The first
// `required` keys must be present (and not null). Throws json_error naming the problem.
void record_fields(json::Value j, std::string_view record,
                   std::initializer_list<std::string_view> keys, std::size_t required,
                   std::optional<json::Value>* out);

// A non-negative integer no larger than `max`; floats, negatives and other types throw.
std::uint64_t unsigned_at_most(json::Value j, std::uint64_t max);

}  // namespace ondix::pake
