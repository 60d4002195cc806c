// The platform facilities the file code reaches through small interfaces, so that tests can
// drive time and inject disk faults: a clock, and the disk operations whose failures matter
// (free space, writing a block, flushing to disk). The real ones are process-wide singletons;
// fakes live in fake_platform.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ondix::arquivos {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
};
Clock& system_clock_source();

class Disk {
 public:
  virtual ~Disk() = default;
  // Bytes available to this user on the file system holding `folder` (statvfs f_bavail); none
  // when the query fails. Thread-safe.
  virtual std::optional<std::uint64_t> available_bytes(const std::string& folder) = 0;
  // Writes all of `data` at the descriptor's position; 0 or the errno value. Thread-safe.
  virtual int write_all(int fd, std::span<const std::uint8_t> data) = 0;
  // fsync; 0 or the errno value.
  virtual int sync(int fd) = 0;
};
Disk& real_disk();

}  // namespace ondix::arquivos
