// The decode error of the protocol readers, and their result: a value or that error.
#pragma once

#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"

namespace ondix::protocol {

using TextPosition = json::TextPosition;

// `message` is the error alone; `position` is set for errors found while the JSON text itself
// was read (syntax, outer value, tag, nesting, trailing characters) and absent for errors found
// while a record was decoded from the buffered value.
struct DecodeError {
  std::string message;
  std::optional<TextPosition> position;

  // The text logged and handed to callers: the message, followed by
  // " at line {line} column {column}" when a position is known.
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

}  // namespace ondix::protocol
