// The decode error of the protocol readers and a small result type carrying either a value or
// that error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ondix::protocol {

struct TextPosition {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes of the line read when the error was found
  bool operator==(const TextPosition&) const = default;
};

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
class DecodeResult {
 public:
  DecodeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  DecodeResult(DecodeError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const DecodeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DecodeError> v_;
};

}  // namespace ondix::protocol
