// The error of every authentication step on either peer; any of them ends that session's
// authentication.
#pragma once

#include "core/base/result.h"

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

inline PakeError out_of_order(std::string_view kind) {
  return PakeError{PakeError::Kind::OutOfOrder, kind};
}

// The display text of the error (Portuguese, shown to the user and logged).
std::string pake_error_fmt(const PakeError& e);

template <class T>
using PakeResult = Result<T, PakeError>;

}  // namespace ondix::pake
