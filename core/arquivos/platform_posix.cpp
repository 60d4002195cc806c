/*
 * Supplies the real clock and disk behind the platform interfaces, as function-local statics
 * handed out by reference, and turns a finished SHA-256 state into hex text. Disk failures come
 * back as errno values or an empty optional.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/arquivos/names.h"
#include "core/arquivos/platform.h"
#include "core/arquivos/sha256.h"

namespace ondix::arquivos {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
};

class PosixDisk final : public Disk {
 public:
  std::optional<std::uint64_t> available_bytes(const std::string& folder) override {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
    // Blocks times fragment size can exceed 64 bits, so the product is formed in 128 bits and
    // clamped to UINT64_MAX instead of wrapping to a small number.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(s.f_bavail) * s.f_frsize;
    if (bytes > UINT64_MAX) return UINT64_MAX;
    return static_cast<std::uint64_t>(bytes);
  }
  int write_all(int fd, std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // No progress on non-empty data would loop forever, so it ends as EIO.
      if (n == 0) return EIO;
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return 0;
  }
  int sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
};

}  // namespace

Clock& system_clock_source() {
  static SystemClock c;
  return c;
}

Disk& real_disk() {
  static PosixDisk d;
  return d;
}

std::string Sha256::final_hex() {
  std::uint8_t out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, out);
  return sha256_hex(out);
}

}  // namespace ondix::arquivos
