/*
 * Packs a pointer position and sequence number into eight bytes and judges received packets by
 * length and sequence. Encoding passes both fractions through the same scaling step. Decoding is a
 * stateless check against a number the caller supplies; the reader supplies its stored number and
 * updates it after each acceptance.
 */
#include "core/protocol/pointer_packet.h"

#include <cmath>

#include "core/base/log.h"

namespace ondix::protocol {
namespace {

std::uint16_t scale(double f) {
  // Must precede the clamp: NaN fails both comparisons and would reach the integer cast, which is
  // undefined for it. Positive infinity also becomes 0, not 1.
  if (!std::isfinite(f) || f < 0.0) f = 0.0;
  if (f > 1.0) f = 1.0;
  return static_cast<std::uint16_t>(std::floor(f * 65535.0 + 0.5));
}

}  // namespace

std::array<std::uint8_t, kPointerPacketSize> encode_pointer_packet(double fx, double fy,
                                                                   std::uint32_t seq) {
  const std::uint16_t x = scale(fx);
  const std::uint16_t y = scale(fy);
  return {static_cast<std::uint8_t>(x),         static_cast<std::uint8_t>(x >> 8),
          static_cast<std::uint8_t>(y),         static_cast<std::uint8_t>(y >> 8),
          static_cast<std::uint8_t>(seq),       static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 24)};
}

PointerVerdict accept_pointer_packet(std::span<const std::uint8_t> b,
                                     std::optional<std::uint32_t> last_accepted) {
  if (b.size() != kPointerPacketSize) return {std::nullopt, PointerDrop::WrongLength};
  PointerPacket p;
  p.x = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  p.y = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
  // Each byte is widened before shifting, because a promoted int would overflow at b[7] << 24 from
  // 0x80 up.
  p.seq = std::uint32_t{b[4]} | (std::uint32_t{b[5]} << 8) | (std::uint32_t{b[6]} << 16) |
          (std::uint32_t{b[7]} << 24);
  if (last_accepted && p.seq < *last_accepted) return {std::nullopt, PointerDrop::Stale};
  return {p, PointerDrop::WrongLength};
}

std::optional<PointerPacket> PointerPacketReader::accept(std::span<const std::uint8_t> bytes) {
  const PointerVerdict v = accept_pointer_packet(bytes, last_);
  if (v.accepted) {
    // Moves on acceptance only, so the stored number never decreases.
    last_ = v.accepted->seq;
    return v.accepted;
  }
  if (v.drop == PointerDrop::WrongLength) {
    static auto& log = ondix::log::get("ondix_core::host");
    log.debug("pacote pointer com tamanho errado len={}", bytes.size());
  }
  return std::nullopt;
}

}  // namespace ondix::protocol
