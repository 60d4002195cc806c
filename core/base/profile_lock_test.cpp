#include "core/base/profile_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace ondix::base {
namespace {

namespace fs = std::filesystem;

struct LockTemp {
  LockTemp() {
    std::string t = (fs::temp_directory_path() / "ondix-trava-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~LockTemp() { fs::remove_all(path); }
  fs::path path;
};

// The lock is the process's: each taker runs in a child of its own, which reports the outcome
// as its exit status (`hold` decides when it ends).
int outcome_in_child(
    const fs::path& folder, const std::function<void()>& hold = [] {},
    const std::function<bool()>& give_up = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A taker that would wait without end is ended instead, and the outcome is -1.
    ::alarm(60);
    const auto lock = hold_profile_lock(folder, give_up);
    hold();
    ::_exit(static_cast<int>(lock.outcome));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr int kHeld = static_cast<int>(ProfileLock::Outcome::held);
constexpr int kInUse = static_cast<int>(ProfileLock::Outcome::in_use);
constexpr int kFailed = static_cast<int>(ProfileLock::Outcome::failed);
constexpr int kStopped = static_cast<int>(ProfileLock::Outcome::stopped);

// One holder at a time; a holder that ended, however it ended, leaves the profile free.
TEST(ProfileLock, OneHolderAtATimeAndNoneAfterItEnds) {
  LockTemp t;
  // While a first process holds the profile, a second one finds it in use (else the first ends
  // with 100).
  EXPECT_EQ(outcome_in_child(t.path,
                             [&] {
                               if (outcome_in_child(t.path) != kInUse) ::_exit(100);
                             }),
            kHeld);
  // The first has ended: the profile is free again.
  EXPECT_EQ(outcome_in_child(t.path), kHeld);
  struct stat st {};
  ASSERT_EQ(::lstat((t.path / kProfileLockFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The lock file renamed, moved out of the folder or removed while its program runs leaves the
// profile held: a second taker finds it in use rather than a free file at the name, and can still
// tell which process holds it.
TEST(ProfileLock, TheLockFileGoneFromItsNameLeavesTheProfileHeld) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& folder)> move;
  };
  const Case cases[] = {
      {"renamed",
       [](const fs::path& at, const fs::path& folder) { fs::rename(at, folder / "outro-nome"); }},
      {"moved out of the folder",
       [](const fs::path& at, const fs::path& folder) {
         fs::rename(at, folder.parent_path() / (folder.filename().string() + "-trava"));
       }},
      {"removed", [](const fs::path& at, const fs::path&) { fs::remove(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockTemp t;
    const fs::path at = t.path / kProfileLockFileName;
    EXPECT_EQ(outcome_in_child(t.path,
                               [&] {
                                 c.move(at, t.path);
                                 if (outcome_in_child(t.path) != kInUse) ::_exit(100);
                                 // The holder is still found (the second taker is a child).
                                 const pid_t holder = ::getpid();
                                 const pid_t asker = ::fork();
                                 if (asker == 0) ::_exit(profile_holder(t.path) == holder ? 0 : 1);
                                 int status = 0;
                                 if (::waitpid(asker, &status, 0) != asker || status != 0)
                                   ::_exit(101);
                               }),
              kHeld);
    // The holder has ended: the profile is free again.
    EXPECT_EQ(outcome_in_child(t.path), kHeld);
    fs::remove(t.path.parent_path() / (t.path.filename().string() + "-trava"));
  }
}

// Whatever stands at the lock's name other than a file (a FIFO, a link, an empty folder) is
// replaced by the lock, at once and without writing through a link; the lock so made holds the
// profile as any other. What cannot be replaced (a folder with something in it) is no lock.
TEST(ProfileLock, WhateverStandsAtTheNameIsReplacedByTheLock) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& folder)> place;
    int outcome;
  };
  const Case cases[] = {
      {"fifo",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       kHeld},
      {"link to a file",
       [](const fs::path& at, const fs::path& folder) {
         std::ofstream(folder / "alvo") << "original";
         fs::create_symlink(folder / "alvo", at);
       },
       kHeld},
      {"link to nothing",
       [](const fs::path& at, const fs::path& folder) { fs::create_symlink(folder / "nada", at); },
       kHeld},
      {"empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       kHeld},
      {"folder with a file",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         std::ofstream(at / "dentro") << "x";
       },
       kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockTemp t;
    const fs::path at = t.path / kProfileLockFileName;
    c.place(at, t.path);
    if (c.outcome != kHeld) {
      EXPECT_EQ(outcome_in_child(t.path), c.outcome);
      continue;
    }
    // While the first holds the lock it made, a second finds the profile in use.
    EXPECT_EQ(outcome_in_child(t.path,
                               [&] {
                                 if (outcome_in_child(t.path) != kInUse) ::_exit(100);
                               }),
              kHeld);
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (fs::exists(t.path / "alvo")) {
      EXPECT_EQ(fs::file_size(t.path / "alvo"), 8u);
    }
    EXPECT_FALSE(fs::exists(t.path / "nada"));
  }
}

// A lock kept on the profile folder by anything else never keeps a taker waiting for good: the
// folder's turn is needed only to replace something at the lock's name, and then is waited for a
// bounded time, or until the taker is told to give up.
TEST(ProfileLock, ALockOnTheFolderKeepsNoTakerWaiting) {
  struct Case {
    const char* name;
    bool fifo_at_name;
    bool give_up;
    int outcome;
  };
  const Case cases[] = {
      {"nothing to replace", false, false, kHeld},
      {"a FIFO to replace", true, false, kFailed},
      {"a FIFO to replace, told to give up", true, true, kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockTemp t;
    if (c.fifo_at_name) {
      ASSERT_EQ(::mkfifo((t.path / kProfileLockFileName).c_str(), 0600), 0);
    }
    const int folder = ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    EXPECT_EQ(outcome_in_child(
                  t.path, [] {}, [&] { return c.give_up; }),
              c.outcome);
    ::close(folder);
  }
}

}  // namespace
}  // namespace ondix::base
