// USB HID keyboard usages to Linux input event codes.
#pragma once

#include <cstdint>
#include <optional>

namespace ondix::input {

// The kernel's translation (drivers/hid/hid-input.c) for the usages a remote keyboard sends:
// letters, digits, the main block, F1–F24, navigation, keypad, the international and language
// keys, volume keys and the modifiers. Other usages are unmapped. An X keycode is this + 8.
std::optional<std::uint16_t> hid_usage_to_evdev(std::uint16_t usage);

}  // namespace ondix::input
