/*
 * Splits a batch body into its length-prefixed messages and builds pull replies record by record,
 * assembling lengths byte by byte so the machine's own byte order doesn't matter.
 */
#include "app/arquivos/lotes.h"

namespace ondix::app {

namespace {
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
}  // namespace

BatchEnd walk_block_batch(std::span<const std::uint8_t> body,
                          const std::function<void(std::span<const std::uint8_t>)>& each) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t remaining = body.size() - at;
    if (remaining == 0) return BatchEnd::Complete;
    if (remaining < 4) return BatchEnd::Leftover;
    const std::uint64_t len = read_u32_le(body.data() + at);
    // Comparing with what follows the 4 length bytes avoids a sum that could overflow. With 10
    // bytes remaining, a length of 6 fits and 7 stops the walk; messages already passed to `each`
    // are not taken back.
    if (len > remaining - 4) return BatchEnd::Truncated;
    // The span points into body, with no copy made; a zero length gives an empty message.
    each(body.subspan(at + 4, static_cast<std::size_t>(len)));
    at += 4 + static_cast<std::size_t>(len);
  }
}

void append_pull_record(std::string& reply, std::uint8_t kind,
                        std::span<const std::uint8_t> payload) {
  const auto len = static_cast<std::uint32_t>(payload.size());
  const char header[5] = {
      static_cast<char>(kind), static_cast<char>(len & 0xff), static_cast<char>((len >> 8) & 0xff),
      static_cast<char>((len >> 16) & 0xff), static_cast<char>((len >> 24) & 0xff)};
  reply.append(header, sizeof header);
  reply.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

}  // namespace ondix::app
