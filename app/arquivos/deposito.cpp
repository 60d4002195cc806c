/*
 * Takes in a dropped file piece by piece and keeps it in a private folder until it is cleared. The
 * first piece, sent with an empty token, is checked, reserves the whole announced size and opens
 * the file; later pieces find their entry by token and append to it. A piece that fails once the
 * entry exists discards the entry, its folder and its reservation together, so sending must start
 * again with a new token. One mutex guards the entries and the reserved total, and drop relies on
 * its caller holding it.
 */
#include "app/arquivos/deposito.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/arquivos/receiver.h"
#include "core/base/log.h"
#include "core/base/small_file.h"

namespace ondix::app {

namespace fs = std::filesystem;

namespace {

auto& dlog() { return ondix::log::get("ondix_viewer::app::arquivos::deposito"); }

std::string random_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // what it already has.
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An empty token means failure; write must refuse it, since root_ / "" would not name a
      // subfolder.
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

std::optional<std::string> safe_drop_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  if (out.size() > 255) {
    // out[255] is the first byte to be cut. If it continues a character, n steps back to that
    // character's start: a two-byte character at 254 and 255 leaves 254 bytes.
    std::size_t n = 255;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out.resize(n);
  }
  // Tested after the filtering, because removing control characters can itself leave an empty name
  // or "..".
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  return out;
}

DropStaging::DropStaging(fs::path root, std::uint64_t max_total)
    : root_(std::move(root)), max_total_(max_total) {}

DropStaging::~DropStaging() { clear_all(); }

bool DropStaging::ensure_root() {
  std::error_code ec;
  fs::create_directories(root_.parent_path(), ec);
  if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // mkdir also accepts an existing entry, so its kind and owner are checked here; lstat sees a
  // link as a link, which fails S_ISDIR.
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(root_.c_str(), 0700) != 0) return false;
  return true;
}

std::variant<DropStaging::Staged, std::string> DropStaging::write(const Piece& p) {
  std::lock_guard lock(mutex_);
  auto it = entries_.end();
  if (p.token.empty()) {
    if (p.offset != 0) return std::string("interno");
    auto name = safe_drop_name(p.name);
    if (!name) return std::string("not_allowed");
    // Compared by subtraction, as a sum could overflow; reserved_ never exceeds max_total_. With a
    // limit of 100 and 70 reserved, a file of 40 is refused.
    if (p.total > ondix::arquivos::kMaxFileSize || p.total > max_total_ - reserved_)
      return std::string("not_allowed");
    if (!ensure_root()) return std::string("access_denied");
    const std::string token = random_token();
    if (token.empty()) return std::string("interno");
    const fs::path folder = root_ / token;
    if (::mkdir(folder.c_str(), 0700) != 0) return std::string("interno");
    const fs::path path = folder / *name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      ::rmdir(folder.c_str());
      return std::string("interno");
    }
    // A finished file keeps its reservation too; only drop gives it back.
    reserved_ += p.total;
    it = entries_.emplace(token, Entry{p.session_id, path, p.total, 0, fd}).first;
  } else {
    it = entries_.find(p.token);
    if (it == entries_.end() || it->second.session_id != p.session_id)
      return std::string("not_found");
  }
  Entry& e = it->second;
  // A closed descriptor marks a finished file, so an extra piece is refused. written never passes
  // total: at 8 of 10 bytes, a piece of 3 fails.
  if (e.fd < 0 || p.offset != e.written || p.bytes.size() > e.total - e.written) {
    dlog().warn("pedaço fora de ordem ou além do tamanho deslocamento={} escrito={}", p.offset,
                e.written);
    drop(it);
    return std::string("interno");
  }
  if (!base::write_all(e.fd, p.bytes)) {
    dlog().warn("falha ao gravar arquivo solto erro={}", std::strerror(errno));
    drop(it);
    return std::string("interno");
  }
  e.written += p.bytes.size();
  Staged out{it->first, std::nullopt};
  // A zero-length file completes on its first, empty piece.
  if (e.written == e.total) {
    ::close(e.fd);
    e.fd = -1;
    out.path = e.path.string();
  }
  return out;
}

void DropStaging::drop(std::map<std::string, Entry>::iterator it) {
  if (it->second.fd >= 0) ::close(it->second.fd);
  std::error_code ec;
  fs::remove_all(it->second.path.parent_path(), ec);
  reserved_ -= it->second.total;
  entries_.erase(it);
}

void DropStaging::clear_session(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before drop, which erases the entry and invalidates its iterator.
    auto next = std::next(it);
    if (it->second.session_id == session_id) drop(it);
    it = next;
  }
}

void DropStaging::clear_all() {
  std::lock_guard lock(mutex_);
  while (!entries_.empty()) drop(entries_.begin());
  std::error_code ec;
  struct stat st {};
  // Only our own folder is emptied: never follow a link put in its place.
  if (::lstat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
    fs::remove_all(root_, ec);
}

}  // namespace ondix::app
