/*
 * Runs HostFileService against an in-memory peer: FakeChannels stores the control messages and
 * file blocks that the service sends. A test puts HostFileInput values into the inbox, then drives
 * the io_context through until() until the recorded replies show the expected state. The service
 * gets the loop's executor and a separate two-thread pool, so a reply appears only while a test
 * runs the loop. The fake's buffered amount grows with each block and falls only when a test
 * lowers it, which gives the test control over back-pressure.
 */
#include <gtest/gtest.h>

#include "core/files/file_block.h"
#include "core/files/files_test_util.h"
#include "core/files/host_file_service.h"

namespace ondix::files {
namespace {

using namespace ondix::files::testing;

// Both sends finish without suspending and report success with nullopt; an error would be the
// string.
struct FakeChannels : HostFileChannels {
  std::vector<protocol::ControlMessage> control;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::uint64_t buffered = 0;
  std::uint64_t max_seen_while_sending = 0;
  rt::Task<std::optional<std::string>> send_control(const protocol::ControlMessage& m) override {
    control.push_back(m);
    co_return std::nullopt;
  }
  rt::Task<std::optional<std::string>> send_file(std::vector<std::uint8_t> b) override {
    // Sampled before the new block is added, so it is the level at which the sender chose to send.
    // The level after the send may pass the pause mark by one block without breaking the rule that
    // the test checks.
    max_seen_while_sending = std::max(max_seen_while_sending, buffered);
    buffered += b.size();
    blocks.push_back(std::move(b));
    co_return std::nullopt;
  }
  rt::Task<std::variant<std::uint64_t, std::string>> file_buffered_amount() override {
    co_return buffered;
  }
};

class HostServiceTest : public ::testing::Test {
 protected:
  ~HostServiceTest() override {
    // A test may have set the permits to 0. They are given back before the join, because join()
    // waits for the pool's work and hashing that still waits for a permit could keep it from
    // ending. The join in turn comes before the members are destroyed, so the pool's threads are
    // done before dir goes away.
    set_hash_permits_for_tests(2);
    pool.join();
  }
  HostFileInbox start() {
    HostFileParams p;
    p.partner_name = "controlador";
    p.receive_folder = dir.path();
    p.session_id = "00000000-0000-4000-8000-000000000001";
    p.file_log = std::make_shared<FileLog>();
    p.registry = std::make_shared<TransferRegistry>();
    return HostFileService::start(std::move(p), ch, io.get_executor(), pool);
  }
  // Runs the loop until `done` holds (bounded).
  template <class F>
  void until(F done) {
    // The bound makes a service that never answers fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and run_for would then return at once
      // without running handlers posted since.
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    // A fatal assertion leaves only this function: the calling test records the failure and
    // carries on with its next line.
    ASSERT_TRUE(done());
  }
  template <class M>
  int count() {
    int n = 0;
    for (auto& m : ch->control) n += std::holds_alternative<M>(m);
    return n;
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  TempDir dir;
  std::shared_ptr<FakeChannels> ch = std::make_shared<FakeChannels>();
};

TEST_F(HostServiceTest, FifthGetWhileFourArePreparedIsRefused) {
  write_file(dir / "a.bin", "abc");
  set_hash_permits_for_tests(0);  // hashing waits: the four stay in preparation
  auto inbox = start();
  for (std::uint32_t id = 1; id <= 5; ++id)
    ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{id, dir / "a.bin"}}}));
  until([&] { return count<protocol::FileReject>() == 1; });
  // The refusal must be the first message: with no hash permits none of the four earlier requests
  // can get as far as an offer.
  EXPECT_EQ(std::get<protocol::FileReject>(ch->control[0]).transfer_id, 5u);
  EXPECT_EQ(std::get<protocol::FileReject>(ch->control[0]).reason, "too_many_transfers");
}

TEST_F(HostServiceTest, DownloadsWaitingForASlotAreBoundedAndAnIdInUseIsRefused) {
  write_file(dir / "a.bin", "abc");
  // The links under /proc/self/fd name resolved paths, so the target is made canonical too; a
  // temporary folder reached through a symlink would never match otherwise.
  const std::string target = std::filesystem::canonical(dir / "a.bin").string();
  auto open_copies = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor can be closed between the listing and the read of its link. The error code
      // keeps that from throwing, and the empty path that comes back matches nothing.
      std::error_code ec;
      n += std::filesystem::read_symlink(e.path(), ec).string() == target;
    }
    return n;
  };
  auto refused = [&](std::string_view reason) {
    std::size_t n = 0;
    for (auto& m : ch->control)
      if (auto* r = std::get_if<protocol::FileReject>(&m)) n += r->reason == reason;
    return n;
  };
  // The peer asks for the file again and again and accepts nothing: four offers go out, the
  // rest wait, each holding the file open, up to the bound.
  auto inbox = start();
  const std::uint32_t asked = kMaxHeldSends + 6;
  for (std::uint32_t id = 1; id <= asked; ++id) {
    ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{id, dir / "a.bin"}}}));
    // Each request is settled before the next one goes out: it either holds one more open copy or
    // adds one refusal, so the sum equals the number of requests so far. The first kMaxHeldSends
    // ids raise the first term, the last six the second.
    until([&] { return open_copies() + refused("too_many_transfers") == id; });
  }
  EXPECT_EQ(open_copies(), kMaxHeldSends);
  EXPECT_EQ(refused("too_many_transfers"), 6u);
  EXPECT_EQ(count<protocol::FileOffer>(), 4);

  // A download asked under the id of one already held is refused; the held one still goes.
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileReject{1, "not_allowed"}}}));
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{2, dir / "a.bin"}}}));
  until([&] { return refused("duplicate_transfer_id") == 1; });
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileAccept{2, 0}}}));
  until([&] { return count<protocol::FileDone>() == 1; });
}

TEST_F(HostServiceTest, DownloadIsPumpedWithFlowControl) {
  // 3,276,807 bytes, a little over three times the 1 MiB mark, so the pump has to pause more than
  // once. The extra 7 bytes keep the size from being a multiple of 16384.
  const std::string content = random_bytes(200 * 16384 + 7);
  write_file(dir / "grande.bin", content);
  auto inbox = start();
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{7, dir / "grande.bin"}}}));
  until([&] { return count<protocol::FileOffer>() == 1; });
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileAccept{7, 0}}}));
  // The channel drains only when the test says so: the pump stops above 1 MiB buffered.
  until([&] { return ch->buffered > kPauseAbove; });
  const std::size_t sent = ch->blocks.size();
  // Fifty more turns of the loop give the pump time to send if it were going to; an unchanged
  // block count then means that it is paused and not merely slow.
  for (int i = 0; i < 50; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ch->blocks.size(), sent) << "paused";
  while (count<protocol::FileDone>() == 0) {
    // The level drops before the event is sent, so the pump finds room when it wakes. Each round
    // ends with the pump above the mark again or with the transfer done; the last round may end
    // below the mark, hence the second condition.
    ch->buffered = 0;
    ASSERT_TRUE(inbox.try_send({HostFileInput::BufferedLow{}}));
    until([&] { return ch->buffered > kPauseAbove || count<protocol::FileDone>() == 1; });
  }
  EXPECT_LE(ch->max_seen_while_sending, kPauseAbove);
  std::string got;
  for (std::size_t i = 0; i < ch->blocks.size(); ++i) {
    auto b = read_file_block(ch->blocks[i]);
    ASSERT_TRUE(b);
    // Sequence numbers start at 0 and have no gaps, so joining the payloads in arrival order must
    // give back the file.
    EXPECT_EQ(b->seq, i);
    got.append(b->payload.begin(), b->payload.end());
  }
  EXPECT_EQ(got, content);
}

TEST_F(HostServiceTest, BrowsingAndEnd) {
  write_file(dir / "x.txt", "1");
  // The optional lets the test destroy the inbox while the fixture and its loop live on.
  auto inbox = std::make_optional(start());
  ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FsList{3, dir.path(), {}}}}));
  ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FsList{4, "/proc", {}}}}));
  until([&] { return ch->control.size() == 2; });
  // The replies are read by position: the listing of the folder first, the refusal of /proc
  // second, as they were asked.
  EXPECT_EQ(std::get<protocol::FsListResult>(ch->control[0]).entries.size(), 1u);
  EXPECT_EQ(std::get<protocol::FsError>(ch->control[1]).code, protocol::FsErrorCode::NotAllowed);
  inbox.reset();  // the last sending end: the service ends
  // Holds once the loop is out of work or a poll finds no handler ready. The restart comes first
  // because poll() on a stopped loop runs nothing.
  until([&] { return io.stopped() || (io.restart(), io.poll() == 0); });
}

}  // namespace
}  // namespace ondix::files
