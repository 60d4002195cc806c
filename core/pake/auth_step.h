// The result of every authentication step on either peer, and the conversions between this
// folder's records and the control-protocol records they travel in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pake/argon2id.h"
#include "core/pake/secret_array.h"
#include "core/protocol/control_message.h"

namespace ondix::pake {

using protocol::ControlMessage;
using protocol::PakeSlot;
using Messages = std::vector<ControlMessage>;

// Kinds of the authentication messages, as named in the errors they cause.
inline constexpr std::string_view kMsg = "pake.msg";
inline constexpr std::string_view kConfirm = "pake.confirm";
inline constexpr std::string_view kResult = "auth.result";

// Send the messages in order; authentication goes on.
struct Continue {
  Messages messages;
};
// A fixed-password attempt failed and another is allowed; send the messages.
struct Retry {
  Messages messages;
  std::uint32_t attempts_left = 0;
};
// Send the messages; the session is authenticated; show the code.
struct Authenticated {
  Messages messages;
  Key32 session_key;
  std::uint16_t code = 0;
  PakeSlot slot = PakeSlot::Assisted;
};
// Send the messages; authentication is over without success.
struct Refused {
  Messages messages;
  std::optional<std::uint64_t> locked_for_secs;
  std::uint32_t attempts_left = 0;
  bool newly_locked = false;
};

using AuthStep = std::variant<Continue, Retry, Authenticated, Refused>;

const Messages& step_messages(const AuthStep& step);

// The kind name of an authentication message ("pake.msg", "pake.confirm", "auth.result");
// empty for any other kind.
std::string_view auth_kind_name(const ControlMessage& m);

// The debug text of a slot ("Assisted", "Fixed"), for the log field `kind`.
std::string_view slot_debug_name(PakeSlot slot);

inline protocol::PakeArgon2 to_wire(const Argon2Params& p) {
  return {p.m_cost_kib, p.t_cost, p.p_cost};
}
inline Argon2Params from_wire(const protocol::PakeArgon2& p) {
  return {p.m_cost_kib, p.t_cost, p.p_cost};
}

}  // namespace ondix::pake
