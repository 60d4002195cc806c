#include "core/base/small_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace ondix::base {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (a write the disk refused can show up only here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

SmallFileError read_error(SmallFileError::Kind kind, const std::filesystem::path& path,
                          std::string_view reason) {
  return SmallFileError{kind, std::string(reason), path.string() + ": " + std::string(reason)};
}

std::string errno_text(std::string_view what, const std::filesystem::path& path, int e) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(e);
}

// 16 lower-case hexadecimal digits from the system's random source; none when it fails (errno
// set).
std::optional<std::string> random_hex16() {
  std::uint8_t bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                    std::size_t limit) {
  using Kind = SmallFileError::Kind;
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may never come.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ENOENT) return err(read_error(Kind::missing, path, std::strerror(e)));
    if (e == ELOOP) return err(read_error(Kind::not_regular, path, "é um link"));
    return err(read_error(Kind::io, path, std::strerror(e)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(read_error(Kind::io, path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return err(read_error(Kind::not_regular, path, "não é um arquivo comum"));
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit)
    return err(read_error(Kind::too_large, path, "grande demais"));
  // One byte past the bound tells a file that grew after the fstat.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(read_error(Kind::io, path, std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > limit) return err(read_error(Kind::too_large, path, "grande demais"));
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, limit + 1));
  }
  bytes.resize(got);
  return bytes;
}

std::optional<std::filesystem::path> temporary_name_beside(const std::filesystem::path& path) {
  std::optional<std::string> suffix = random_hex16();
  if (!suffix) return std::nullopt;
  return path.string() + "." + *suffix + ".tmp";
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> replace_small_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  // A name no other write uses, created anew: nothing placed there beforehand (a link, another
  // writer's file) is written through or taken over.
  std::filesystem::path temp;
  int created = -1;
  for (int attempt = 0; created < 0 && attempt < 8; ++attempt) {
    std::optional<std::filesystem::path> name = temporary_name_beside(path);
    if (!name) return errno_text("sortear o nome do arquivo temporário", path, errno);
    temp = std::move(*name);
    created = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0 && errno != EEXIST) break;
  }
  Fd fd(created);
  if (fd.get() < 0) return errno_text("criar o arquivo temporário", temp, errno);
  auto fail = [&](std::string_view what, const std::filesystem::path& about, int e) {
    ::unlink(temp.c_str());
    return std::optional(errno_text(what, about, e));
  };
  // The mode given to open passed through the umask; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return fail("gravar o arquivo temporário", temp, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("gravar o arquivo temporário", temp, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // On the disk before the rename makes it the file, or a crash could leave it empty.
  if (::fsync(fd.get()) != 0) return fail("gravar o arquivo temporário", temp, errno);
  if (!fd.close()) return fail("gravar o arquivo temporário", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("substituir o arquivo", path, errno);
  // Makes the rename itself durable; a failure here leaves a whole file either way.
  auto folder = path.parent_path();
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return std::nullopt;
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (listing == nullptr) return 0;
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    struct stat st {};
    if (name.size() > 4 && name.ends_with(".tmp") &&
        ::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      leftovers.emplace_back(name);
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const auto& name : leftovers)
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  return removed;
}

}  // namespace ondix::base
