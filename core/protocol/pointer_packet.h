// The 8-byte packet of the "pointer" data channel: x (u16), y (u16), seq (u32), little-endian.
// Positions are fractions of the streamed picture scaled to 0..65535. The channel is unordered
// and unreliable; the reader keeps the last accepted number and drops older packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ondix::protocol {

inline constexpr std::size_t kPointerPacketSize = 8;

struct PointerPacket {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint32_t seq = 0;
  bool operator==(const PointerPacket&) const = default;
};

// Fractions are clamped to 0..1 (non-finite counts as 0), scaled by 65535 and rounded half up.
std::array<std::uint8_t, kPointerPacketSize> encode_pointer_packet(double fx, double fy,
                                                                   std::uint32_t seq);

// Single-precision fraction of a packet coordinate (value / 65535).
inline float pointer_fraction(std::uint16_t v) { return static_cast<float>(v) / 65535.0f; }

enum class PointerDrop : std::uint8_t {
  WrongLength,  // not exactly 8 bytes; the host logs it at debug level with the length
  Stale,        // seq lower than the last accepted number; dropped silently
};

struct PointerVerdict {
  std::optional<PointerPacket> accepted;        // set when accepted
  PointerDrop drop = PointerDrop::WrongLength;  // meaningful when not accepted
};

// Judges one received message against the channel's last accepted number (absent at first).
// An equal number is accepted again. Numbers are compared as plain unsigned values: after the
// counter wraps (2^32 packets on one channel) older-looking numbers are dropped.
PointerVerdict accept_pointer_packet(std::span<const std::uint8_t> bytes,
                                     std::optional<std::uint32_t> last_accepted);

// The per-channel reader state: one instance per "pointer" channel, used by that channel's
// reader task only. Logs wrong lengths under "ondix_core::host" as "pacote pointer com tamanho
// errado" with `len`.
class PointerPacketReader {
 public:
  std::optional<PointerPacket> accept(std::span<const std::uint8_t> bytes);
  std::optional<std::uint32_t> last_accepted() const { return last_; }

 private:
  std::optional<std::uint32_t> last_;
};

}  // namespace ondix::protocol
