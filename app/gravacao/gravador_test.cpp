/*
 * Drives the recorder's operations end to end against a temporary videos folder and a real thread
 * pool, and checks returned codes, files on disk and reported activity changes. A harness supplies
 * the recorder's environment through callbacks that read its own fields, so a test changes the
 * session or the free space by assigning a field. Each operation runs to completion before the
 * next begins, so the tests cover order and state, not races. Where a test needs the lock to be
 * busy, it takes the lock by hand.
 */
#include "app/gravacao/gravador.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <set>

#include "core/arquivos/files_test_util.h"

namespace ondix::app::gravacao {
namespace {

using ondix::arquivos::testing::TempDir;

// Runs `task` on `io` to its end (bounded); results need not be default-constructible. Waits
// for the completion of the spawned task itself, not only for its result: a completion still
// queued when this returned would write into this frame after it was gone.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // The optional stays empty until the task yields its value, which is why T needs no default
  // constructor; if the task throws, it is never read.
  std::optional<T> out;
  std::exception_ptr failure;
  bool ended = false;
  // The task and the output reference are passed as parameters, not captured: a coroutine keeps
  // its parameters in its own frame, while captures would live only as long as the lambda object.
  auto wrapper = [](boost::asio::awaitable<T> t,
                    std::optional<T>& o) -> boost::asio::awaitable<void> {
    o.emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(io, wrapper(std::move(task), out), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  // A context that has run out of work stays stopped until restart, and later run_for calls would
  // return at once. The loop therefore restarts it after each slice, as the task may be waiting
  // for the pool.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended) {
    io.run_for(std::chrono::milliseconds(5));
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not end");
    io.restart();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}
// Tasks without a value need this overload, since std::optional<void> does not exist.
void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  ondix::arquivos::testing::run(io, std::move(task));
}

const std::string kSid = "0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6f";

// A set makes comparisons independent of the directory's order. The iterator throws on a missing
// folder, so an empty result also shows that the folder exists.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The callbacks capture `this`, so the harness must stay where it was built and outlive the
// recorder's use of it.
struct Harness {
  TempDir home;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  std::optional<std::string> session = kSid;
  // 2^40 bytes, so the space check passes unless a test lowers it.
  std::optional<std::uint64_t> free = 1ULL << 40;
  std::vector<std::pair<std::string, bool>> changes;
  std::shared_ptr<RecorderState> r;

  Harness() {
    RecorderEnvironment env;
    env.current_session = [this] { return session; };
    env.videos_folder = [this] { return std::optional<fs::path>(home.path()); };
    env.free_space = [this](const fs::path&) { return free; };
    env.on_active_change = [this](const std::string& sid, bool on) {
      changes.push_back({sid, on});
    };
    r = std::make_shared<RecorderState>(std::move(env), pool);
  }
  // Joining first lets pool jobs finish while the members their callbacks read still exist.
  ~Harness() { pool.join(); }
  fs::path folder() const { return fs::path(home.path()) / "Ondix Viewer"; }

  Result<std::uint64_t, Code> start(std::string ext = "webm", std::uint64_t partner = 12345678,
                                    std::string sid = kSid) {
    return run(io, start_recording(*r, {sid, partner, "2025-01-31 14h05", ext}));
  }
  // The span points into `bytes` without owning it; this holds because run returns only after the
  // write has ended.
  std::string chunk(std::optional<std::uint64_t> id, const std::string& bytes) {
    auto done = run(
        io,
        write_chunk(*r, id, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    return done ? "ok" : done.error();
  }
  // The prefix keeps an error code from being mistaken for a file name.
  std::string finish(std::uint64_t id) {
    auto name = run(io, finish_recording_by_id(*r, id));
    return name ? *name : "erro:" + name.error();
  }
};

// The default partner 12345678 is padded to nine digits and grouped in threes, giving 012 345 678;
// the date text appears as it was passed.
const std::string kName = "Sessão 012 345 678 - 2025-01-31 14h05";

// The table covers no open session, another session, an extension in capitals, an unlisted
// extension, and a partner of ten digits where the name has room for nine.
TEST(Recorder, StartRefusals) {
  Harness h;
  struct Case {
    std::optional<std::string> current;
    std::string sid, ext;
    std::uint64_t partner;
    std::string code;
  } cases[] = {
      {std::nullopt, kSid, "webm", 1, "sem_sessao"},
      {"11111111-54c1-4f37-9f0e-2b1a3c4d5e6f", kSid, "webm", 1, "sem_sessao"},
      {kSid, kSid, "MP4", 1, "invalido"},
      {kSid, kSid, "mkv", 1, "invalido"},
      {kSid, kSid, "mp4", 1000000000, "invalido"},
  };
  for (const auto& c : cases) {
    h.session = c.current;
    auto id = h.start(c.ext, c.partner, c.sid);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.code);
  }
  // The UI may send the ID in capitals; the session is the same.
  h.session = kSid;
  std::string upper = kSid;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(h.start("webm", 1, upper));
  // Exactly one change, and an active one: the refused starts before it must not have reported
  // anything.
  EXPECT_TRUE(h.changes.size() == 1 && h.changes[0].second);
}

TEST(Recorder, NoVideosFolderAndLowSpaceAtStart) {
  Harness h;
  // A copy of the environment with one callback replaced; the others still read the harness, and
  // both recorders share its pool.
  RecorderEnvironment env = h.r->environment();
  env.videos_folder = [] { return std::optional<fs::path>(); };
  RecorderState none(env, h.pool);
  auto id = run(h.io, start_recording(none, {kSid, 1, "2025-01-31 14h05", "webm"}));
  EXPECT_EQ(id.error(), "sem_pasta");
  // One byte below the reserve is already refused, and the refusal must leave neither a file nor
  // an active recording.
  h.free = kFreeSpaceReserve - 1;
  EXPECT_EQ(h.start().error(), "disco_cheio");
  EXPECT_TRUE(listing(h.folder()).empty());
  EXPECT_FALSE(h.r->active);
}

// The largest 64-bit value is accepted and the next one gives no id, so an overflow cannot wrap
// round to 0 and name another recording.
TEST(Recorder, HeaderForms) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", {}},
      {" 7", {}},
      {"7.0", {}},
      {"", {}},
      {std::nullopt, {}},
      {"+", {}},
      {"++7", {}},
      {"\t7", {}},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", {}},
  };
  for (const auto& c : cases) {
    // A missing header is a null pointer, distinct from a header that is present but empty; both
    // give no id.
    const std::string* h = c.header ? &*c.header : nullptr;
    EXPECT_EQ(parse_recording_id(h), c.id) << (c.header ? *c.header : "(none)");
  }
}

TEST(Recorder, ChunksGoToTheActiveRecordingOnly) {
  Harness h;
  auto id = h.start();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(h.chunk(std::nullopt, "x"), "sem_gravacao");
  EXPECT_EQ(h.chunk(*id + 1, "x"), "sem_gravacao");
  EXPECT_EQ(h.chunk(*id, "abc"), "ok");
  EXPECT_EQ(h.chunk(*id, ""), "ok");
  // Three bytes from "abc" and none from the empty chunk, which is accepted without changing the
  // count.
  EXPECT_EQ(h.r->active->recording_file.written, 3u);
  // A second start finishes and saves the first, then answers the next id.
  auto next = h.start();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 2u);
  EXPECT_TRUE(fs::exists(h.folder() / (kName + ".webm")));
  EXPECT_EQ(h.chunk(*id, "x"), "sem_gravacao");
  EXPECT_EQ(h.chunk(*next, "def"), "ok");
  EXPECT_EQ(h.finish(*id), "erro:sem_gravacao");
  // Both recordings have the same partner and time, so the second takes the " (1)" suffix instead
  // of replacing the first.
  EXPECT_EQ(h.finish(*next), kName + " (1).webm");
  EXPECT_EQ(h.finish(*next), "erro:sem_gravacao");
  // The second start reports the first recording's end before its own beginning, so the changes
  // alternate strictly.
  EXPECT_EQ(h.changes, (std::vector<std::pair<std::string, bool>>{
                           {kSid, true}, {kSid, false}, {kSid, true}, {kSid, false}}));
  // Finished in this run: shown by name; anything else is refused.
  EXPECT_EQ(*saved_recording(*h.r, kName + " (1).webm"), h.folder() / (kName + " (1).webm"));
  // The last name is well formed but was never saved; the others are refused for their form, among
  // them one of 256 characters.
  for (const std::string& bad : std::vector<std::string>{"a/b.webm", "..", ".", "", "a:b",
                                                         std::string(256, 'a'), "nunca.webm"})
    EXPECT_EQ(saved_recording(*h.r, bad).error(), "sem_gravacao") << bad;
  // Having been saved in this run is not enough: once the file is gone, its name is refused as
  // well.
  fs::remove(h.folder() / (kName + ".webm"));
  EXPECT_EQ(saved_recording(*h.r, kName + ".webm").error(), "sem_gravacao");
}

TEST(Recorder, DiskFullIsStickyAndTheRecordingStillFinishes) {
  Harness h;
  auto id = h.start();
  ASSERT_TRUE(id);
  h.free = kFreeSpaceReserve - 1;  // the disk fills while recording
  // Ten bytes short of the interval, so the next 20 bytes cross it and leave the file at the
  // interval plus 10.
  const std::string first(kFreeSpaceCheckInterval - 10, 'a');
  EXPECT_EQ(h.chunk(*id, first), "ok");  // below the check interval: not asked
  EXPECT_EQ(h.chunk(*id, std::string(20, 'b')), "disco_cheio");  // written, then checked
  const fs::path part = h.r->active->recording_file.part_path;
  EXPECT_EQ(fs::file_size(part), kFreeSpaceCheckInterval + 10);
  // Space is back, yet the next chunk is refused and the file keeps its size: the flag decides,
  // not a new measurement.
  h.free = 1ULL << 40;
  EXPECT_EQ(h.chunk(*id, "c"), "disco_cheio");
  EXPECT_EQ(fs::file_size(part), kFreeSpaceCheckInterval + 10);
  // Refused chunks do not spoil what was written before; finishing keeps all of it, including the
  // chunk that met the full disk.
  EXPECT_EQ(h.finish(*id), kName + ".webm");
  EXPECT_EQ(fs::file_size(h.folder() / (kName + ".webm")), kFreeSpaceCheckInterval + 10);
}

TEST(Recorder, EmptyDiscardedAndExit) {
  Harness h;
  auto id = h.start("mp4");
  ASSERT_TRUE(id);
  // A recording without a single byte is reported as empty, and its \".part\" file is removed.
  EXPECT_EQ(h.finish(*id), "erro:vazia");
  EXPECT_TRUE(listing(h.folder()).empty());
  // Discard: another id changes nothing; the active one's file goes.
  id = h.start("mp4");
  run(h.io, discard_recording(*h.r, *id + 5));
  EXPECT_TRUE(h.r->active);
  run(h.io, discard_recording(*h.r, *id));
  EXPECT_FALSE(h.r->active);
  EXPECT_TRUE(listing(h.folder()).empty());
  // At exit with a chunk being written (the lock held): the ".part" stays for the repair.
  id = h.start("mp4");
  EXPECT_EQ(h.chunk(*id, "not rewritten"), "ok");
  // Taking the only permit puts the recorder in the state of a chunk write in progress, so the
  // exit save must give up at once.
  ASSERT_TRUE(h.r->active_lock.try_acquire());
  save_recording_on_exit(*h.r);
  EXPECT_EQ(listing(h.folder()), std::set<std::string>{kName + ".mp4.part"});
  h.r->active_lock.release();
  // With the lock free: the fragmented file gets its final name at once, without a rewrite.
  save_recording_on_exit(*h.r);
  EXPECT_FALSE(h.r->active);
  EXPECT_EQ(listing(h.folder()), std::set<std::string>{kName + ".mp4"});
  // These bytes are no MP4, so finding them unchanged shows that the exit path only renamed the
  // file.
  EXPECT_EQ(ondix::arquivos::testing::read_file(h.folder() / (kName + ".mp4")), "not rewritten");
  save_recording_on_exit(*h.r);  // nothing active: nothing happens
}

// The tray's exit waits for the active recording to be finished as the finish command would: a
// recording Chromium made becomes a progressive MP4 (its boxes in that order), the one "mostrar"
// can find; with nothing active it does nothing.
TEST(Recorder, TheTraysExitFinishesTheActiveRecordingWithItsRewrite) {
  Harness h;
  auto id = h.start("mp4");
  ASSERT_TRUE(id);
  std::ifstream in(std::string(ONDIX_GRAVACAO_AMOSTRAS) + "/mediarecorder.mp4", std::ios::binary);
  const std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the split below: a shorter sample would make substr throw or leave the second chunk
  // empty.
  ASSERT_GT(sample.size(), 1000u);
  EXPECT_EQ(h.chunk(*id, sample.substr(0, 1000)), "ok");
  EXPECT_EQ(h.chunk(*id, sample.substr(1000)), "ok");
  run(h.io, finish_active_recording(*h.r));
  EXPECT_FALSE(h.r->active);
  EXPECT_EQ(listing(h.folder()), std::set<std::string>{kName + ".mp4"});
  const std::string out = ondix::arquivos::testing::read_file(h.folder() / (kName + ".mp4"));
  std::vector<std::string> boxes;
  // Walks the top-level boxes: four bytes of big-endian size, four of type, then a jump by the
  // size, which counts the header.
  for (std::size_t at = 0; at + 8 <= out.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + at);
    std::uint64_t size = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    // A size of 1 means the real size follows in bytes 8 to 15; the rewritten mdat has this form
    // whatever its length.
    if (size == 1 && at + 16 <= out.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | p[i];
    }
    boxes.push_back(out.substr(at + 4, 4));
    // A size below the 8-byte header cannot be right, and 0 would keep the loop in place for ever.
    if (size < 8) break;
    at += size;
  }
  EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_TRUE(saved_recording(*h.r, kName + ".mp4"));
  run(h.io, finish_active_recording(*h.r));  // nothing active: nothing happens
  EXPECT_EQ(listing(h.folder()), std::set<std::string>{kName + ".mp4"});
}

}  // namespace
}  // namespace ondix::app::gravacao
