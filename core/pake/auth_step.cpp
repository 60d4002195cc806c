/*
 * Small lookups that let callers treat all authentication steps alike and name messages and slots.
 */
#include "core/pake/auth_step.h"

namespace ondix::pake {

const Messages& step_messages(const AuthStep& step) {
  return std::visit([](const auto& s) -> const Messages& { return s.messages; }, step);
}

std::string_view auth_kind_name(const ControlMessage& m) {
  // Cases follow the order of alternatives in ControlMessage; reordering that variant would
  // mislabel messages.
  switch (m.index()) {
    case 0:
      return "pake.msg";
    case 1:
      return "pake.confirm";
    case 2:
      return "auth.result";
    default:
      return {};
  }
}

std::string_view slot_debug_name(PakeSlot slot) {
  return slot == PakeSlot::Assisted ? "Assisted" : "Fixed";
}

}  // namespace ondix::pake
