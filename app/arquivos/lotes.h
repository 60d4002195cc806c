// The two byte formats of the "file" channel through the web UI.
//
// Block batch (page to program): records of [u32 length, little-endian][that many bytes], back
// to back; each record is one binary message received on "file".
// Pull reply (program to page): records of [u8 kind][u32 length, little-endian][payload]; kind 0
// is a file block for "file", kind 1 the JSON text of a control message for "control".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ondix::app {

inline constexpr std::uint8_t kPullBlock = 0;
inline constexpr std::uint8_t kPullControl = 1;
inline constexpr std::size_t kMaxPullBytes = 4194304;

enum class BatchEnd : std::uint8_t {
  Complete,   // every byte belonged to a record
  Leftover,   // 1 to 3 bytes after the last record (ignored)
  Truncated,  // a record announced more bytes than the body holds; the rest was dropped
};

// Calls `each` with every complete record's message, in order.
BatchEnd walk_block_batch(std::span<const std::uint8_t> body,
                          const std::function<void(std::span<const std::uint8_t>)>& each);

void append_pull_record(std::string& reply, std::uint8_t kind,
                        std::span<const std::uint8_t> payload);
inline void append_pull_record(std::string& reply, std::uint8_t kind, std::string_view payload) {
  append_pull_record(
      reply, kind,
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

}  // namespace ondix::app
