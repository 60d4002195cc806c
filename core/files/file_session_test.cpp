/*
 * Exercises file sessions through a `FilesContext` whose event loop the test drives by hand, so
 * queued work on it moves on only while the test runs the loop. Opening a session as controller
 * makes it current; commands then go to its transfer engine, and the peer's messages are routed to
 * it by session id. Outcomes are read from the transfer registry and from a recording UI. Further
 * tests cover the lookup of listed file sizes and the clipboard permission of a host session.
 */
#include <gtest/gtest.h>

#include "core/files/file_session.h"
#include "core/files/files_test_util.h"

namespace ondix::files {
namespace {

using namespace ondix::files::testing;

// Both channels end up in `events`, so `count` does not tell them apart. `notify_session_ui` takes
// no lock of its own, because `emit_to_main` locks the same non-recursive mutex.
struct RecordingUi : FileUi {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  void emit_to_main(std::string_view e, std::string p) override {
    std::lock_guard l(m);
    events.emplace_back(e, std::move(p));
  }
  void notify_session_ui(std::string_view e, std::string p) override { emit_to_main(e, std::move(p)); }
  int count(std::string_view e) {
    std::lock_guard l(m);
    int n = 0;
    for (auto& [name, p] : events) n += name == e;
    return n;
  }
};

class FileSessionTest : public ::testing::Test {
 protected:
  // Lets handlers still queued on the loop run while the context and the UI exist, then waits for
  // the pool; the members are destroyed after this body.
  ~FileSessionTest() override {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    pool.join();
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  FilesContext ctx{ui, io.get_executor(), pool};
};

TEST_F(FileSessionTest, LifecycleRoutingAndCommands) {
  const std::string sid = "00000000-0000-4000-8000-0000000000c1";
  ctx.open_file_session("iniciada", sid, "controlled");
  EXPECT_EQ(ctx.current_file_session(), nullptr);
  ctx.open_file_session("iniciada", sid, "controller");
  auto s = ctx.current_file_session();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(ctx.route_file_control("outra", protocol::FileCancel{1}));

  // A download: the request leaves as "ox:control-enviar".
  auto op = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
    e.create_download(5, "a.txt", "/tmp", std::nullopt);
    if (auto m = e.register_download_request(protocol::FileGet{5, "/x/a.txt"})) s->queue_ui_control(*m);
    co_return;
  });
  run(io, std::move(op));
  EXPECT_EQ(ui->count("ox:control-enviar"), 1);
  // The peer refuses it; the routed message reaches the engine through the inbox.
  EXPECT_TRUE(ctx.route_file_control(sid, protocol::FileReject{5, "not_found"}));
  // Polls for at most 5000 rounds of 2 ms, about 10 seconds. `restart()` is needed because a loop
  // that ran out of work stays stopped, and `run_for` would return at once.
  for (int i = 0; i < 5000 && ctx.registry->list().back().estado != EstadoTransferencia::Falhou; ++i) {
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
  ctx.open_file_session("encerrada", sid, "");
  EXPECT_EQ(ctx.current_file_session(), nullptr);
  for (int i = 0; i < 5000 && ctx.registry->list().back().estado != EstadoTransferencia::Falhou; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ctx.registry->list().back().motivo, "connection_lost");
}

TEST_F(FileSessionTest, ListedSizesByExactPathText) {
  ctx.open_file_session("iniciada", "s", "controller");
  auto s = ctx.current_file_session();
  s->remember_listed_sizes("/home", {{"c", false, 3, 0}, {"d", true, 0, 0}});
  // This directory already ends with a separator and gets no second one, while "C:" below gets a
  // backslash: "C:" and "a.txt" are found as "C:\a.txt".
  s->remember_listed_sizes("C:\\Users\\", {{"b", false, 4, 0}});
  s->remember_listed_sizes("C:", {{"a.txt", false, 5, 0}});
  EXPECT_EQ(s->listed_size("/home/c"), 3u);
  EXPECT_FALSE(s->listed_size("/home/d").has_value());
  EXPECT_FALSE(s->listed_size("/HOME/c").has_value());
  EXPECT_EQ(s->listed_size("C:\\Users\\b"), 4u);
  EXPECT_EQ(s->listed_size("C:\\a.txt"), 5u);
}

TEST_F(FileSessionTest, ClipboardPermissionOnlyForTheHostSession) {
  EXPECT_FALSE(ctx.set_clipboard_permission("h", false));
  ctx.set_host_slot("h", HostFileInbox{});
  EXPECT_TRUE(ctx.set_clipboard_permission("h", false));
  EXPECT_FALSE(ctx.clipboard_permission->load());
  // One event after two calls: the first, made without a host slot, was refused and announced
  // nothing.
  EXPECT_EQ(ui->count("ox:prancheta"), 1);
}

}  // namespace
}  // namespace ondix::files
