// The records and enumerations carried by control messages (see control_message.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::protocol {

using Bytes = std::vector<std::uint8_t>;

// --- Enumerations (declaration order is the wire order of the names) ---

enum class PakeSlot : std::uint8_t { Assisted, Fixed };
enum class MouseButtonKind : std::uint8_t { Left, Right, Middle };
// Reading maps every unknown name to `Other`.
enum class FsRootKind : std::uint8_t { Home, Desktop, Documents, Downloads, Drive, Other };
// Reading maps every unknown name to `Unknown`.
enum class FsErrorCode : std::uint8_t { NotFound, AccessDenied, NotAllowed, Unknown };
// Why a host has no picture to show. Reading maps every unknown name to no reason at all.
enum class ScreenUnavailable : std::uint8_t {
  Permission,   // the recording was refused on the host
  Unsupported,  // the host has no way to record its desktop
  Ended,        // the sharing was stopped on the host
};

std::string_view to_string(PakeSlot v);
std::string_view to_string(MouseButtonKind v);
std::string_view to_string(FsRootKind v);
std::string_view to_string(FsErrorCode v);
std::string_view to_string(ScreenUnavailable v);

// --- Records carried by messages ---

struct PakeArgon2 {
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  bool operator==(const PakeArgon2&) const = default;
};

struct Display {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;
  bool primary = false;
  bool operator==(const Display&) const = default;
};

// `path` is an absolute POSIX path on the host (see fs_listing.h for the rules).
struct FsRoot {
  std::string path;
  std::string label;
  FsRootKind kind = FsRootKind::Other;
  bool operator==(const FsRoot&) const = default;
};

struct FsEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // whole seconds since the Unix epoch, truncated toward zero
  bool operator==(const FsEntry&) const = default;
};

}  // namespace ondix::protocol
