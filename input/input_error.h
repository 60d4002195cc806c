// The error of every injector operation, with its Portuguese display text.
#pragma once

#include "capture/display.h"

#include <cstdint>
#include <string>

namespace ondix::input {

using capture::DisplayId;

struct InputError {
  enum class Kind { PermissionDenied, UnmappedKey, DisplayNotFound, Os };

  Kind kind = Kind::Os;
  std::uint16_t usage = 0;  // UnmappedKey only
  DisplayId display{};      // DisplayNotFound only
  std::string os_text;      // Os only

  static InputError permission_denied() { return {Kind::PermissionDenied, 0, {}, {}}; }
  static InputError unmapped_key(std::uint16_t usage) { return {Kind::UnmappedKey, usage, {}, {}}; }
  static InputError display_not_found(DisplayId id) { return {Kind::DisplayNotFound, 0, id, {}}; }
  static InputError os(std::string text) { return {Kind::Os, 0, {}, std::move(text)}; }

  // "permissão de acessibilidade negada", "código HID sem mapeamento: 0x0087", …
  std::string message() const;

  friend bool operator==(const InputError&, const InputError&) = default;
};

}  // namespace ondix::input
