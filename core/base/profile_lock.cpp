#include "core/base/profile_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace ondix::base {

namespace {

// The lock this process holds, and the one handed over to it; -1 for none. Each of a lock file
// and of the profile folder.
int g_held_lock = -1;
int g_handed_over_lock = -1;
int g_held_folder = -1;
int g_handed_over_folder = -1;

bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

ProfileLock lock_failure(const std::filesystem::path& file, int e) {
  return ProfileLock{ProfileLock::Outcome::failed, file.string() + ": " + std::strerror(e)};
}

// What a file system without locks answers: an NFS mount whose lock service is not running
// (ENOLCK), some FUSE file systems (EOPNOTSUPP, ENOSYS).
bool no_locks_here(int e) { return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS; }

bool other_than_file_at_name(int dir, struct stat& found) {
  return ::fstatat(dir, kProfileLockFileName, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISREG(found.st_mode);
}

// The regular file at the lock's name, made when nothing is there; -1 with errno otherwise, and
// `other` set when something else stands at the name. Looked at before it is opened, so that no
// device or link there is opened; O_NONBLOCK: should a FIFO still come between the look and the
// open, it does not hold the start.
int open_lock_file(int dir, bool& other) {
  struct stat st {};
  other = other_than_file_at_name(dir, st);
  if (other) {
    errno = EEXIST;
    return -1;
  }
  const int fd = ::openat(dir, kProfileLockFileName,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    other = other_than_file_at_name(dir, st);
    errno = e;
    return -1;
  }
  const bool looked = ::fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    const int e = looked ? EINVAL : errno;
    other = looked;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

enum class Turn { taken, no_locks, busy, given_up, failed };

// The profile folder's turn among programs replacing what stands at the lock's name. Waited for
// in short naps (a lock gives no notice when it is let go), for a bounded time.
Turn take_folder_turn(int dir, const std::function<bool()>& give_up, int& error) {
  const timespec nap{0, 20'000'000};
  for (auto left = kProfileFolderTurnBound;;) {
    if (::flock(dir, LOCK_EX | LOCK_NB) == 0) return Turn::taken;
    error = errno;
    if (error == EINTR) continue;
    if (no_locks_here(error)) return Turn::no_locks;
    if (error != EWOULDBLOCK) return Turn::failed;
    if (give_up && give_up()) return Turn::given_up;
    if (left <= std::chrono::milliseconds(0)) return Turn::busy;
    ::nanosleep(&nap, nullptr);
    left -= std::chrono::milliseconds(nap.tv_nsec / 1'000'000);
  }
}

// The lock file is the program's own, in its own folder: anything else found at its name (a FIFO,
// a link, a folder, a device) is replaced by a new file rather than opened, followed or left to
// keep the program from holding its profile. Called with the folder's turn.
std::optional<int> replace_at_name(int dir, bool& replaced) {
  struct stat found {};
  if (!other_than_file_at_name(dir, found)) return std::nullopt;
  if (::unlinkat(dir, kProfileLockFileName, S_ISDIR(found.st_mode) ? AT_REMOVEDIR : 0) != 0)
    return errno;
  replaced = true;
  return std::nullopt;
}

// The holder's process id, in the lock file it holds (see profile_holder).
void write_holder(int fd) {
  const auto text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  (void)::pwrite(fd, text.data(), text.size(), 0);
}

// Whether process `pid` has the file `st` open.
bool has_open(pid_t pid, const struct stat& st) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat open_file {};
    if (::stat(it->path().c_str(), &open_file) == 0 && open_file.st_dev == st.st_dev &&
        open_file.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// The process id written in the lock file `fd`, when the file is held locked (by anyone).
std::optional<pid_t> locked_holder_id(int fd) {
  struct stat st {};
  char text[32] = {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const auto n = regular ? ::pread(fd, text, sizeof text - 1, 0) : -1;
  const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (n <= 0 || !locked) return std::nullopt;
  std::string_view digits(text, static_cast<std::size_t>(n));
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 1) return std::nullopt;
  return pid;
}

// The program that holds the profile folder `dir` locked: a process of this user that has the
// folder open, holds its lock (as the kernel lists it), and holds locked a file of its own that
// names it, wherever that file now is. None for anything else that locks the folder (another
// user's process, any process without such a file), which never counts as a program.
std::optional<pid_t> folder_holder(int dir) {
  struct stat folder {};
  if (::fstat(dir, &folder) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid_text, where;
    fields >> id >> kind;
    if (kind != "FLOCK") continue;  // a waiter's line ("->") or another kind of lock
    fields >> mode >> access >> pid_text >> where;
    const auto colon = where.rfind(':');
    if (colon == std::string::npos || where.substr(colon + 1) != std::to_string(folder.st_ino))
      continue;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc{} || pid <= 1 || pid == ::getpid()) continue;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat owner {};
    if (::stat(proc.c_str(), &owner) != 0 || owner.st_uid != ::geteuid() || !has_open(pid, folder))
      continue;
    std::error_code ec2;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec2), stop; !ec2 && it != stop;
         it.increment(ec2)) {
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      const auto named = file ? locked_holder_id(fd) : std::nullopt;
      ::close(fd);
      if (named == pid) return pid;
    }
  }
  return std::nullopt;
}

enum class FolderLock { held, in_use, elsewhere };

// The profile folder's own lock, kept for the program's life beside the lock file's: the file can
// be renamed or removed while the program runs, the folder that holds the profile's files cannot
// be taken from under them. Taken at once or not at all. `kept` is the descriptor that holds it
// (`dir`, or one handed over across an exec). `elsewhere` when another process that is no
// program locks the folder, or the folder cannot be locked at all: the lock file alone decides
// then, as it says why it cannot be locked.
FolderLock lock_folder(int dir, int& kept) {
  const int handed_over = g_handed_over_folder;
  g_handed_over_folder = -1;
  if (handed_over >= 0) {
    if (same_file(handed_over, dir) && ::flock(handed_over, LOCK_EX | LOCK_NB) == 0) {
      kept = handed_over;
      return FolderLock::held;
    }
    ::close(handed_over);
  }
  for (;;) {
    if (::flock(dir, LOCK_EX | LOCK_NB) == 0) {
      kept = dir;
      return FolderLock::held;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return FolderLock::elsewhere;
    return folder_holder(dir) ? FolderLock::in_use : FolderLock::elsewhere;
  }
}

ProfileLock lock(int fd, const std::filesystem::path& file, bool replaced) {
  // A lock handed over is already this process's: a second lock of the same file through the
  // descriptor just opened would collide with it.
  const int handed_over = g_handed_over_lock;
  g_handed_over_lock = -1;
  if (handed_over >= 0) {
    if (same_file(handed_over, fd) && ::flock(handed_over, LOCK_EX | LOCK_NB) == 0) {
      ::close(fd);
      g_held_lock = handed_over;
      write_holder(handed_over);
      return ProfileLock{ProfileLock::Outcome::held, {}, replaced};
    }
    ::close(handed_over);
  }
  const int e = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  if (e == EWOULDBLOCK) {
    ::close(fd);
    return ProfileLock{ProfileLock::Outcome::in_use, {}, replaced};
  }
  if (e != 0 && !no_locks_here(e)) {
    ::close(fd);
    return lock_failure(file, e);
  }
  // Where no lock can be had, the program runs as it did before it locked its profile: refusing
  // to start would leave such a home with no program at all.
  g_held_lock = fd;
  ProfileLock held{ProfileLock::Outcome::held, {}, replaced};
  if (e != 0) {
    held.unlocked = true;
    held.error = file.string() + ": " + std::strerror(e);
  } else {
    write_holder(fd);
  }
  return held;
}

ProfileLock hold_in(int dir, const std::filesystem::path& folder,
                    const std::function<bool()>& give_up, int& folder_kept) {
  const auto file = folder / kProfileLockFileName;
  if (lock_folder(dir, folder_kept) == FolderLock::in_use)
    return ProfileLock{ProfileLock::Outcome::in_use, {}};
  bool other = false;
  int fd = open_lock_file(dir, other);
  bool replaced = false;
  if (fd < 0 && other && folder_kept >= 0) {
    // The folder's lock is the folder's turn too.
    if (auto failed = replace_at_name(dir, replaced)) return lock_failure(file, *failed);
    fd = open_lock_file(dir, other);
  } else if (fd < 0 && other) {
    int e = 0;
    switch (take_folder_turn(dir, give_up, e)) {
      case Turn::taken:
      case Turn::no_locks:
        break;
      case Turn::given_up:
        return ProfileLock{ProfileLock::Outcome::stopped, {}};
      case Turn::busy:
        return ProfileLock{ProfileLock::Outcome::failed,
                           folder.string() + ": outro processo mantém a pasta do perfil travada"};
      case Turn::failed:
        return lock_failure(folder, e);
    }
    if (auto failed = replace_at_name(dir, replaced)) return lock_failure(file, *failed);
    fd = open_lock_file(dir, other);
  }
  if (fd < 0) return lock_failure(file, errno);
  return lock(fd, file, replaced);
}

}  // namespace

ProfileLock hold_profile_lock(const std::filesystem::path& folder,
                              const std::function<bool()>& give_up) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return lock_failure(folder, errno);
  // The folder's turn, when taken without its lock, is let go with its descriptor, once the
  // file's lock is held; its lock is kept only with the profile.
  int folder_kept = -1;
  ProfileLock held = hold_in(dir, folder, give_up, folder_kept);
  if (held.outcome == ProfileLock::Outcome::held && folder_kept >= 0) {
    g_held_folder = folder_kept;
  } else if (folder_kept >= 0 && folder_kept != dir) {
    ::close(folder_kept);
  }
  if (g_held_folder != dir) ::close(dir);
  return held;
}

std::optional<pid_t> profile_holder(const std::filesystem::path& folder) {
  const auto file = folder / kProfileLockFileName;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Free: nobody to ask.
    const auto pid = regular ? locked_holder_id(fd) : std::nullopt;
    ::close(fd);
    if (pid && *pid != ::getpid() && has_open(*pid, st)) return pid;
  }
  // The file at the name is not the holder's (it was renamed or replaced while the holder ran):
  // the folder's lock tells.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  const bool locked = ::flock(dir, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  const auto pid = locked ? folder_holder(dir) : std::nullopt;
  ::close(dir);
  return pid;
}

void take_handed_over_profile_lock() {
  const char* v = std::getenv(kProfileLockVariable);
  if (v == nullptr) return;
  // "<file>" or "<file>,<folder>" (an earlier program handed over the file's lock alone).
  const std::string_view text(v);
  const auto comma = text.find(',');
  const auto number = [](std::string_view t) {
    int fd = -1;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), fd);
    return ec == std::errc{} && end == t.data() + t.size() && fd > 2 ? fd : -1;
  };
  const int fd = number(text.substr(0, comma));
  const int folder = comma == std::string_view::npos ? -1 : number(text.substr(comma + 1));
  ::unsetenv(kProfileLockVariable);
  // Only descriptors of a regular file and of a folder are taken; whose locks they are,
  // hold_profile_lock decides.
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_handed_over_lock = fd;
  }
  if (folder >= 0 && folder != fd && ::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::fcntl(folder, F_SETFD, FD_CLOEXEC);
    g_handed_over_folder = folder;
  }
}

void hand_over_profile_lock() {
  if (g_held_lock < 0) return;
  if (::fcntl(g_held_lock, F_SETFD, 0) != 0) return;
  std::string named = std::to_string(g_held_lock);
  if (g_held_folder >= 0 && ::fcntl(g_held_folder, F_SETFD, 0) == 0)
    named += "," + std::to_string(g_held_folder);
  ::setenv(kProfileLockVariable, named.c_str(), 1);
}

}  // namespace ondix::base
