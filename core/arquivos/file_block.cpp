/*
 * Builds and splits the binary messages that carry file data. Both directions handle the numbers
 * byte by byte, so the format does not depend on the machine's byte order.
 */
#include "core/arquivos/file_block.h"

namespace ondix::arquivos {
namespace {
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Lowest byte first: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
}  // namespace

std::vector<std::uint8_t> encode_file_block(std::uint32_t transfer_id, std::uint32_t seq,
                                            std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kBlockHeader + payload.size());
  put_u32(out, transfer_id);
  put_u32(out, seq);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<FileBlockView> read_file_block(std::span<const std::uint8_t> m) {
  if (m.size() < kBlockHeader || m.size() > kMaxBlockMessage) return std::nullopt;
  // The payload is not copied. It points into m, so the view is valid only as long as that buffer.
  return FileBlockView{get_u32(m.data()), get_u32(m.data() + 4), m.subspan(kBlockHeader)};
}

}  // namespace ondix::arquivos
