// One 1 GiB file moved by two transfer engines through the real block framing, SHA-256 on both
// sides (offer and receive) and disk writes with the final fsync, against `sha256sum` of the same
// file (the hashing floor), and the receiving side's per-block steps on their own. One run each;
// the folder is ONDIX_BENCH_DIR or the temp folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <filesystem>

#include "core/arquivos/engine_harness.h"
#include "core/arquivos/file_block.h"
#include "core/arquivos/platform.h"
#include "core/arquivos/sha256.h"
#include "core/base/log.h"
#include "core/base/runtime.h"

extern char** environ;

namespace {
using namespace ondix::arquivos;
using namespace ondix::arquivos::testing;

constexpr std::size_t kSize = std::size_t{1} << 30;

std::filesystem::path base() {
  const char* d = std::getenv("ONDIX_BENCH_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::temp_directory_path();
}

std::string make_source(const std::filesystem::path& dir) {
  const std::string path = (dir / "fonte.bin").string();
  std::ofstream out(path, std::ios::binary);
  std::string chunk = random_bytes(1 << 20, 11);
  for (std::size_t i = 0; i < kSize / chunk.size(); ++i) {
    chunk[0] = static_cast<char>(i);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  return path;
}

void BM_EngineMoves1GiB(benchmark::State& state) {
  for (const char* t : {"ondix_core::files::registro", "ondix_core::files::receptor",
                        "ondix_core::files::remetente"})
    ondix::log::get(t).set_level(spdlog::level::warn);
  const auto dir = base() / "ondix-bench-arquivos";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "in");
  std::filesystem::create_directories(dir / "out");
  const std::string src = make_source(dir);
  for (auto _ : state) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    {
      Harness h(
          io, pool,
          {(dir / "in").string(), (dir / "out").string(), nullptr, nullptr, nullptr, std::nullopt});
      const auto t0 = std::chrono::steady_clock::now();
      run(io, h.upload(1, src));  // the sender hashes the whole file before its offer
      const auto t1 = std::chrono::steady_clock::now();
      run(io, h.drive());  // blocks, the receiver's running hash, the final fsync and move
      const auto t2 = std::chrono::steady_clock::now();
      state.counters["offer_hash_s"] = std::chrono::duration<double>(t1 - t0).count();
      state.counters["stream_finish_s"] = std::chrono::duration<double>(t2 - t1).count();
      if (h.b->engine->record_of(1)->estado != EstadoTransferencia::Concluida)
        state.SkipWithError("transfer failed");
    }
    pool.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::filesystem::remove_all(dir / "out");
}

void BM_Sha256sum1GiB(benchmark::State& state) {
  const auto dir = base() / "ondix-bench-arquivos";
  const std::string src = (dir / "fonte.bin").string();
  for (auto _ : state) {
    pid_t pid = 0;
    char arg0[] = "sha256sum";
    std::string file = src;
    char* argv[] = {arg0, file.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("sha256sum not found");
    } else {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::filesystem::remove_all(dir);
}

// What the receiving program does with each block of a download, without the engine around it:
// the running SHA-256 alone, then the write and the hash on one thread, then the same with a
// hop through the blocking pool for every block (as the engine runs each block's job), all over
// 1 GiB in blocks of the channel's payload size.
std::vector<std::uint8_t> block_data() {
  std::vector<std::uint8_t> b(kMaxBlockPayload);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void BM_ReceiveHashOnly1GiB(benchmark::State& state) {
  const auto block = block_data();
  for (auto _ : state) {
    Sha256 h;
    for (std::size_t done = 0; done < kSize; done += block.size()) h.update(block);
    benchmark::DoNotOptimize(h.final_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

int open_sink(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  return ::open((dir / "destino.part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void BM_ReceiveWriteAndHash1GiB(benchmark::State& state) {
  const auto block = block_data();
  const auto dir = base() / "ondix-bench-recebe";
  for (auto _ : state) {
    const int fd = open_sink(dir);
    Sha256 h;
    for (std::size_t done = 0; done < kSize; done += block.size()) {
      if (real_disk().write_all(fd, block) != 0) state.SkipWithError("write failed");
      h.update(block);
    }
    benchmark::DoNotOptimize(h.final_hex());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::filesystem::remove_all(dir);
}

void BM_ReceiveWriteAndHashPoolHopPerBlock1GiB(benchmark::State& state) {
  const auto block = block_data();
  const auto dir = base() / "ondix-bench-recebe";
  for (auto _ : state) {
    const int fd = open_sink(dir);
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    auto task = [&]() -> ondix::rt::Task<void> {
      Sha256 h;
      for (std::size_t done = 0; done < kSize; done += block.size()) {
        auto job = [&, h]() mutable {
          real_disk().write_all(fd, block);
          h.update(block);
          return h;
        };
        h = co_await ondix::rt::run_blocking(pool, job);
      }
      benchmark::DoNotOptimize(h.final_hex());
    };
    boost::asio::co_spawn(io, task(), boost::asio::detached);
    io.run();
    pool.join();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ReceiveHashOnly1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveWriteAndHash1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveWriteAndHashPoolHopPerBlock1GiB)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EngineMoves1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
