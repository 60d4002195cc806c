/*
 * These tests drive a real FilesContext on an io_context that is run by hand, with a one-thread
 * pool for blocking work. They send messages in through the routing call or straight to the
 * engine, then look at the transfer registry and at the events a recording UI collected. Since
 * routed messages are only queued, the tests keep running the context in short slices until the
 * expected state appears.
 */
#include <gtest/gtest.h>

#include "core/arquivos/file_block.h"
#include "core/arquivos/file_session.h"
#include "core/arquivos/files_test_util.h"
#include "core/arquivos/sha256.h"

namespace ondix::arquivos {
namespace {

using namespace ondix::arquivos::testing;

struct RecordingUi : FileUi {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  void emit_to_main(std::string_view e, std::string p) override {
    std::lock_guard l(m);
    events.emplace_back(e, std::move(p));
  }
  void notify_session_ui(std::string_view e, std::string p) override {
    // The lock is taken inside emit_to_main. Taking it here too would deadlock, as std::mutex is
    // not recursive.
    emit_to_main(e, std::move(p));
  }
  int count(std::string_view e) {
    std::lock_guard l(m);
    int n = 0;
    for (auto& [name, p] : events) n += name == e;
    return n;
  }
};

class FileSessionTest : public ::testing::Test {
 protected:
  // Lets coroutines still pending run a little longer while ctx is alive, then waits for the
  // pool's jobs.
  ~FileSessionTest() override {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    pool.join();
  }
  // Declared first and so destroyed last: the context and the pool below go before the io_context
  // they post to.
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  FilesContext ctx{ui, io.get_executor(), pool};
};

TEST_F(FileSessionTest, LifecycleRoutingAndCommands) {
  const std::string sid = "00000000-0000-4000-8000-0000000000c1";
  // Only the "controller" role opens a controller session, so the slot stays empty.
  ctx.open_file_session("iniciada", sid, "controlled");
  EXPECT_EQ(ctx.current_file_session(), nullptr);
  ctx.open_file_session("iniciada", sid, "controller");
  auto s = ctx.current_file_session();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(ctx.route_file_control("outra", protocol::FileCancel{1}));

  // A download: the request leaves as "ox:control-enviar".
  auto op = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
    e.create_download(5, "a.txt", "/tmp", std::nullopt);
    if (auto m = e.register_download_request(protocol::FileGet{5, "/x/a.txt"}))
      s->queue_ui_control(*m);
    co_return;
  });
  run(io, std::move(op));
  EXPECT_EQ(ui->count("ox:control-enviar"), 1);
  // The peer refuses it; the routed message reaches the engine through the inbox.
  EXPECT_TRUE(ctx.route_file_control(sid, protocol::FileReject{5, "not_found"}));
  // Each round runs at most 2 ms, so the wait gives up after about 10 seconds. The restart is
  // needed because an io_context that ran out of work stays stopped.
  for (int i = 0; i < 5000 && ctx.registry->list().back().estado != EstadoTransferencia::Falhou;
       ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ctx.registry->list().back().motivo, "not_found");

  // Ending the session closes it; a non-final transfer fails with connection_lost.
  auto again = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
    e.create_download(6, "b.txt", "/tmp", std::nullopt);
    co_return;
  });
  run(io, std::move(again));
  // The role is empty because ending a session looks only at its id.
  ctx.open_file_session("encerrada", sid, "");
  EXPECT_EQ(ctx.current_file_session(), nullptr);
  for (int i = 0; i < 5000 && ctx.registry->list().back().estado != EstadoTransferencia::Falhou;
       ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ctx.registry->list().back().motivo, "connection_lost");
  // Nothing keeps the closed session: its task, engine and open upload files go with it.
  std::weak_ptr<FileSession> weak = s;
  s.reset();
  // The limit of about 10 seconds is shorter than the 30-second tick, so this also shows that the
  // waiting tick loop doesn't hold the session.
  for (int i = 0; i < 5000 && !weak.expired(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(weak.expired());
}

// A receive that the partner's refusal left waiting is asked for again as soon as another one
// ends after its disk work, not only at the next tick.
TEST_F(FileSessionTest, AReceiveEndingAfterItsDiskWorkFreesTheQueuedRequest) {
  TempDir dir;
  const std::string sid = "00000000-0000-4000-8000-0000000000c2";
  ctx.open_file_session("iniciada", sid, "controller");
  auto s = ctx.current_file_session();
  const std::string content = random_bytes(20000);
  const auto request = [&](std::uint32_t id, const std::string& name) {
    run(io, s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
      e.create_download(id, name, dir.path(), std::nullopt);
      auto m = e.register_download_request(protocol::FileGet{id, "/r/" + name});
      if (m) s->queue_ui_control(*m);
      co_return;
    }));
  };
  const auto settle = [&](const char* what, const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(done()) << what;
  };
  request(1, "um.bin");
  Sha256 h;
  h.update({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  ASSERT_TRUE(ctx.route_file_control(
      sid, protocol::FileOffer{1, "um.bin", content.size(), h.final_hex(), {}}));
  // The first event is the request itself, the second the accept.
  settle("accepted",
         [&] { return ui->count("ox:control-enviar") >= 2; });  // the accept, after preparing
  // The partner is busy: the second request waits in the queue.
  request(2, "dois.bin");
  ASSERT_TRUE(ctx.route_file_control(sid, protocol::FileReject{2, "too_many_transfers"}));
  settle("queued", [&] { return ctx.registry->list().size() == 2; });
  // Taken before the blocks arrive, so that pulls asked for earlier can't satisfy the last check.
  const int ready_before = ui->count("ox:arquivo-pronto");
  // The first file arrives and is verified off the engine: its end asks the page to pull.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  // The content must be longer than one block's payload and fit in two: block 0 is full and block
  // 1 carries the rest.
  const auto b0 = encode_file_block(1, 0, {bytes, kMaxBlockPayload});
  const auto b1 =
      encode_file_block(1, 1, {bytes + kMaxBlockPayload, content.size() - kMaxBlockPayload});
  run(io, s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
    auto first = e.accept_blocks(b0);
    co_await std::move(first);
    auto second = e.accept_blocks(b1);
    co_await std::move(second);
  }));
  // The end of the file travels through the inbox, unlike the blocks, which were given to the
  // engine directly and awaited in order.
  ASSERT_TRUE(ctx.route_file_control(sid, protocol::FileDone{1}));
  settle("received",
         [&] { return ctx.registry->list().front().estado == EstadoTransferencia::Concluida; });
  settle("pull asked", [&] { return ui->count("ox:arquivo-pronto") > ready_before; });
}

// Covers a folder without a final separator, one with it, and a bare drive that contains no
// backslash. The directory entry "d" gets no size, and a different letter case finds nothing.
TEST_F(FileSessionTest, ListedSizesByExactPathText) {
  ctx.open_file_session("iniciada", "s", "controller");
  auto s = ctx.current_file_session();
  s->remember_listed_sizes("/home", {{"c", false, 3, 0}, {"d", true, 0, 0}});
  s->remember_listed_sizes("C:\\Users\\", {{"b", false, 4, 0}});
  s->remember_listed_sizes("C:", {{"a.txt", false, 5, 0}});
  EXPECT_EQ(s->listed_size("/home/c"), 3u);
  EXPECT_FALSE(s->listed_size("/home/d").has_value());
  EXPECT_FALSE(s->listed_size("/HOME/c").has_value());
  EXPECT_EQ(s->listed_size("C:\\Users\\b"), 4u);
  EXPECT_EQ(s->listed_size("C:\\a.txt"), 5u);
}

TEST_F(FileSessionTest, ClipboardPermissionOnlyForTheHostSession) {
  // With no host slot the call is refused before it stores or emits anything, which is why exactly
  // one event is expected at the end.
  EXPECT_FALSE(ctx.set_clipboard_permission("h", false));
  ctx.set_host_slot("h", HostFileInbox{});
  EXPECT_TRUE(ctx.set_clipboard_permission("h", false));
  EXPECT_FALSE(ctx.clipboard_permission->load());
  EXPECT_EQ(ui->count("ox:prancheta"), 1);
}

}  // namespace
}  // namespace ondix::arquivos
