// The error of every authentication step on either peer; any of them ends that session's
// authentication.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ondix::pake {

struct PakeError {
  enum class Kind {
    OutsideAuth,
    OutOfOrder,  // carries the kind name of the message
    AlreadyStarted,
    InvalidSpake2,
    CommitMismatch,
    ConfirmMismatch,
    SuccessWithoutConfirm,
    AlreadyEnded,
    InvalidFixedParams,
    KeyDerivation,
  };
  Kind kind;
  // For OutOfOrder: "pake.msg", "pake.confirm" or "auth.result"; empty otherwise.
  std::string_view kind_name{};

  bool operator==(const PakeError&) const = default;
};

// The display text of the error (Portuguese, shown to the user and logged).
std::string pake_error_fmt(const PakeError& e);

// A value or a PakeError. Minimal on purpose: the callers only test, read and move.
template <class T>
class PakeResult {
 public:
  PakeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  PakeResult(PakeError error) : v_(std::in_place_index<1>, error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const PakeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, PakeError> v_;
};

}  // namespace ondix::pake
