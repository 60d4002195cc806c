// One binary message of the "file" data channel: transfer id (u32 LE), block number (u32 LE)
// and 0 to 16,384 bytes of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondix::arquivos {

inline constexpr std::size_t kBlockHeader = 8;
inline constexpr std::size_t kMaxBlockPayload = 16384;
inline constexpr std::size_t kMaxBlockMessage = kBlockHeader + kMaxBlockPayload;

struct FileBlockView {
  std::uint32_t transfer_id = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_file_block(std::uint32_t transfer_id, std::uint32_t seq,
                                            std::span<const std::uint8_t> payload);
// None for a message under 8 or over 16,392 bytes.
std::optional<FileBlockView> read_file_block(std::span<const std::uint8_t> message);

}  // namespace ondix::arquivos
