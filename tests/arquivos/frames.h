// Frames between the test and the receiver process: one kind byte (0 a "file" block, 1 a
// control message as JSON text), a u32 little-endian length, the payload.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondix::arquivos::testing {

struct Frame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
};

inline bool write_all_fd(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool write_frame(int fd, std::uint8_t kind, const void* data, std::size_t n) {
  std::uint8_t head[5] = {kind, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  return write_all_fd(fd, head, 5) && write_all_fd(fd, data, n);
}

// Reads exactly n bytes; waits at most `bound` for each piece (none on timeout or end).
inline bool read_exact(int fd, void* data, std::size_t n, std::chrono::milliseconds bound) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(bound.count())) <= 0) return false;
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline std::optional<Frame> read_frame(int fd, std::chrono::milliseconds bound) {
  std::uint8_t head[5];
  if (!read_exact(fd, head, 5, bound)) return std::nullopt;
  Frame f;
  f.kind = head[0];
  const std::uint32_t n =
      head[1] | head[2] << 8 | head[3] << 16 | static_cast<std::uint32_t>(head[4]) << 24;
  if (n > (1u << 24)) return std::nullopt;
  f.payload.resize(n);
  if (!read_exact(fd, f.payload.data(), n, bound)) return std::nullopt;
  return f;
}

}  // namespace ondix::arquivos::testing
