// A controlled computer's receiving engine alone in a process: frames in on stdin, replies out
// on stdout. Usage: files_receiver_proc <receive folder>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <thread>

#include "core/arquivos/engine.h"
#include "core/base/log.h"
#include "frames.h"

using namespace ondix::arquivos;
using namespace ondix::arquivos::testing;

namespace {
// A frame goes out in two writes, and replies from the main thread may meet messages the engine
// sends through its outlet; the lock keeps one frame from landing inside another.
std::mutex out_mutex;
int frames_fd = 1;
void send(const ondix::protocol::ControlMessage& m) {
  const std::string text = ondix::protocol::serialize_control_message(m);
  std::lock_guard l(out_mutex);
  write_frame(frames_fd, 1, text.data(), text.size());
}
struct Outlet : EngineOutlet {
  void send_control(ondix::protocol::ControlMessage m) override { send(m); }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Frames own standard output; log records go to standard error.
  frames_fd = ::dup(1);
  ::dup2(2, 1);
  ondix::log::get("ondix_core::files::registro").set_level(spdlog::level::off);
  boost::asio::io_context io;
  // Keeps `run` from returning while no coroutine is pending between two frames.
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool(2);
  Outlet outlet;
  TransferEngine engine({"00000000-0000-4000-8000-0000000000aa", "controlador", nullptr, nullptr,
                         nullptr, io.get_executor(), &pool, &outlet},
                        FileReceiver({argv[1], kMaxFileSize, std::nullopt, nullptr}));
  std::thread runner([&] { io.run(); });
  // Ends when stdin closes, a read fails, a length is above 16 MiB or an hour passes with no data.
  while (auto frame = read_frame(0, std::chrono::hours(1))) {
    if (frame->kind == 1) {
      const std::string text(frame->payload.begin(), frame->payload.end());
      auto m = ondix::protocol::parse_control_message_text(text);
      if (!m) continue;
      // The coroutine runs on the runner thread while main blocks on its future, so frames are
      // handled one at a time, in the order they came.
      auto replies = boost::asio::co_spawn(io, engine.handle_message(std::move(*m), PathPolicy{}),
                                           boost::asio::use_future)
                         .get();
      for (const auto& r : replies) send(r);
    } else {
      // Any kind other than 1 is taken as a block. The payload outlives the coroutine because main
      // waits here.
      auto reply =
          boost::asio::co_spawn(io, engine.accept_blocks(frame->payload), boost::asio::use_future)
              .get();
      if (reply) send(*reply);
    }
  }
  guard.reset();
  // Makes `run` return even with work pending. The join must come before the engine and the
  // context are destroyed, since the runner uses them.
  io.stop();
  runner.join();
  return 0;
}
