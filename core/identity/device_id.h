// The nine-digit device ID the service assigns to a device key.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ondix::identity {

inline constexpr std::string_view kInvalidDeviceIdText =
    "ID inválido: deve ter 9 dígitos e não começar com zero";

struct DeviceId {
  std::uint64_t value = 0;
  auto operator<=>(const DeviceId&) const = default;
};

// Valid exactly for 100000000..999999999. Every reader of a device ID applies this rule; a
// refusal reads as kInvalidDeviceIdText.
constexpr std::optional<DeviceId> is_valid_device_id(std::uint64_t v) {
  if (v < 100000000u || v > 999999999u) return std::nullopt;
  return DeviceId{v};
}

}  // namespace ondix::identity
