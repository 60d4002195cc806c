// Test helpers of the files library: a temporary folder, an injected clock and disk, running a
// coroutine to completion on a private io_context.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/arquivos/platform.h"

namespace ondix::arquivos::testing {

// Owns a fresh folder for as long as the object lives and removes it with everything in it at the
// end, so whatever works under it must be finished by then.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ondix-files-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    // Links on the way to the temporary folder are resolved here, so paths built from this one
    // compare equal to the real paths the system reports.
    path_ = std::filesystem::canonical(path_).string();
  }
  ~TempDir() {
    // With an error code the removal does not throw from the destructor; a folder that cannot be
    // removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// lstat does not follow a final link, so a dangling link counts as existing.
inline bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
// The seed is fixed by default, so repeated calls give the same bytes; one draw of the generator
// yields one byte, its low eight bits.
inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Both clocks stand still until advance moves them together; the lock lets another thread read
// them meanwhile.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard l(m_);
    return steady_;
  }
  std::chrono::system_clock::time_point wall_now() override {
    std::lock_guard l(m_);
    return wall_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(m_);
    steady_ += d;
    wall_ += d;
  }

 private:
  std::mutex m_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
};

// The real disk, with an injectable free-space answer and a write that fails with ENOSPC once
// a byte budget is spent.
class FakeDisk final : public Disk {
 public:
  std::optional<std::uint64_t> available_bytes(const std::string& folder) override {
    if (query_fails) return std::nullopt;
    if (available) return *available;
    return real_disk().available_bytes(folder);
  }
  int write_all(int fd, std::span<const std::uint8_t> data) override {
    if (write_budget) {
      // A write that fits exactly still succeeds. With a budget of 10, a write of 6 leaves 4; the
      // next write of 6 puts 4 bytes on disk, sets the budget to 0 and reports ENOSPC.
      if (*write_budget < data.size()) {
        const auto part = static_cast<std::size_t>(*write_budget);
        real_disk().write_all(fd, data.first(part));
        *write_budget = 0;
        return ENOSPC;
      }
      *write_budget -= data.size();
    }
    return real_disk().write_all(fd, data);
  }
  int sync(int fd) override {
    {
      std::unique_lock l(gate_);
      // Counted before the wait, so sync_started() is already true while the flush is held.
      ++syncs_started;
      gate_cv_.notify_all();
      gate_cv_.wait(l, [&] { return !held_; });
    }
    return sync_error ? sync_error : real_disk().sync(fd);
  }
  // While held, a flush waits: the finishing job of a receive stays in flight.
  void hold_syncs() {
    std::lock_guard l(gate_);
    held_ = true;
  }
  void release_syncs() {
    std::lock_guard l(gate_);
    held_ = false;
    gate_cv_.notify_all();
  }
  bool sync_started() {
    std::lock_guard l(gate_);
    return syncs_started > 0;
  }

  std::optional<std::uint64_t> available;
  bool query_fails = false;
  std::optional<std::uint64_t> write_budget;
  int sync_error = 0;

 private:
  std::mutex gate_;
  std::condition_variable gate_cv_;
  bool held_ = false;
  int syncs_started = 0;
};

// Runs `task` on `io` until it completes (bounded); rethrows its exception.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // A context that ran out of work stays stopped, and run_for would return at once without this.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_for(std::chrono::milliseconds(5));
    // The limit is real time; advancing a FakeClock does not shorten it.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not end");
    io.restart();
  }
  return fut.get();
}

}  // namespace ondix::arquivos::testing
