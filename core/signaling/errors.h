// Why a login failed or a connection ended, and why one message was not sent.
#pragma once

#include "core/signaling/messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::signaling {

// `text` in double quotes with the usual escapes (\" \\ \n \r \t, \u{..} for other control
// characters); bytes that are not valid UTF-8 are written as \xNN. Safe for any input.
std::string debug_quote(std::string_view text);

struct SignalingError {
  enum class Kind {
    ConnectFailed,
    Closed,
    ConnectionLost,
    IdleTimeout,
    AuthTimeout,
    Protocol,
    AuthRejected
  };
  Kind kind;
  std::string text;                   // ConnectFailed, ConnectionLost, Protocol; Closed: reason
  std::optional<std::uint16_t> code;  // Closed
  AuthErrorCode auth = AuthErrorCode::Unknown;  // AuthRejected

  static SignalingError connect_failed(std::string t) {
    return {Kind::ConnectFailed, std::move(t), {}, {}};
  }
  static SignalingError closed(std::optional<std::uint16_t> c, std::string reason) {
    return {Kind::Closed, std::move(reason), c, {}};
  }
  static SignalingError lost(std::string t) { return {Kind::ConnectionLost, std::move(t), {}, {}}; }
  static SignalingError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}}; }
  static SignalingError rejected(AuthErrorCode c) { return {Kind::AuthRejected, {}, {}, c}; }

  // The debug form the logs show: ConnectFailed("…"), Closed { code: Some(1000), reason: "…" },
  // IdleTimeout, AuthRejected(Replaced), …
  std::string debug() const;
  bool operator==(const SignalingError&) const = default;
};

struct SignalingSendError {
  enum class Kind { NotConnected, ClientClosed, SendFailed, SerializeFailed, ReservedMessage };
  Kind kind;
  std::string detail;
  std::string text() const;
};

}  // namespace ondix::signaling
