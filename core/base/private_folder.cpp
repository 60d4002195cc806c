#include "core/base/private_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace ondix::base {

namespace {

class WayFd {
 public:
  explicit WayFd(int fd) : fd_(fd) {}
  ~WayFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WayFd(WayFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WayFd& operator=(WayFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A folder reached on the way, held open so that what is checked below it is looked up in it.
struct WayFolder {
  WayFd fd;
  std::string shown;  // its path as reached, links resolved
  struct stat st {};
};

std::string unsafe_text(const std::string& shown) {
  return shown + ": pasta com dono ou permissões inseguros";
}

std::string read_text(const std::string& shown, int e) {
  return "ler " + shown + ": " + std::strerror(e);
}

// Runs `look` (a getpwuid_r-style call) with a buffer grown until the entry fits; false when
// there is no entry or the lookup fails.
template <typename Entry, typename Look>
bool look_up(Entry& entry, std::vector<char>& buf, Look look) {
  buf.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int e = look(&entry, buf.data(), buf.size(), &found);
    if (e == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return e == 0 && found != nullptr;
  }
}

// The user's private group: the primary group of the account `me`, when nobody else is in it
// (no other member listed and no other account with it as its primary group). A folder that
// only this group may write, besides its owner, is as closed as one that only the owner may
// write: distributions that give each user a group of their own also give them umask 002, and
// every folder such a user makes is group-writable.
std::optional<gid_t> private_group_of(uid_t me) {
  passwd pw{};
  std::vector<char> pw_buf;
  if (!look_up(pw, pw_buf, [me](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwuid_r(me, e, b, n, r);
      }))
    return std::nullopt;
  const gid_t gid = pw.pw_gid;
  const std::string name = pw.pw_name;
  group gr{};
  std::vector<char> gr_buf;
  if (!look_up(gr, gr_buf, [gid](group* e, char* b, std::size_t n, group** r) {
        return ::getgrgid_r(gid, e, b, n, r);
      }))
    return std::nullopt;
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
    if (name != *m) return std::nullopt;
  // Every account, for one that shares the group as its primary one. Setup runs this alone.
  bool shared = false;
  ::setpwent();
  for (;;) {
    passwd other{};
    std::vector<char> other_buf;
    if (!look_up(other, other_buf, [](passwd* e, char* b, std::size_t n, passwd** r) {
          return ::getpwent_r(e, b, n, r);
        }))
      break;
    if (other.pw_gid == gid && other.pw_uid != me) {
      shared = true;
      break;
    }
  }
  ::endpwent();
  if (shared) return std::nullopt;
  return gid;
}

// Who besides the owner may write in folders: the user's private group, once looked up.
class Writers {
 public:
  explicit Writers(uid_t me) : me_(me) {}
  bool others_may_write(const struct stat& st) {
    if ((st.st_mode & 002) != 0) return true;
    if ((st.st_mode & 020) == 0) return false;
    if (!looked_up_) {
      private_group_ = private_group_of(me_);
      looked_up_ = true;
    }
    return private_group_ != st.st_gid;
  }

 private:
  uid_t me_;
  bool looked_up_ = false;
  std::optional<gid_t> private_group_;
};

// `whole`: `folder` must exist and be this user's own; otherwise the walk ends, safe, at the
// first name that does not exist yet.
std::optional<std::string> check_way(const std::filesystem::path& folder, bool whole) {
  const uid_t me = ::geteuid();
  Writers writers(me);
  std::error_code ec;
  const auto start = folder.is_absolute() ? folder : std::filesystem::absolute(folder, ec);
  if (ec) return read_text(folder.string(), ec.value());
  // The names still to walk, the next one last.
  std::vector<std::string> pending;
  auto walk_next = [&pending](const std::filesystem::path& p) {
    std::vector<std::string> names;
    for (const auto& c : p.relative_path())
      if (!c.empty() && c != ".") names.push_back(c.string());
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  std::vector<WayFolder> way;
  auto from_root = [&way, &writers, me]() -> std::optional<std::string> {
    way.clear();
    WayFolder root{WayFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"};
    if (root.fd.get() < 0 || ::fstat(root.fd.get(), &root.st) != 0) return read_text("/", errno);
    if ((root.st.st_uid != me && root.st.st_uid != 0) ||
        (writers.others_may_write(root.st) && (root.st.st_mode & S_ISVTX) == 0))
      return unsafe_text("/");
    way.push_back(std::move(root));
    return std::nullopt;
  };
  walk_next(start);
  if (auto e = from_root()) return e;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const WayFolder& here = way.back();
    const std::string shown = (here.shown == "/" ? "" : here.shown) + "/" + name;
    struct stat st {};
    if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && !whole) return std::nullopt;
      return read_text(shown, errno);
    }
    // Where others may write, only an entry of this user's own or root's in a sticky folder
    // stays put: nobody else may rename or remove it there.
    if (writers.others_may_write(here.st) &&
        ((here.st.st_mode & S_ISVTX) == 0 || (st.st_uid != me && st.st_uid != 0)))
      return unsafe_text(here.shown);
    if (S_ISLNK(st.st_mode)) {
      // The kernel's own bound on links in one lookup.
      if (++links > 40) return read_text(shown, ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(here.fd.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return read_text(shown, errno);
      target.resize(static_cast<std::size_t>(n));
      walk_next(target);
      if (!target.empty() && target.front() == '/')
        if (auto e = from_root()) return e;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return unsafe_text(shown);
    WayFolder next{
        WayFd(::openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
        shown};
    if (next.fd.get() < 0 || ::fstat(next.fd.get(), &next.st) != 0) return read_text(shown, errno);
    if (next.st.st_uid != me && next.st.st_uid != 0) return unsafe_text(shown);
    way.push_back(std::move(next));
  }
  const WayFolder& last = way.back();
  if (whole && (last.st.st_uid != me || writers.others_may_write(last.st)))
    return unsafe_text(last.shown);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> make_private_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return "criar " + it->string() + ": " + std::strerror(errno);
    // The mode given to mkdir passed through the umask; set it exactly.
    ::chmod(it->c_str(), 0700);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return "ler " + folder.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return "modo de " + folder.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> unsafe_folder(const std::filesystem::path& folder) {
  return check_way(folder, /*whole=*/true);
}

std::optional<std::string> unsafe_way_to(const std::filesystem::path& folder) {
  return check_way(folder, /*whole=*/false);
}

unsigned default_file_mode() {
  // Read from the process status: setting the umask to learn it would race other threads.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Umask:")) {
      try {
        return 0666u & ~static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  return 0644;
}

}  // namespace ondix::base
