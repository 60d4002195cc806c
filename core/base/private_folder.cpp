#include "core/base/private_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// The largest buffer an account or group entry is read into. A directory with enumeration on can
// serve groups of hundreds of thousands of members (a line of megabytes); glibc keeps a pointer
// per member beside the line in the same buffer, so this reads a group line of some 25 MB of
// short names. The buffer is held only while the lists are read.
constexpr std::size_t kLongestEntry = std::size_t{64} << 20;

// Runs `look` (a getpwuid_r-style call) with a buffer grown until the entry fits: 0 with the
// entry filled, ENOENT when there is none (or the list has ended), else the lookup's error
// (ERANGE for an entry longer than `kLongestEntry`).
template <typename Entry, typename Look>
int look_up(Entry& entry, std::vector<char>& buf, Look look) {
  if (buf.size() < 1024) buf.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int e = look(&entry, buf.data(), buf.size(), &found);
    if (e == ERANGE && buf.size() < kLongestEntry) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (e != 0) return e;
    return found != nullptr ? 0 : ENOENT;
  }
}

bool lists_only(const group& gr, const std::string& name) {
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
    if (name != *m) return false;
  return true;
}

// What the account and group lists say of the user's primary group.
struct UsersGroup {
  std::optional<gid_t> primary;  // none where the user's own account cannot be read
  bool private_to_user = false;
  // Set where a list could not be read to its end: which one and why. The group is then not
  // taken as private (the entry that could not be read may be the one that shares it).
  std::string unread;
};

std::string list_unread(const char* list, int e) {
  return std::string("a lista de ") + list + " do sistema não pôde ser lida (" +
         (e == ERANGE ? "entrada longa demais" : std::strerror(e)) + ")";
}

// The user's private group: the primary group of the account `me`, when nobody else is in it
// (no other member listed and no other account with it as its primary group). A folder that
// only this group may write, besides its owner, is as closed as one that only the owner may
// write: distributions that give each user a group of their own also give them umask 002, and
// every folder such a user makes is group-writable.
UsersGroup private_group_of(uid_t me) {
  UsersGroup found;
  passwd pw{};
  std::vector<char> buf;
  int e = look_up(pw, buf, [me](passwd* p, char* b, std::size_t n, passwd** r) {
    return ::getpwuid_r(me, p, b, n, r);
  });
  if (e != 0) {
    if (e != ENOENT) found.unread = list_unread("contas", e);
    return found;
  }
  const gid_t gid = pw.pw_gid;
  const std::string name = pw.pw_name;
  found.primary = gid;
  group gr{};
  e = look_up(gr, buf, [gid](group* g, char* b, std::size_t n, group** r) {
    return ::getgrgid_r(gid, g, b, n, r);
  });
  if (e != 0) {
    if (e != ENOENT) found.unread = list_unread("grupos", e);
    return found;
  }
  if (!lists_only(gr, name)) return found;
  // getgrgid_r gives the first entry with the gid only, but login gives a user the gid of every
  // entry that lists them (a second line made with `groupadd -o`): every group entry, then every
  // account, for one that shares the group as its primary one. Anything but the normal end of a
  // list counts as someone else. Setup runs this alone.
  bool shared = false;
  ::setgrent();
  while (!shared && (e = look_up(gr, buf, [](group* g, char* b, std::size_t n, group** r) {
                       return ::getgrent_r(g, b, n, r);
                     })) == 0)
    shared = gr.gr_gid == gid && !lists_only(gr, name);
  ::endgrent();
  if (shared) return found;
  if (e != ENOENT) {
    found.unread = list_unread("grupos", e);
    return found;
  }
  ::setpwent();
  while (!shared && (e = look_up(pw, buf, [](passwd* p, char* b, std::size_t n, passwd** r) {
                       return ::getpwent_r(p, b, n, r);
                     })) == 0)
    // Membership goes by name: another account with the user's name is in the group as well.
    shared = pw.pw_uid != me && (pw.pw_gid == gid || pw.pw_name == name);
  ::endpwent();
  if (shared) return found;
  if (e != ENOENT) {
    found.unread = list_unread("contas", e);
    return found;
  }
  found.private_to_user = true;
  return found;
}

// Looked up once per process: every folder check of a start asks, and listing every account
// and group takes milliseconds where there are tens of thousands.
UsersGroup private_group(uid_t me) {
  static const std::pair<uid_t, UsersGroup> first{me, private_group_of(me)};
  return first.first == me ? first.second : private_group_of(me);
}

// Whether the access ACL of the folder held at `fd` lets a named user or group write; one that
// cannot be read counts as letting them. An O_PATH descriptor takes no fgetxattr: its /proc link
// does.
bool acl_lets_others_write(int fd, const struct stat& st) {
  std::string value(XATTR_SIZE_MAX, '\0');
  ssize_t n = -1;
  // Opened for reading where it may be (fgetxattr takes that), else through /proc, which a
  // sandbox may lack.
  if (const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); readable >= 0) {
    n = ::fgetxattr(readable, "system.posix_acl_access", value.data(), value.size());
    const int e = errno;
    ::close(readable);
    errno = e;
  } else {
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    n = ::getxattr(at.c_str(), "system.posix_acl_access", value.data(), value.size());
  }
  // No ACL there, or none on this file system: the mode says it all.
  if (n < 0) return errno != ENODATA && errno != EOPNOTSUPP;
  value.resize(static_cast<std::size_t>(n));
  return access_acl_lets_others_write(value, st.st_uid, st.st_gid).value_or(true);
}

// Whether anyone but the owner may write in `f`. Its group may when the group bits say so,
// unless it is the user's private group and no named user or group entry of its ACL may write:
// with an ACL the group bits show its mask, and a named entry may write when both it and the
// mask grant write. Named entries that may only read or search (a backup account's `r-x`) leave
// the folder as closed as the group bits alone.
bool others_may_write(const WayFolder& f, uid_t me) {
  if ((f.st.st_mode & 002) != 0) return true;
  if ((f.st.st_mode & 020) == 0) return false;
  const UsersGroup g = private_group(me);
  return !g.private_to_user || g.primary != f.st.st_gid || acl_lets_others_write(f.fd.get(), f.st);
}

// Why a folder that others may write in is refused: where only its group may, and that group is
// the user's own one whose members could not be read, the text says so rather than blame the
// folder.
std::string refusal(const WayFolder& f, uid_t me) {
  if ((f.st.st_mode & 022) == 020) {
    const UsersGroup g = private_group(me);
    if (!g.unread.empty() && g.primary == f.st.st_gid)
      return f.shown + ": pasta aberta ao grupo do usuário, e " + g.unread;
  }
  return unsafe_text(f.shown);
}

// `whole`: `folder` must exist and be this user's own; otherwise the walk ends, safe, at the
// first name that does not exist yet.
std::optional<std::string> check_way(const std::filesystem::path& folder, bool whole) {
  const uid_t me = ::geteuid();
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
  auto from_root = [&way, me]() -> std::optional<std::string> {
    way.clear();
    WayFolder root{WayFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"};
    if (root.fd.get() < 0 || ::fstat(root.fd.get(), &root.st) != 0) return read_text("/", errno);
    if (root.st.st_uid != me && root.st.st_uid != 0) return unsafe_text("/");
    if (others_may_write(root, me) && (root.st.st_mode & S_ISVTX) == 0) return refusal(root, me);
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
    if (others_may_write(here, me) &&
        ((here.st.st_mode & S_ISVTX) == 0 || (st.st_uid != me && st.st_uid != 0)))
      return refusal(here, me);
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
  if (whole && last.st.st_uid != me) return unsafe_text(last.shown);
  if (whole && others_may_write(last, me)) return refusal(last, me);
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

std::optional<bool> access_acl_lets_others_write(std::string_view value, uid_t owner, gid_t group) {
  // The kernel's form: a version, then one entry per tag, each a tag, its permissions and an id
  // (the id only for named users and groups), all little-endian.
  constexpr std::size_t kHead = 4, kEntry = 8;
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kOwner = 0x01, kNamedUser = 0x02, kGroup = 0x04, kNamedGroup = 0x08,
                          kMask = 0x10, kOthers = 0x20;
  constexpr std::uint16_t kWrite = 02;
  const auto byte = [&value](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(value[at]));
  };
  if (value.size() < kHead || (value.size() - kHead) % kEntry != 0) return std::nullopt;
  if ((byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != kVersion) return std::nullopt;
  bool named_write = false;
  // The kernel asks for a mask wherever there are named entries; without one, nothing narrows
  // what they grant.
  std::uint16_t mask = 07;
  for (std::size_t at = kHead; at < value.size(); at += kEntry) {
    const auto tag = static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
    const auto perm = static_cast<std::uint16_t>(byte(at + 2) | byte(at + 3) << 8);
    const std::uint32_t id =
        byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24;
    if (tag == kNamedUser || tag == kNamedGroup) {
      // The owner is always matched by the owner's entry, never by a named one; the folder's
      // own group's members are whom its group bits let in already.
      const bool another = tag == kNamedUser ? id != owner : id != group;
      named_write = named_write || (another && (perm & kWrite) != 0);
    } else if (tag == kMask)
      mask = perm;
    else if (tag != kOwner && tag != kGroup && tag != kOthers)
      return true;  // a kind of entry not known here: what it grants is not known either
  }
  return named_write && (mask & kWrite) != 0;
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
