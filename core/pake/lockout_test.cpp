/*
 * Checks the lockout rules against a hand-moved clock, then the JSON reading rules, then the file
 * functions on a real temporary folder. The clock tests build a guard with fresh(), register
 * failures and successes, and compare both the returned outcome and the stored snapshot. The file
 * tests share the LockoutFile fixture, which gives each test its own folder and removes it
 * afterwards.
 */
#include "core/pake/lockout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace ondix::pake {
namespace {

// A settable clock shared with the guard.
struct FakeClock {
  // The time sits behind a shared pointer that the clock function also holds, so advance() reaches
  // guards already built and the function stays valid after the FakeClock is gone.
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'000'000);
  Clock clock() const {
    return [n = now] { return *n; };
  }
  void advance(std::uint64_t s) const { *now += s; }
};

LockoutGuard fresh(const FakeClock& c, Lockout l = {}) { return LockoutGuard(l, c.clock()); }

// Outcomes are dropped, so callers must keep track of the count: once the fifth failure locks,
// further ones in the loop are not counted.
void fail_times(LockoutGuard& g, int n) {
  for (int i = 0; i < n; ++i) g.register_failure();
}

TEST(Lockout, FiveFailuresLockForTenMinutes) {
  FakeClock c;
  auto g = fresh(c);
  EXPECT_EQ(g.attempts_left(), 5u);
  for (std::uint32_t left : {4u, 3u, 2u, 1u}) {
    EXPECT_EQ(g.register_failure(), FailureOutcome(AttemptsLeft{left}));
  }
  EXPECT_EQ(g.register_failure(), FailureOutcome(Locked{600}));
  // Locking puts the failure counter back to 0 and counts one lock, which ends at 1000000 + 600.
  EXPECT_EQ(g.snapshot(), (Lockout{0, 1, *c.now + 600}));
  EXPECT_EQ(g.attempts_left(), 0u);
  EXPECT_EQ(g.remaining(), 600u);

  c.advance(100);
  EXPECT_EQ(g.remaining(), 500u);
  const auto before = g.snapshot();
  // A failure 100 s into the lock reports the remaining 500 s and leaves the record untouched, so
  // the lock is not extended.
  EXPECT_EQ(g.register_failure(), FailureOutcome(Locked{500}));
  EXPECT_EQ(g.snapshot(), before);

  // This lands exactly on the end of the lock, which already counts as unlocked, with all five
  // attempts back.
  c.advance(500);
  EXPECT_EQ(g.remaining(), std::nullopt);
  EXPECT_EQ(g.attempts_left(), 5u);
}

TEST(Lockout, LocksDoubleWithinADayUpToTheCap) {
  FakeClock c;
  auto g = fresh(c);
  // The eighth lock is 600 << 7 = 76800 s. The ninth would be 153600 s and is held at one day.
  const std::uint64_t expected[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400, 86400};
  for (std::uint64_t secs : expected) {
    fail_times(g, 4);
    EXPECT_EQ(g.register_failure(), FailureOutcome(Locked{secs}));
    c.advance(secs + 600);  // ten minutes after the lock ended: still the same series
  }
  EXPECT_EQ(g.snapshot().lock_count, 10u);
}

TEST(Lockout, StoredLockCountIsCapped) {
  FakeClock c;
  // Four stored failures make the next one lock. A lock count of 20 is above the largest shift of
  // 16, and the result still comes out at the one-day cap.
  auto g = fresh(c, Lockout{4, 20, std::nullopt});
  EXPECT_EQ(g.register_failure(), FailureOutcome(Locked{86400}));
}

TEST(Lockout, SuccessKeepsTheSeriesButADayForgetsIt) {
  FakeClock c;
  auto g = fresh(c);
  fail_times(g, 5);
  c.advance(600 + 60);
  fail_times(g, 3);
  // Success clears the three failures but keeps the lock count of 1, so the next five failures
  // lock for 600 << 1 = 1200 s.
  g.register_success();
  EXPECT_EQ(g.snapshot().consecutive_failures, 0u);
  EXPECT_EQ(g.snapshot().lock_count, 1u);
  fail_times(g, 4);
  EXPECT_EQ(g.register_failure(), FailureOutcome(Locked{1200}));

  // A day after the end of the last lock the history is cleared before counting.
  c.advance(1200 + 86400);
  // Exactly 86400 s after the end is already old enough. The lock count and end time are cleared
  // first, and this failure becomes the first of a new series.
  EXPECT_EQ(g.register_failure(), FailureOutcome(AttemptsLeft{4}));
  EXPECT_EQ(g.snapshot(), (Lockout{1, 0, std::nullopt}));
  fail_times(g, 3);
  EXPECT_EQ(g.register_failure(), FailureOutcome(Locked{600}));
}

TEST(Lockout, ClonesShareOneRecord) {
  FakeClock c;
  auto a = fresh(c);
  LockoutGuard b = a;
  a.register_failure();
  EXPECT_EQ(b.attempts_left(), 4u);
}

TEST(Lockout, SaturatesNearTheEndOfTime) {
  FakeClock c;
  *c.now = UINT64_MAX - 10;
  // Ten seconds before the largest value, adding 600 would wrap to a time in the past. The stored
  // end stops at UINT64_MAX, while the outcome still reports 600 s.
  auto g = fresh(c, Lockout{4, 0, std::nullopt});
  EXPECT_EQ(g.register_failure(), FailureOutcome(Locked{600}));
  EXPECT_EQ(g.snapshot().locked_until, UINT64_MAX);
}

TEST(Lockout, ChangesRunTheHookOfEveryCopy) {
  FakeClock c;
  auto g = fresh(c);
  int changes = 0;
  // Set through g but expected to fire for changes made through the copy, since the hook belongs
  // to the shared state.
  g.on_change([&] { ++changes; });
  LockoutGuard copy = g;
  copy.register_success();  // nothing to reset
  EXPECT_EQ(changes, 0);
  copy.register_failure();
  EXPECT_EQ(changes, 1);
  g.register_success();
  EXPECT_EQ(changes, 2);
  // Each counted failure runs the hook once, the locking one included: 2 + 5 = 7.
  fail_times(copy, 5);
  EXPECT_EQ(changes, 7);
  copy.register_failure();  // locked: nothing counted
  EXPECT_EQ(changes, 7);
}

TEST(LockoutJson, WriteAndReadRules) {
  EXPECT_EQ(lockout_to_json({2, 0, std::nullopt}), R"({"consecutive_failures":2,"lock_count":0})");
  EXPECT_EQ(lockout_to_json({0, 1, 1600}),
            R"({"consecutive_failures":0,"lock_count":1,"locked_until":1600})");
  // An empty second value means that the text must be refused. Objects may have any key order,
  // unknown keys and a null end time, and an array gives the fields by position. Missing or
  // repeated fields, trailing text, and negative, fractional or too large numbers are errors.
  const std::pair<std::string, std::optional<Lockout>> cases[] = {
      {R"({"consecutive_failures":2,"lock_count":0})", Lockout{2, 0, std::nullopt}},
      {R"({"lock_count":1,"locked_until":null,"consecutive_failures":3,"x":[1]})",
       Lockout{3, 1, std::nullopt}},
      {R"([1,2,99])", Lockout{1, 2, 99}},
      {R"([1,2])", Lockout{1, 2, std::nullopt}},
      {" {\"consecutive_failures\":0,\"lock_count\":0} \n", Lockout{}},
      {R"({"consecutive_failures":2})", std::nullopt},
      {R"({"consecutive_failures":2,"lock_count":0,"lock_count":1})", std::nullopt},
      {R"({"consecutive_failures":2,"lock_count":0} x)", std::nullopt},
      {R"({"consecutive_failures":-1,"lock_count":0})", std::nullopt},
      {R"({"consecutive_failures":1.5,"lock_count":0})", std::nullopt},
      {R"({"consecutive_failures":4294967296,"lock_count":0})", std::nullopt},
      {R"([1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto r = lockout_from_json(text);
    if (expected) {
      // The streamed std::get runs only when the assertion fails, which is when the variant does
      // hold the error text.
      ASSERT_TRUE(std::holds_alternative<Lockout>(r)) << text << ": " << std::get<std::string>(r);
      EXPECT_EQ(std::get<Lockout>(r), *expected) << text;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(r)) << text;
    }
  }
}

class LockoutFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's folders;
    // the removal below clears leftovers of an earlier run that had the same id.
    dir_ = std::filesystem::temp_directory_path() /
           ("ondix-lockout-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The "perfil" level is not created by SetUp, so a first save has to create it.
  std::filesystem::path file() const { return dir_ / "perfil" / "bloqueio.json"; }
  std::filesystem::path dir_;
};

TEST_F(LockoutFile, SaveCreatesTheFolderAndLoadReadsItBack) {
  EXPECT_EQ(load_lockout(file()), Lockout{});  // missing: default
  const Lockout l{3, 2, 123456};
  ASSERT_TRUE(save_lockout(file(), l));
  EXPECT_EQ(load_lockout(file()), l);
  // This record is shorter than the one before, so remains of the old text would show up as
  // invalid JSON.
  ASSERT_TRUE(save_lockout(file(), Lockout{1, 0, std::nullopt}));
  EXPECT_EQ(load_lockout(file()), (Lockout{1, 0, std::nullopt}));
  // No temporary is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"bloqueio.json"});
}

// Saves from several threads at once, with a reader beside them: every read finds one whole
// record (a shared temporary opened with O_TRUNC let one save truncate another's file).
TEST_F(LockoutFile, ConcurrentSavesNeverLeaveAPartialRecord) {
  // The file must exist before the reader starts, because a missing file reads as empty text,
  // which counts as invalid.
  ASSERT_TRUE(save_lockout(file(), Lockout{0, 0, std::nullopt}));
  std::atomic<bool> done{false};
  std::atomic<int> invalid{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      // Reads the file directly because load_lockout replaces invalid content with the default and
      // would hide a partial record.
      std::ifstream in(file(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      ++reads;
      if (std::holds_alternative<std::string>(lockout_from_json(text.str()))) ++invalid;
    }
  });
  std::vector<std::thread> writers;
  for (std::uint32_t w = 0; w < 4; ++w) {
    // `w` is captured by value since the loop changes it while the threads run. The four writers
    // make 600 saves in all.
    writers.emplace_back([&, w] {
      for (std::uint32_t i = 0; i < 150; ++i) {
        // Records of different lengths, so a truncated or mixed file shows.
        Lockout l{i, w,
                  w % 2 ? std::optional<std::uint64_t>(1'000'000'000ULL * (i + 1)) : std::nullopt};
        EXPECT_TRUE(save_lockout(file(), l));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so the reader covers every save; joining it makes
  // the counters final before they are checked.
  done = true;
  reader.join();
  EXPECT_EQ(invalid, 0) << "of " << reads << " reads";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(LockoutFile, BadFileRestartsAndAFailedWriteKeepsTheOldRecord) {
  std::filesystem::create_directories(file().parent_path());
  { std::ofstream(file()) << R"({"consecutive_failures":2})"; }
  // The text lacks lock_count, so it is refused whole: the failure count of 2 is dropped too.
  EXPECT_EQ(load_lockout(file()), Lockout{});
  { std::ofstream(file()) << R"({"consecutive_failures":2,"lock_count":0})"; }
  EXPECT_EQ(load_lockout(file()), (Lockout{2, 0, std::nullopt}));

  // The folder cannot be made (a file stands in its way): the write fails.
  const auto blocked = dir_ / "arquivo" / "bloqueio.json";
  { std::ofstream(dir_ / "arquivo") << "x"; }
  // The parent is a regular file, so creating the folder fails and nothing is written; the record
  // in the other folder must still read back unchanged.
  EXPECT_FALSE(save_lockout(blocked, Lockout{4, 4, 4}));
  EXPECT_EQ(load_lockout(file()), (Lockout{2, 0, std::nullopt}));
}

}  // namespace
}  // namespace ondix::pake
