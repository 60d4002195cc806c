/*
 * Drives the host file service through its inbox and checks what it puts on two recorded channels:
 * refusals and limits, pacing of downloads, reports of uploads, browsing, and the end of a
 * session. The service's loop runs on an io_context that advances only while the test thread runs
 * it, so messages queued between runs are seen together; file work goes to a real pool of two
 * threads. Tests therefore wait with until() for an observable effect. Those that need preparation
 * to hang take away the hash permits, which the fixture's destructor gives back. A service must
 * have ended before its channels are replaced.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/arquivos/file_block.h"
#include "core/arquivos/file_window.h"
#include "core/arquivos/files_test_util.h"
#include "core/arquivos/host_file_service.h"

namespace ondix::arquivos {
namespace {

using namespace ondix::arquivos::testing;

// Records what the service sends and reports success each time. The buffered amount only grows,
// unless the test lowers it or drains_at_once is set, so the test decides when the channel has
// room.
struct FakeChannels : HostFileChannels {
  std::vector<protocol::ControlMessage> control;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::uint64_t buffered = 0;
  std::uint64_t max_seen_while_sending = 0;
  bool drains_at_once = false;  // the buffered amount stays 0
  rt::Task<std::optional<std::string>> send_control(const protocol::ControlMessage& m) override {
    control.push_back(m);
    co_return std::nullopt;
  }
  rt::Task<std::optional<std::string>> send_file(std::vector<std::uint8_t> b) override {
    // Taken before the block is added, so it shows the amount the pump saw when it decided to
    // send.
    max_seen_while_sending = std::max(max_seen_while_sending, buffered);
    if (!drains_at_once) buffered += b.size();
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
    // Some tests leave no permits; they are given back first, because join waits for the pool's
    // jobs and one still waiting for a permit could hold it up.
    set_hash_permits_for_tests(2);
    pool.join();
  }
  // The interface, clock and disk stay unset, and a fresh file log is made per service. Known
  // folders are copied here, so a test has to fill them in before calling this.
  HostFileInbox start(std::chrono::milliseconds paused_recheck = std::chrono::milliseconds(20)) {
    HostFileParams p;
    p.paused_recheck = paused_recheck;
    p.partner_name = "controlador";
    p.receive_folder = dir.path();
    p.session_id = "00000000-0000-4000-8000-000000000001";
    p.file_log = std::make_shared<FileLog>();
    p.registry = registry;
    p.known_folders = known;
    return HostFileService::start(std::move(p), ch, io.get_executor(), pool);
  }
  // Runs the loop until `done` holds (bounded).
  template <class F>
  void until(F done) {
    // Real time, as the service's timers are real too. The predicate is evaluated once more in the
    // assertion below, so it must bear repeated calls.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    // A failed assertion here returns from this function only; the test itself carries on.
    ASSERT_TRUE(done());
  }
  template <class M>
  int count() {
    int n = 0;
    for (auto& m : ch->control) n += std::holds_alternative<M>(m);
    return n;
  }
  // Runs the loop until the service has ended (it holds the channels while it runs).
  void until_ended() {
    // The count falls to one when the service object is destroyed, which also takes its timer
    // coroutines having returned. A test that kept another copy of the pointer would wait in vain.
    until([&] { return ch.use_count() == 1; });
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  TempDir dir;
  KnownFolders known;
  TransferRegistryHandle registry = std::make_shared<TransferRegistry>();
  std::shared_ptr<FakeChannels> ch = std::make_shared<FakeChannels>();
};

TEST_F(HostServiceTest, FifthGetWhileFourArePreparedIsRefused) {
  write_file(dir / "a.bin", "abc");
  set_hash_permits_for_tests(0);  // hashing waits: the four stay in preparation
  auto inbox = start();
  // All five are queued before the loop runs. The first four fill the preparation limit of 4, and
  // the fifth finds it reached.
  for (std::uint32_t id = 1; id <= 5; ++id)
    ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{id, dir / "a.bin"}}}));
  until([&] { return count<protocol::FileReject>() == 1; });
  // The refusal is the first message on the channel: the four requests in preparation have not
  // been answered.
  EXPECT_EQ(std::get<protocol::FileReject>(ch->control[0]).transfer_id, 5u);
  EXPECT_EQ(std::get<protocol::FileReject>(ch->control[0]).reason, "too_many_transfers");
}

TEST_F(HostServiceTest, DownloadsWaitingForASlotAreBoundedAndAnIdInUseIsRefused) {
  write_file(dir / "a.bin", "abc");
  const std::string target = std::filesystem::canonical(dir / "a.bin").string();
  // Counts this process's descriptors that point at the file. A descriptor that closes during the
  // walk yields an empty path and is not counted.
  auto open_copies = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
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
  // One request at a time: with all 70 queued at once, many would be refused by the limit of four
  // in preparation, under the same reason. At id 64 the sum is 64 + 0, at id 65 it is 64 + 1.
  for (std::uint32_t id = 1; id <= asked; ++id) {
    ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{id, dir / "a.bin"}}}));
    until([&] { return open_copies() + refused("too_many_transfers") == id; });
  }
  // 70 requests, 64 held, 6 refused.
  EXPECT_EQ(open_copies(), kMaxHeldSends);
  EXPECT_EQ(refused("too_many_transfers"), 6u);
  EXPECT_EQ(count<protocol::FileOffer>(), 4);

  // A download asked under the id of one already held is refused; the held one still goes.
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileReject{1, "not_allowed"}}}));
  // Id 2 is held already, so the repeated request fails the id check, which comes before the
  // limits. The accept that follows shows that the refusal did not disturb the transfer.
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{2, dir / "a.bin"}}}));
  until([&] { return refused("duplicate_transfer_id") == 1; });
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileAccept{2, 0}}}));
  until([&] { return count<protocol::FileDone>() == 1; });
}

// The pump pauses above 1 MiB buffered and resumes at or below 256 KiB: at once on the channel's
// low-mark report (the re-check is then an hour away), or at the next re-check without one.
TEST_F(HostServiceTest, DownloadIsPumpedWithFlowControl) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds recheck;
    bool report;
  };
  // 3276807 bytes, about three times the pause mark, so the pump has to stop and resume more than
  // once; the odd 7 bytes make the last block a short one.
  const std::string content = random_bytes(200 * 16384 + 7);
  write_file(dir / "grande.bin", content);
  // With the re-check an hour away, only the report can resume the pump within the 20 seconds of
  // until(); in the second case no report is sent, so only the timer can.
  for (const auto& c : {Case{"low-mark report", 1h, true}, Case{"re-check alone", 20ms, false}}) {
    SCOPED_TRACE(c.name);
    ch = std::make_shared<FakeChannels>();
    auto inbox = std::make_optional(start(c.recheck));
    ASSERT_TRUE(
        inbox->try_send({HostFileInput::Received{protocol::FileGet{7, dir / "grande.bin"}}}));
    until([&] { return count<protocol::FileOffer>() == 1; });
    ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FileAccept{7, 0}}}));
    // The channel drains only when the test says so: the pump stops above 1 MiB buffered.
    until([&] { return ch->buffered > kPauseAbove; });
    const std::size_t sent = ch->blocks.size();
    // About 50 ms of running, enough for a re-check of 20 ms to come by and find the amount still
    // too high.
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ch->blocks.size(), sent) << "paused";
    while (count<protocol::FileDone>() == 0) {
      // Exactly the resume mark, so the inclusive bound is tested as well.
      ch->buffered = kResumeAtOrBelow;
      if (c.report) {
        ASSERT_TRUE(inbox->try_send({HostFileInput::BufferedLow{}}));
      }
      // From 262143 it takes more than 786433 further bytes to pass the pause mark again; the last
      // round ends with FileDone instead.
      until([&] { return ch->buffered > kPauseAbove || count<protocol::FileDone>() == 1; });
    }
    // No block was sent while the amount was above the mark; the last one before a pause may have
    // carried it over.
    EXPECT_LE(ch->max_seen_while_sending, kPauseAbove);
    std::string got;
    for (std::size_t i = 0; i < ch->blocks.size(); ++i) {
      auto b = read_file_block(ch->blocks[i]);
      ASSERT_TRUE(b);
      // Blocks are numbered from 0 without gaps, also across pauses.
      EXPECT_EQ(b->seq, i);
      got.append(b->payload.begin(), b->payload.end());
    }
    EXPECT_EQ(got, content);
    // The service has to be gone before the next case replaces the channels.
    inbox.reset();
    until_ended();
  }
}

// A report is exactly 7 bytes; the window opens with the first report and only by what was
// really sent, never backwards.
TEST(FileWindow, ReportsAndWindow) {
  // The values cover zero, more than 32 bits, and 2^56 - 1, the largest number that seven bytes
  // can hold.
  for (std::uint64_t v : {0ull, 1ull, 65536ull, (1ull << 32) + 5, (1ull << 56) - 1}) {
    EXPECT_EQ(read_file_report(encode_file_report(v)), v);
  }
  // Lengths just below and just above seven are refused, whatever the bytes say.
  for (std::size_t n : {0, 1, 6, 8, 16}) {
    EXPECT_EQ(read_file_report(std::vector<std::uint8_t>(n, 0xff)), std::nullopt) << n;
  }

  // Traced with a window of 1000: ten sends of 100 make 1000, the 7 is not counted, and one more
  // send makes 1100.
  FileSendWindow w(1000);
  for (int i = 0; i < 10; ++i) w.sent(100);
  w.sent(7);  // a report of this side's own is not data
  EXPECT_FALSE(w.full()) << "no report yet: a receiver that never reports is not held";
  w.sent(100);
  EXPECT_FALSE(w.report(1101)) << "more than was sent";
  // A refused report does not switch the window on either.
  EXPECT_FALSE(w.reporting());
  // Zero is a valid first report: it switches the window on with 1100 outstanding, which is over
  // 1000.
  EXPECT_TRUE(w.report(0));
  EXPECT_TRUE(w.full());
  // 1100 - 200 leaves 900 outstanding, below the window.
  EXPECT_TRUE(w.report(200));
  EXPECT_FALSE(w.full());
  EXPECT_FALSE(w.report(199)) << "backwards";
  EXPECT_FALSE(w.report(~0ull));
  // The two refused reports changed nothing: still 1100 - 200.
  EXPECT_EQ(w.unreported(), 900u);
  // 1200 - 200 is exactly 1000, and reaching the window already counts as full.
  w.sent(100);
  EXPECT_TRUE(w.full());
  EXPECT_TRUE(w.report(1200));
  EXPECT_EQ(w.unreported(), 0u);

  FileReceiptCount r;
  std::vector<std::uint64_t> reports;
  for (int i = 0; i < 9; ++i) {
    // A report falls due after four full blocks and carries the total so far, so the second says
    // eight blocks and not four. The ninth block stays unreported.
    if (auto m = r.taken(kMaxBlockMessage)) reports.push_back(*read_file_report(*m));
    // Reports coming in between are not counted, or the two sides would go on reporting each
    // other's reports.
    EXPECT_EQ(r.taken(kFileReportSize), std::nullopt);
  }
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{4 * kMaxBlockMessage, 8 * kMaxBlockMessage}));
}

// A download to a page that reports: the pump holds once the bytes sent and not reported reach
// the window, whatever the buffered amount says, and resumes on the next report; a report beyond
// what was sent or going backwards opens nothing. A page that never reports is paced by the
// buffered amount alone, as before.
TEST_F(HostServiceTest, DownloadIsHeldAtTheWindowOfTheReceiversReports) {
  const std::string content = random_bytes(200 * 16384 + 7);
  write_file(dir / "grande.bin", content);
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "reporting page" : "page that never reports");
    ch = std::make_shared<FakeChannels>();
    // The buffered amount stays at 0, so the pause mark plays no part and only the window can hold
    // the pump.
    ch->drains_at_once = true;
    auto inbox = std::make_optional(start());
    const auto report = [&](std::uint64_t taken) {
      ASSERT_TRUE(
          inbox->try_send({HostFileInput{HostFileInput::FileData{encode_file_report(taken)}}}));
    };
    const auto sent = [&] {
      std::uint64_t n = 0;
      for (auto& b : ch->blocks) n += b.size();
      return n;
    };
    // Gives the service about 50 ms to send something it should not, since a block that stays away
    // cannot be waited for.
    const auto settle = [&] {
      for (int i = 0; i < 50; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(1));
      }
    };
    // Sent ahead of the download, so the window applies from the first block on.
    if (reports) report(0);
    ASSERT_TRUE(
        inbox->try_send({HostFileInput::Received{protocol::FileGet{7, dir / "grande.bin"}}}));
    until([&] { return count<protocol::FileOffer>() == 1; });
    ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FileAccept{7, 0}}}));
    if (!reports) {
      until([&] { return count<protocol::FileDone>() == 1; });
      // 200 blocks of 16384 bytes and a last one of 7.
      EXPECT_EQ(ch->blocks.size(), 201u);
    } else {
      std::uint64_t taken = 0;
      while (count<protocol::FileDone>() == 0) {
        until([&] { return sent() - taken >= kFileWindow || count<protocol::FileDone>() == 1; });
        settle();
        // The end of the file may arrive while settling; then there is no held pump left to
        // examine.
        if (count<protocol::FileDone>() == 1) break;
        // The window is checked before a block goes out, so it can be overrun by less than one
        // block message.
        ASSERT_LT(sent() - taken, kFileWindow + kMaxBlockMessage);
        const std::size_t held = ch->blocks.size();
        // One byte more than was sent, then one byte backwards; in the first round, where nothing
        // has been taken, the second is a repeated 0. None of them may open the window.
        report(sent() + 1);
        report(taken > 0 ? taken - 1 : 0);
        settle();
        ASSERT_EQ(ch->blocks.size(), held) << "held at the window";
        // Leaves half a window outstanding, which is room enough for the pump to go on. At least a
        // whole window was outstanding before, so the report moves forward.
        taken = sent() - kFileWindow / 2;
        report(taken);
        until([&] { return ch->blocks.size() > held || count<protocol::FileDone>() == 1; });
      }
    }
    std::string got;
    for (auto& b : ch->blocks) {
      auto v = read_file_block(b);
      ASSERT_TRUE(v);
      got.append(v->payload.begin(), v->payload.end());
    }
    EXPECT_EQ(got, content);
    inbox.reset();
    until_ended();
  }
}

// An upload: every 64 KiB of blocks taken is reported on "file"; a report the page sends is not
// taken for a block.
TEST_F(HostServiceTest, UploadBlocksTakenAreReported) {
  auto inbox = std::make_optional(start());
  const std::uint32_t blocks = 9;
  // The hash is made up; it does not matter, since the upload is left one block short and does not
  // complete.
  const protocol::FileOffer offer{3, "subida.bin", blocks * kMaxBlockPayload, std::string(64, 'a'),
                                  std::nullopt};
  ASSERT_TRUE(inbox->try_send({HostFileInput::Received{offer}}));
  until([&] { return count<protocol::FileAccept>() == 1; });
  // Nothing has been sent to the page, so the window refuses a report of 5; it must not be read as
  // a block either.
  ASSERT_TRUE(inbox->try_send({HostFileInput{HostFileInput::FileData{encode_file_report(5)}}}));
  const std::string payload = random_bytes(kMaxBlockPayload);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size());
  // Sends 8 of the 9 blocks: two reports' worth.
  for (std::uint32_t seq = 0; seq + 1 < blocks; ++seq)
    ASSERT_TRUE(inbox->try_send(
        {HostFileInput{HostFileInput::FileData{encode_file_block(3, seq, bytes)}}}));
  until([&] { return ch->blocks.size() == 2; });
  // Repeated because a failure inside until() does not end the test, and the lines below index
  // both blocks.
  ASSERT_EQ(ch->blocks.size(), 2u);
  EXPECT_EQ(read_file_report(ch->blocks[0]), 4 * kMaxBlockMessage);
  EXPECT_EQ(read_file_report(ch->blocks[1]), 8 * kMaxBlockMessage);
  EXPECT_EQ(count<protocol::FileCancel>(), 0) << "the page's report is no block of the upload";
  inbox.reset();
  until_ended();
}

TEST_F(HostServiceTest, BrowsingAndEnd) {
  write_file(dir / "x.txt", "1");
  auto inbox = std::make_optional(start());
  ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FsList{3, dir.path(), {}}}}));
  // A folder outside the allowed ones, asked right behind a good one. The loop finishes a listing
  // before it takes the next event, so the answers come in the order of the requests.
  ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FsList{4, "/proc", {}}}}));
  until([&] { return ch->control.size() == 2; });
  EXPECT_EQ(std::get<protocol::FsListResult>(ch->control[0]).entries.size(), 1u);
  EXPECT_EQ(std::get<protocol::FsError>(ch->control[1]).code, protocol::FsErrorCode::NotAllowed);
  inbox.reset();  // the last sending end: the service ends
  until([&] { return io.stopped() || (io.restart(), io.poll() == 0); });
}

TEST_F(HostServiceTest, AnIdInUseIsRefusedBeforeTheFileIsHashed) {
  write_file(dir / "a.bin", "abc");
  set_hash_permits_for_tests(0);  // hashing waits: the first request stays in preparation
  auto inbox = start();
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{1, dir / "a.bin"}}}));
  // The first request has no record in the engine yet, so only the set of ids in preparation can
  // catch the second.
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{1, dir / "a.bin"}}}));
  until([&] { return count<protocol::FileReject>() == 1; });
  EXPECT_EQ(std::get<protocol::FileReject>(ch->control[0]).reason, "duplicate_transfer_id");
}

// The program's own folders (settings, the device key, the browser profile with the bridge's
// cookie) are out of the peer's reach, also through a link; their parents stay browsable.
TEST_F(HostServiceTest, TheProgramsOwnFoldersAreNeitherListedNorServed) {
  // Set before start(), which copies the known folders into the parameters.
  known.config_home = dir / "config";
  known.data_home = dir / "share";
  known.state_home = dir / "state";
  known.cache_home = dir / "cache";
  for (const char* f : {"config/ondix-viewer", "share/ondix-viewer/perfil-a", "state/ondix-viewer",
                        "cache/ondix-viewer/webview"})
    std::filesystem::create_directories(dir / f);
  write_file(dir / "share/ondix-viewer/perfil-a/device-key-1.key", "segredo");
  write_file(dir / "cache/ondix-viewer/webview/Cookies", "cookie");
  write_file(dir / "config/outro.conf", "livre");
  ::symlink((dir / "share/ondix-viewer/perfil-a/device-key-1.key").c_str(),
            (dir / "chave").c_str());
  ::symlink((dir / "cache/ondix-viewer").c_str(), (dir / "cache-link").c_str());
  auto inbox = start();
  const std::string refused[] = {"share/ondix-viewer",         "share/ondix-viewer/perfil-a",
                                 "config/ondix-viewer",        "state/ondix-viewer",
                                 "cache/ondix-viewer/webview", "cache-link"};
  // Listings and downloads share one numbering, so their answers can be kept in one map: 1 to 6
  // are refused listings, 7 to 9 refused downloads, 10 the parent folder, 11 an ordinary file.
  std::uint32_t n = 0;
  for (const auto& f : refused)
    ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FsList{++n, dir / f, {}}}}));
  // The last name is a link to the key. With the ordinary file below, four downloads are asked,
  // which just fits the preparation limit.
  for (const char* f : {"share/ondix-viewer/perfil-a/device-key-1.key",
                        "cache/ondix-viewer/webview/Cookies", "chave"})
    ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FileGet{++n, dir / f}}}));
  ASSERT_TRUE(inbox.try_send({HostFileInput::Received{protocol::FsList{++n, dir / "share", {}}}}));
  ASSERT_TRUE(
      inbox.try_send({HostFileInput::Received{protocol::FileGet{++n, dir / "config/outro.conf"}}}));
  until([&] { return ch->control.size() == n; });
  std::map<std::uint32_t, protocol::ControlMessage> by_id;
  // Downloads are prepared side by side and may be answered in another order than asked, so
  // answers are looked up by id.
  for (auto& m : ch->control) {
    if (auto* e = std::get_if<protocol::FsError>(&m)) by_id.emplace(e->request_id, m);
    if (auto* r = std::get_if<protocol::FsListResult>(&m)) by_id.emplace(r->request_id, m);
    if (auto* r = std::get_if<protocol::FileReject>(&m)) by_id.emplace(r->transfer_id, m);
    if (auto* o = std::get_if<protocol::FileOffer>(&m)) by_id.emplace(o->transfer_id, m);
  }
  for (std::uint32_t id = 1; id <= 6; ++id) {
    auto* e = std::get_if<protocol::FsError>(&by_id[id]);
    ASSERT_NE(e, nullptr) << refused[id - 1];
    EXPECT_EQ(e->code, protocol::FsErrorCode::NotAllowed) << refused[id - 1];
  }
  for (std::uint32_t id = 7; id <= 9; ++id) {
    auto* r = std::get_if<protocol::FileReject>(&by_id[id]);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_EQ(r->reason, "not_allowed") << id;
  }
  auto* parent = std::get_if<protocol::FsListResult>(&by_id[10]);
  ASSERT_NE(parent, nullptr);
  // The parent can be listed, and the program's folder shows up by name although it cannot be
  // opened.
  ASSERT_EQ(parent->entries.size(), 1u);
  EXPECT_EQ(parent->entries[0].name, "ondix-viewer");
  EXPECT_TRUE(std::holds_alternative<protocol::FileOffer>(by_id[11]));
}

// A flood of listings and downloads queued when the session ends is dropped, not served to a
// peer that is gone.
TEST_F(HostServiceTest, RequestsStillQueuedWhenTheSessionEndsAreDropped) {
  std::filesystem::create_directories(dir / "muitos");
  for (int i = 0; i < 2000; ++i) write_file(dir / ("muitos/" + std::to_string(i)), "");
  write_file(dir / "a.bin", "abc");
  auto inbox = std::make_optional(start());
  // 300 listings, 20 downloads and one request for the roots make 321 events, well within the
  // inbox's 1024, so the end marker still finds room behind them.
  for (std::uint32_t id = 1; id <= 300; ++id)
    ASSERT_TRUE(
        inbox->try_send({HostFileInput::Received{protocol::FsList{id, dir / "muitos", {}}}}));
  for (std::uint32_t id = 1; id <= 20; ++id)
    ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FileGet{id, dir / "a.bin"}}}));
  ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FsRoots{}}}));
  // The loop has not run yet, so the flag is set before it takes the first request, and each of
  // the 321 is dropped without even a refusal.
  inbox.reset();
  until_ended();
  EXPECT_EQ(ch->control.size(), 0u);
}

// A peer that offers and cancels again and again leaves a bounded number of records (the newest),
// and none outlive the session.
TEST_F(HostServiceTest, RecordsOfFinishedTransfersAreBoundedAndEndWithTheSession) {
  auto inbox = std::make_optional(start());
  // Thirty more than the limit, so the oldest thirty records have to go.
  const std::uint32_t n = kMaxFinishedRecords + 30;
  const std::string sha(64, 'a');
  for (std::uint32_t id = 1; id <= n; ++id) {
    const protocol::FileOffer offer{id, "f" + std::to_string(id) + ".txt", 10, sha, std::nullopt};
    ASSERT_TRUE(inbox->try_send({HostFileInput::Received{offer}}));
    // Waiting for the accept makes sure that the cancel meets a transfer already under way.
    until([&] { return count<protocol::FileAccept>() == static_cast<int>(id); });
    ASSERT_TRUE(inbox->try_send({HostFileInput::Received{protocol::FileCancel{id}}}));
  }
  // The registry is watched because the last cancel may still be waiting in the inbox; its record
  // shows that it has been handled.
  until([&] {
    auto list = registry->list();
    return !list.empty() && list.back().id == n &&
           list.back().estado == EstadoTransferencia::Cancelada;
  });
  const auto list = registry->list();
  ASSERT_EQ(list.size(), kMaxFinishedRecords);
  // With n thirty above the limit this is id 31: ids 1 to 30 were dropped and the order of the
  // rest is kept.
  EXPECT_EQ(list.front().id, n - kMaxFinishedRecords + 1);
  inbox.reset();
  until_ended();
  EXPECT_TRUE(registry->list().empty());
}

}  // namespace
}  // namespace ondix::arquivos
