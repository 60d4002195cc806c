#include "input/key_map.h"

#include <array>

namespace ondix::input {

namespace {

// Index: HID usage; value: evdev code, 0 = unmapped. Taken from the kernel's hid_keyboard[]
// table, restricted to the keys listed in the header.
constexpr std::array<std::uint8_t, 0xE8> kTable = [] {
  std::array<std::uint8_t, 0xE8> t{};
  const std::uint8_t letters[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                  49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  for (int i = 0; i < 26; ++i) t[0x04 + i] = letters[i];
  for (int i = 0; i < 10; ++i) t[0x1E + i] = static_cast<std::uint8_t>(2 + i);  // 1-9, 0
  const std::uint8_t main_block[] = {28, 1,  14, 15, 57, 12, 13, 26, 27,
                                     43, 43, 39, 40, 41, 51, 52, 53};
  for (int i = 0; i < 17; ++i) t[0x28 + i] = main_block[i];
  t[0x39] = 58;                                                                  // Caps Lock
  for (int i = 0; i < 10; ++i) t[0x3A + i] = static_cast<std::uint8_t>(59 + i);  // F1-F10
  t[0x44] = 87, t[0x45] = 88;                                                    // F11, F12
  const std::uint8_t nav[] = {99, 70, 119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103};
  for (int i = 0; i < 13; ++i) t[0x46 + i] = nav[i];
  const std::uint8_t pad_ops[] = {69, 98, 55, 74, 78, 96};
  for (int i = 0; i < 6; ++i) t[0x53 + i] = pad_ops[i];
  const std::uint8_t pad_digits[] = {79, 80, 81, 75, 76, 77, 71, 72, 73, 82, 83};
  for (int i = 0; i < 11; ++i) t[0x59 + i] = pad_digits[i];
  t[0x64] = 86, t[0x65] = 127, t[0x66] = 116, t[0x67] = 117;
  for (int i = 0; i < 12; ++i) t[0x68 + i] = static_cast<std::uint8_t>(183 + i);  // F13-F24
  t[0x7F] = 113, t[0x80] = 115, t[0x81] = 114;  // Mute, Volume Up, Volume Down
  t[0x85] = 121;                                // keypad comma
  const std::uint8_t intl[] = {89, 93, 124, 92, 94};
  for (int i = 0; i < 5; ++i) t[0x87 + i] = intl[i];
  t[0x90] = 122, t[0x91] = 123;  // LANG1, LANG2
  const std::uint8_t mods[] = {29, 42, 56, 125, 97, 54, 100, 126};
  for (int i = 0; i < 8; ++i) t[0xE0 + i] = mods[i];
  return t;
}();

}  // namespace

std::optional<std::uint16_t> hid_usage_to_evdev(std::uint16_t usage) {
  if (usage >= kTable.size() || kTable[usage] == 0) return std::nullopt;
  return kTable[usage];
}

}  // namespace ondix::input
