// The receiver's process is killed (SIGKILL) in the middle of a file and started again: the new
// offer resumes at the partial file's length and the result is byte-identical.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/arquivos/engine.h"
#include "core/arquivos/files_test_util.h"
#include "frames.h"

// Plays the sending side in the test's own process and drives the receiving engine in a child over
// two pipes. Control messages and blocks go out through the child's stdin as frames, and its
// replies come back the same way from its stdout. One sender engine lives through both children,
// so it has to be told of the lost connection before it makes the second offer. The partial file
// in the destination folder is what links the two runs.
extern char** environ;

namespace ondix::arquivos {
namespace {

using namespace ondix::arquivos::testing;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
  static Child start(const std::string& folder) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Without this close the child would hold a write end of its own stdin and would never see the
    // end of input when the test closes `to`.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* exe = std::getenv("ONDIX_RECEIVER_PROC");
    std::string a0 = exe ? exe : "files_receiver_proc", a1 = folder;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, a0.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    c.to = in[1];
    c.from = out[0];
    return c;
  }
  // SIGKILL cannot be caught, so the receiver gets no chance to tidy up. The wait makes sure it is
  // gone before the partial file is measured or another receiver starts.
  void kill9() {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(to);
    ::close(from);
  }
  void send(const protocol::ControlMessage& m) const {
    const std::string t = protocol::serialize_control_message(m);
    ASSERT_TRUE(write_frame(to, 1, t.data(), t.size()));
  }
  // With no frame in time the test is marked failed and a FileCancel stands in, which the callers'
  // type checks then reject.
  protocol::ControlMessage reply() const {
    auto f = read_frame(from, 20s);
    EXPECT_TRUE(f.has_value());
    if (!f) return protocol::FileCancel{0};
    auto m =
        protocol::parse_control_message_text(std::string(f->payload.begin(), f->payload.end()));
    return *m;
  }
};

struct NoOutlet : EngineOutlet {
  void send_control(protocol::ControlMessage) override {}
};

TEST(ReceiverProcess, KilledMidFileResumesByteIdentical) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir src_dir, dst_dir;
  const std::string src = src_dir / "filme.mkv";
  write_file(src, random_bytes(64 * 16384 + 999, 5));
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  NoOutlet outlet;
  TransferEngine sender({"00000000-0000-4000-8000-0000000000bb", std::nullopt, nullptr, nullptr,
                         nullptr, io.get_executor(), &pool, &outlet},
                        FileReceiver({src_dir.path(), kMaxFileSize, std::nullopt, nullptr}));

  auto offer = [&](std::uint32_t id) {
    auto s = std::make_unique<FileSender>(std::make_shared<FileLog>());
    auto o = run(io, s->offer_file(pool, id, src, std::nullopt));
    auto m =
        sender.register_offer(id, std::move(s), std::get<protocol::FileOffer>(o), std::nullopt);
    return *m;
  };
  // Streams blocks until `limit` blocks went out (or the end); returns the receiver's reply.
  auto stream = [&](Child& c, int limit) -> std::optional<protocol::ControlMessage> {
    // Only blocks count towards `limit`; a negative one streams until FileDone. A reply is read
    // only after FileDone.
    for (int sent = 0; limit < 0 || sent < limit;) {
      auto item = run(io, sender.produce_blocks());
      if (item.kind == OutgoingItem::Kind::Block) {
        EXPECT_TRUE(write_frame(c.to, 0, item.block.data(), item.block.size()));
        ++sent;
      } else if (item.kind == OutgoingItem::Kind::Control) {
        c.send(*item.control);
        if (std::holds_alternative<protocol::FileDone>(*item.control)) return c.reply();
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  };

  Child first = Child::start(dst_dir.path());
  first.send(offer(1));
  auto accept = first.reply();
  ASSERT_TRUE(std::holds_alternative<protocol::FileAccept>(accept));
  // The sender takes the receiver's answer before it is asked for blocks.
  run(io, sender.handle_message(accept, PathPolicy{}));
  stream(first, 20);
  first.kill9();
  sender.connection_lost();
  const auto part = dst_dir / "filme.mkv.part";
  ASSERT_TRUE(exists_nofollow(part));
  const std::uint64_t kept = std::filesystem::file_size(part);
  // Only an upper bound holds: 20 blocks of 16384 bytes are 327680, but the kill may come while
  // frames are still in the pipe, unread.
  EXPECT_LE(kept, 20u * 16384);

  Child second = Child::start(dst_dir.path());
  second.send(offer(2));
  auto resumed = second.reply();
  ASSERT_TRUE(std::holds_alternative<protocol::FileAccept>(resumed));
  // The offset must be the very length measured after the kill; a smaller one would send bytes
  // again, a larger one would leave a gap.
  EXPECT_EQ(std::get<protocol::FileAccept>(resumed).offset, kept);
  run(io, sender.handle_message(resumed, PathPolicy{}));
  auto result = stream(second, -1);
  ASSERT_TRUE(result && std::holds_alternative<protocol::FileResult>(*result));
  EXPECT_TRUE(std::get<protocol::FileResult>(*result).ok);
  EXPECT_EQ(read_file(dst_dir / "filme.mkv"), read_file(src));
  ::close(second.to);
  // Closing `to` ends the child's input, so its read loop stops and this wait can return.
  int st = 0;
  ::waitpid(second.pid, &st, 0);
  pool.join();
}

}  // namespace
}  // namespace ondix::arquivos
