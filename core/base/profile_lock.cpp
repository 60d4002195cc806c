#include "core/base/profile_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ondix::base {

namespace {

// The lock this process holds, and the one handed over to it; -1 for none.
int g_held_lock = -1;
int g_handed_over_lock = -1;

bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

ProfileLock lock_failure(const std::filesystem::path& file, int e) {
  return ProfileLock{ProfileLock::Outcome::failed, file.string() + ": " + std::strerror(e)};
}

// The lock file is the program's own, in its own folder: anything else found at its name (a FIFO,
// a link, a folder, a device) is replaced by a new file rather than opened, followed or left to
// keep the program from holding its profile.
ProfileLock take_lock_file(int dir, const std::filesystem::path& file) {
  const char* name = kProfileLockFileName;
  bool replaced = false;
  struct stat found {};
  if (::fstatat(dir, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(found.st_mode)) {
    if (::unlinkat(dir, name, S_ISDIR(found.st_mode) ? AT_REMOVEDIR : 0) != 0)
      return lock_failure(file, errno);
    replaced = true;
  }
  // O_NONBLOCK: should a FIFO still come between the look and the open, it does not hold the start.
  const int fd =
      ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return lock_failure(file, errno);
  struct stat st {};
  const int e = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (e != 0) {
    ::close(fd);
    return lock_failure(file, e);
  }
  // A lock handed over is already this process's: a second lock of the same file through the
  // descriptor just opened would collide with it.
  const int handed_over = g_handed_over_lock;
  g_handed_over_lock = -1;
  if (handed_over >= 0) {
    if (same_file(handed_over, fd) && ::flock(handed_over, LOCK_EX | LOCK_NB) == 0) {
      ::close(fd);
      g_held_lock = handed_over;
      return ProfileLock{ProfileLock::Outcome::held, {}, replaced};
    }
    ::close(handed_over);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return ProfileLock{ProfileLock::Outcome::in_use, {}, replaced};
    return lock_failure(file, e);
  }
  g_held_lock = fd;
  return ProfileLock{ProfileLock::Outcome::held, {}, replaced};
}

}  // namespace

ProfileLock hold_profile_lock(const std::filesystem::path& folder) {
  const auto file = folder / kProfileLockFileName;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return lock_failure(folder, errno);
  // Programs starting on this profile take turns for the few calls below, so that the name one of
  // them has just made its lock is never taken for something to replace by another.
  while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
  }
  ProfileLock lock = take_lock_file(dir, file);
  ::close(dir);
  return lock;
}

void take_handed_over_profile_lock() {
  const char* v = std::getenv(kProfileLockVariable);
  if (v == nullptr) return;
  const std::string_view text(v);
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  const bool named = ec == std::errc{} && end == text.data() + text.size() && fd > 2;
  ::unsetenv(kProfileLockVariable);
  // Only a descriptor of a regular file is taken; whose lock it is, hold_profile_lock decides.
  struct stat st {};
  if (!named || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  g_handed_over_lock = fd;
}

void hand_over_profile_lock() {
  if (g_held_lock < 0) return;
  if (::fcntl(g_held_lock, F_SETFD, 0) != 0) return;
  ::setenv(kProfileLockVariable, std::to_string(g_held_lock).c_str(), 1);
}

}  // namespace ondix::base
