// Displays as the capture lists them, and their identifiers.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>

namespace ondix::capture {

// Identifies one display: screen index × 256 + (monitor index mod 256), in the order the X
// server lists the screen's monitors. The same numbering is used by the input injector and
// travels in the display messages. Formats as its debug form "DisplayId(N)".
struct DisplayId {
  std::uint32_t value = 0;
  friend auto operator<=>(const DisplayId&, const DisplayId&) = default;
};

std::string debug_form(DisplayId id);

// One display as `ScreenCapture::list_displays` reports it.
struct Display {
  DisplayId id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Xft.dpi / 96; 1.0 when the resource is missing, unreadable or 0.
  float scale = 1.0f;
  // The display whose rectangle starts at the screen's origin (0, 0).
  bool primary = false;

  friend bool operator==(const Display&, const Display&) = default;
};

}  // namespace ondix::capture

template <>
struct fmt::formatter<ondix::capture::DisplayId> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(ondix::capture::DisplayId id, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(ondix::capture::debug_form(id), ctx);
  }
};
