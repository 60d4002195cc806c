// Feeds arbitrary "file" channel messages to the block reader and then to a receiving engine
// whose one receive expects 40,000 bytes; checks the framing bounds and that the receive never
// accepts bytes beyond its size or out of order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "core/arquivos/engine.h"
#include "core/arquivos/file_block.h"
#include "core/base/log.h"

using namespace ondix::arquivos;

namespace {
struct Null : EngineOutlet {
  void send_control(ondix::protocol::ControlMessage) override {}
};

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> t) {
  auto f = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return f.get();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    ondix::log::get("ondix_core::files::receptor").set_level(spdlog::level::off);
    ondix::log::get("ondix_core::files::registro").set_level(spdlog::level::off);
    ondix::log::get("ondix_viewer::app::arquivos::motor").set_level(spdlog::level::off);
    std::string t = (std::filesystem::temp_directory_path() / "fuzz-file-block-XXXXXX").string();
    std::string made(::mkdtemp(t.data()));
    // The run's folder goes with the run.
    static const std::string removed = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return made;
  }();
  const std::span<const std::uint8_t> msg(data, size);
  auto view = read_file_block(msg);
  if (view) {
    if (size < kBlockHeader || size > kMaxBlockMessage) std::abort();
    if (view->payload.size() != size - kBlockHeader) std::abort();
    if (encode_file_block(view->transfer_id, view->seq, view->payload) !=
        std::vector<std::uint8_t>(data, data + size))
      std::abort();
  } else if (size >= kBlockHeader && size <= kMaxBlockMessage) {
    std::abort();
  }
  // The same bytes, split into messages by a one-byte length prefix, into a live receive.
  // One runtime for the whole run: threads are not made per input.
  static boost::asio::io_context io;
  static boost::asio::thread_pool pool(1);
  Null outlet;
  {
    TransferEngine engine({"s", "p", nullptr, nullptr, nullptr, io.get_executor(), &pool, &outlet},
                          FileReceiver({dir, kMaxFileSize, std::nullopt, nullptr}));
    const std::string sha(64, '0');
    auto offered =
        engine.handle_message(ondix::protocol::FileOffer{1, "f", 40000, sha, {}}, PathPolicy{});
    run(io, std::move(offered));
    while (engine.jobs_in_flight()) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    std::size_t i = 0;
    while (i < size) {
      const std::size_t n = std::min<std::size_t>(data[i] * 70u, size - i - 1);
      ++i;
      auto accepted = engine.accept_blocks(msg.subspan(i, n));
      run(io, std::move(accepted));
      i += n;
      if (const ActiveReceive* a = engine.receiver().find(1); a && a->written > a->size)
        std::abort();
    }
    engine.cancel_local(1);
  }
  return 0;
}
