// Feeds arbitrary server bytes to the TURN stream reader in chunks whose sizes the input picks
// (first byte), checks what it delivers against the wire format, and runs the outgoing check
// on the same bytes as a datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/turn/turn_frame.h"

using namespace ondix::turn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::span<const std::uint8_t> in(data + 1, size - 1);

  if (auto out = outgoing_frame(in)) {
    if (out->size > in.size() || ((in[0] >> 6) == 1 && (out->size + out->padding) % 4 != 0))
      std::abort();
  }

  TurnFrameReader reader;
  std::size_t fed = 0, taken = 0;
  while (fed < in.size()) {
    const std::size_t n = std::min(chunk, in.size() - fed);
    auto room = reader.prepare(n);
    std::memcpy(room.data(), in.data() + fed, n);
    reader.commit(n);
    fed += n;
    for (;;) {
      auto next = reader.next();
      if (next.status == TurnFrameReader::Status::NeedMore) break;
      if (next.status != TurnFrameReader::Status::Frame) return 0;
      const auto f = next.frame;
      if (f.size() < 4) std::abort();
      const std::size_t length = (std::size_t{f[2]} << 8) | f[3];
      const bool stun = (f[0] >> 6) == 0;
      if (f.size() != (stun ? 20 : 4) + length) std::abort();
      if (stun && length > kMaxStunLength) std::abort();
      if (std::memcmp(f.data(), in.data() + taken, f.size()) != 0) std::abort();
      taken += stun ? f.size() : (f.size() + 3) / 4 * 4;
    }
    // Never more than one partial message plus one chunk is held.
    if (reader.buffered() > 65540 + chunk) std::abort();
  }
  return 0;
}
