#include "core/base/profile_lock.h"

#include <gtest/gtest.h>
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
    const fs::path& folder, const std::function<void()>& hold = [] {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    const auto lock = hold_profile_lock(folder);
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

// Something other than a file of its own at the lock's name: no lock, at once, and nothing
// written through a link.
TEST(ProfileLock, AFifoOrALinkAtTheNameIsNoLock) {
  LockTemp t;
  ASSERT_EQ(::mkfifo((t.path / kProfileLockFileName).c_str(), 0600), 0);
  EXPECT_EQ(outcome_in_child(t.path), kFailed);
  fs::remove(t.path / kProfileLockFileName);
  std::ofstream(t.path / "alvo") << "original";
  fs::create_symlink(t.path / "alvo", t.path / kProfileLockFileName);
  EXPECT_EQ(outcome_in_child(t.path), kFailed);
  EXPECT_EQ(fs::file_size(t.path / "alvo"), 8u);
}

}  // namespace
}  // namespace ondix::base
