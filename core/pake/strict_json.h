// Strict reading of the small JSON records of this folder (verifier, lockout): duplicate keys
// are errors, the value must be followed by white space only, and a record may be written as an
// object (keys in any order, unknown keys skipped) or as an array of its fields in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondix::pake {

struct json_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Arrays and objects nested deeper than this are refused; none of these records needs more than 3.
inline constexpr std::size_t kMaxNesting = 127;

// Throws json_error (or nlohmann's parse_error) on malformed text, a duplicate key or nesting
// deeper than kMaxNesting.
nlohmann::json parse_strict(std::string_view text);

// Fills `out[i]` with the value of `keys[i]`, or nullptr when absent or null. The first
// `required` keys must be present (and not null). Throws json_error naming the problem.
void record_fields(const nlohmann::json& j, std::string_view record,
                   std::initializer_list<std::string_view> keys, std::size_t required,
                   const nlohmann::json** out);

// A non-negative integer no larger than `max`; floats, negatives and other types throw.
std::uint64_t unsigned_at_most(const nlohmann::json& j, std::uint64_t max);

}  // namespace ondix::pake
