// Feeds arbitrary messages to the pointer-packet reader (the first four bytes, when present,
// give the last accepted number) and checks the encoder's range on arbitrary doubles.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/protocol/pointer_packet.h"

using namespace ondix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<std::uint32_t> last;
  std::span<const std::uint8_t> msg(data, size);
  // Bit 0 of the first byte chooses whether a last number follows in bytes 1 to 4; the message
  // then starts at byte 5 and may be empty. Otherwise the whole input, first byte included, is the
  // message.
  if (size >= 5 && (data[0] & 1)) {
    std::uint32_t l = 0;
    std::memcpy(&l, data + 1, 4);
    last = l;
    msg = msg.subspan(5);
  }
  const PointerVerdict v = accept_pointer_packet(msg, last);
  if (v.accepted) {
    if (msg.size() != kPointerPacketSize) std::abort();
    if (last && v.accepted->seq < *last) std::abort();
    const float fx = pointer_fraction(v.accepted->x);
    // Negating the range test makes NaN abort too.
    if (!(fx >= 0.0f && fx <= 1.0f)) std::abort();
  } else if (v.drop == PointerDrop::WrongLength && msg.size() == kPointerPacketSize) {
    std::abort();
  }
  if (msg.size() >= 16) {
    double fx, fy;
    std::memcpy(&fx, msg.data(), 8);
    std::memcpy(&fy, msg.data() + 8, 8);
    const auto packet = encode_pointer_packet(fx, fy, 7);
    // With no last number, order can't be the reason for a refusal.
    const PointerVerdict back = accept_pointer_packet(packet, std::nullopt);
    if (!back.accepted || back.accepted->seq != 7) std::abort();
    if (std::isfinite(fx) && fx >= 1.0 && back.accepted->x != 65535) std::abort();
    // Positive infinity belongs here with NaN, zero and negatives: it must encode as 0, while a
    // finite 2.0 gives 65535.
    if (!(std::isfinite(fx) && fx > 0.0) && back.accepted->x != 0) std::abort();
  }
  return 0;
}
