/*
 * Keeps a file being received on disk as a pair: "<name>.part" holds the bytes so far and
 * "<name>.part.json" says which file they belong to. receive_task chooses a name, creates the pair
 * or resumes a matching one, and returns the open, locked file with its offset and a hasher
 * already fed with the bytes present. Once the content is complete, finish_partial syncs it, has
 * finalize_received_file move it to a free name without replacing anything, and removes the
 * sidecar last. Pairs left behind are deleted by age, and only when their sidecar is recognized.
 */
#include "core/arquivos/partial.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include "core/base/saturating.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include "core/arquivos/names.h"
#include "core/arquivos/paths.h"
#include "core/arquivos/sidecar_json.h"
#include "core/base/log.h"
#include "core/base/private_folder.h"

namespace ondix::arquivos {
namespace {

auto& partial_log() { return ondix::log::get("ondix_core::files::receptor"); }
auto& dlog() { return ondix::log::get("ondix_core::files::disco"); }

constexpr std::size_t kHashRead = 262144;
// Caps what read_sidecar loads into memory, whatever size the file in the folder has.
constexpr std::size_t kMaxSidecarBytes = 65536;

using base::sat_add;

// lstat relative to the folder: 1 exists, 0 missing, -1 another error (counts as taken).
int exists_at(int dirfd, const std::string& name, struct stat* st = nullptr) {
  struct stat s {};
  // Links are not followed, so a dangling link counts as existing and its name is not chosen.
  if (::fstatat(dirfd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0) {
    if (st) *st = s;
    return 1;
  }
  return errno == ENOENT ? 0 : -1;
}

// Sets *err only on failure. O_NOFOLLOW makes the open fail when the last component has become a
// link.
Fd open_folder(const std::string& folder, int* err) {
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) *err = errno;
  return d;
}

// Reads a sidecar through O_NOFOLLOW; none when it is a link, not a regular file, too large or
// unreadable.
// Only a sidecar of this user counts: in a folder others can write to, a pair they made would
// otherwise be resumed (written into a file they own) or removed.
std::optional<std::string> read_sidecar(int dirfd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the type check
  // below then rejects it.
  Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, so they concern the very file that is read, even if the
  // name is replaced meanwhile.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(st.st_size) > kMaxSidecarBytes)
    return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the expected size means that the file shrank while being read; a partial
    // text is not returned.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// With a second hard link, bytes written here would also appear under another name.
bool is_plain(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

// The digest is inserted without escaping, so it must hold no quote or backslash; hex text meets
// this.
std::string serialize_part_meta(const Meta& m) {
  return "{\"versao\":" + std::to_string(m.versao) + ",\"sha256\":\"" + m.sha256 +
         "\",\"tamanho\":" + std::to_string(m.tamanho) + "}";
}

std::optional<Meta> parse_part_meta(std::string_view bytes) { return read_sidecar_json(bytes); }

// Judges only the content: version 1 and a well-formed digest. Who owns the file is checked
// earlier, by read_sidecar.
bool is_our_sidecar(std::string_view bytes) {
  auto m = parse_part_meta(bytes);
  return m && m->versao == 1 && is_sha256_hex(m->sha256);
}

// Tries "report.pdf", then "report (1).pdf" and so on, and takes the first candidate whose pair
// can be created or resumed. Free space is checked last, because the need depends on how much a
// resumed file already holds.
std::variant<PreparedReceive, FilesError> receive_task(ReceiveTaskArgs a) {
  Disk& disk = a.disk ? *a.disk : real_disk();
  // Only the default folder is created on demand; a destination chosen otherwise must already
  // exist.
  if (a.is_default) {
    std::error_code ec;
    std::filesystem::create_directories(a.destination, ec);
    if (ec) return FilesError::io(ec.value(), "criar pasta de destino");
  }
  auto canon = canonical_local_path(a.destination);
  if (auto* r = std::get_if<PathRefusal>(&canon)) return FilesError::refused(*r);
  const std::string folder = std::get<std::string>(canon);
  if (a.protected_lists && !is_allowed_destination(*a.protected_lists, folder)) {
    partial_log().warn("dest_dir em pasta protegida; gravação recusada pasta={}",
                       ondix::log::field(folder));
    return FilesError::refused(PathRefusal::NaoPermitido);
  }
  int err = 0;
  Fd dir = open_folder(folder, &err);
  if (!dir) {
    // The canonical path can still become a file or a link before it is opened; both are reported
    // as a folder not found.
    return FilesError::refused(err == ENOTDIR || err == ELOOP ? PathRefusal::NaoEncontrado
                                                              : refusal_from_errno(err));
  }

  PreparedReceive p;
  p.folder = folder;
  bool chosen = false;
  for (unsigned n = 0; n < kNameCandidates && !chosen; ++n) {
    const std::string cand = numbered_file_name(a.name, n);
    const std::string part = cand + ".part", meta = cand + ".part.json";
    const std::string part_path = join_path(folder, part), meta_path = join_path(folder, meta);
    // Skips pairs this process is already receiving, before looking at the disk.
    if (a.parts_in_use.count(part_path)) continue;
    // A taken final name rules out the candidate even if a resumable pair exists beside it. An
    // lstat error counts as taken too.
    if (exists_at(dir.get(), cand) != 0) continue;
    struct stat part_st {
    }, meta_st{};
    const int has_part = exists_at(dir.get(), part, &part_st);
    const int has_meta = exists_at(dir.get(), meta, &meta_st);
    if (has_part < 0 || has_meta < 0) continue;

    // With this order a ".part" gets its name only after its sidecar is written. A stop between
    // the two leaves a lone sidecar, which delete_old_partials_in can recognize later; a lone
    // ".part" would be passed over there.
    if (!has_part && !has_meta) {  // fresh start, sidecar first
      const std::string json = serialize_part_meta({1, a.expected_sha256, a.size});
      Fd m(::openat(dir.get(), meta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600));
      if (!m) {
        // Another process created the sidecar after the lstat above, so this name is left to it.
        if (errno == EEXIST) continue;
        return FilesError::io(errno, "criar .part.json");
      }
      if (int e = disk.write_all(m.get(),
                                 {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}))
        return FilesError::io(e, "gravar .part.json");
      m.reset();
      Fd f(::openat(dir.get(), part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600));
      if (!f) {
        // errno is saved because unlinkat may overwrite it. The sidecar just written is removed,
        // or it would block this name for later receives.
        const int e = errno;
        ::unlinkat(dir.get(), meta.c_str(), 0);
        if (e == EEXIST) continue;
        return FilesError::io(e, "criar .part");
      }
      // The lock belongs to the open file, so it survives the move into p.file and lasts until
      // that is closed. Another receive finding this pair fails its own flock and goes on to the
      // next name.
      if (!is_plain(f.get()) || ::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
        f.reset();
        ::unlinkat(dir.get(), part.c_str(), 0);
        ::unlinkat(dir.get(), meta.c_str(), 0);
        return FilesError::refused(PathRefusal::NaoPermitido);
      }
      p.name = cand;
      p.part_path = part_path;
      p.meta_path = meta_path;
      p.file = std::move(f);
      p.offset = 0;
      p.created = true;
      chosen = true;
      break;
    }
    if (!has_part || !has_meta) continue;  // a lone file blocks its name

    // Resume: both plain files, a sidecar for exactly this file, a ".part" with one link.
    if (!S_ISREG(part_st.st_mode) || !S_ISREG(meta_st.st_mode)) continue;
    auto text = read_sidecar(dir.get(), meta);
    if (!text) continue;
    auto m = parse_part_meta(*text);
    // Digest and size must both match. A different file offered under the same name therefore gets
    // the next number instead of being appended to these bytes.
    if (!m || m->versao != 1 || m->sha256 != a.expected_sha256 || m->tamanho != a.size) continue;
    Fd f(::openat(dir.get(), part.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) {
      if (errno == ELOOP) continue;
      return FilesError::io(errno, "abrir .part");
    }
    // Type, owner and link count are checked again on the descriptor, since the name may point to
    // another file than the one lstat saw.
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return FilesError::io(errno, "fstat .part");
    if (!S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid()) {
      partial_log().warn("`.part` de outro usuário ignorado");
      continue;
    }
    if (st.st_nlink != 1) {
      partial_log().warn("`.part` com mais de um link físico ignorado");
      continue;
    }
    // Another receive (this process or another) holds this pair.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    // More bytes than the whole file cannot be a beginning of it: a ".part" of 120 bytes for a
    // file of 100 restarts at 0.
    if (length > a.size) {
      if (::ftruncate(f.get(), 0) != 0) return FilesError::io(errno, "truncar .part");
      length = 0;
    }
    // The digest covers the whole file, so the bytes already on disk are hashed before new ones
    // arrive. A ".part" of 300000 bytes is read as 262144 and then 37856.
    std::vector<std::uint8_t> buf(kHashRead);
    std::uint64_t read_total = 0;
    while (read_total < length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kHashRead, length - read_total));
      const ssize_t n = ::pread(f.get(), buf.data(), want, static_cast<off_t>(read_total));
      if (n < 0) {
        if (errno == EINTR) continue;
        return FilesError::io(errno, "ler .part");
      }
      if (n == 0) break;
      p.hasher.update({buf.data(), static_cast<std::size_t>(n)});
      read_total += static_cast<std::uint64_t>(n);
    }
    // Position and length are set to the bytes really hashed, so that file, offset and hasher
    // agree even if the read ended early.
    if (::lseek(f.get(), static_cast<off_t>(read_total), SEEK_SET) < 0 ||
        ::ftruncate(f.get(), static_cast<off_t>(read_total)) != 0)
      return FilesError::io(errno, "posicionar .part");
    p.name = cand;
    p.part_path = part_path;
    p.meta_path = meta_path;
    p.file = std::move(f);
    p.offset = read_total;
    p.created = false;
    chosen = true;
  }
  if (!chosen) return FilesError::of(FilesError::Kind::NoFreeName);

  // With 200 bytes outstanding, a size of 1000, an offset of 400 and a reserve of 50, the need is
  // 200 + 600 + 50 = 850. Saturating sums keep huge values from wrapping round to a small need.
  const std::uint64_t required =
      sat_add(sat_add(a.outstanding, a.size > p.offset ? a.size - p.offset : 0), a.reserve);
  // When the free space cannot be determined, the receive goes ahead.
  if (auto avail = disk.available_bytes(folder); avail && *avail < required) {
    partial_log().warn("espaço livre insuficiente para receber livre={} exigido={}", *avail,
                       required);
    p.file.reset();
    // Only a pair created by this call is removed; a resumed one keeps its bytes for a later
    // attempt.
    if (p.created) delete_partial_pair(p.part_path, p.meta_path);
    return FilesError::of(FilesError::Kind::NoSpace);
  }
  return p;
}

// Searches for a name again, because the one that was free at the start may have been taken during
// the transfer.
std::variant<std::string, FilesError> finalize_received_file(
    const std::string& folder, const std::string& name, const std::string& part_path,
    const std::set<std::string>& other_parts) {
  int err = 0;
  Fd dir = open_folder(folder, &err);
  if (!dir) return FilesError::io(err, "abrir pasta de destino");
  const std::string part(last_component(part_path));
  for (unsigned n = 0; n < kNameCandidates; ++n) {
    const std::string cand = numbered_file_name(name, n);
    if (exists_at(dir.get(), cand) != 0) continue;
    // A numbered name whose ".part" belongs to another running receive is left to that receive.
    // Number 0 is exempt, as it is this file's own name.
    if (n > 0 && other_parts.count(join_path(folder, cand + ".part"))) continue;
    // The kernel checks and moves in one step, so a file created after exists_at is not
    // overwritten; EEXIST then leads to the next candidate.
    int rc = ::renameat2(dir.get(), part.c_str(), dir.get(), cand.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without RENAME_NOREPLACE: a hard link never replaces either.
      rc = ::linkat(dir.get(), part.c_str(), dir.get(), cand.c_str(), 0);
      if (rc == 0) ::unlinkat(dir.get(), part.c_str(), 0);
    }
    if (rc == 0) {
      ::fsync(dir.get());
      return cand;
    }
    if (errno == EEXIST) continue;
    return FilesError::io(errno, "mover para o nome final");
  }
  return FilesError::of(FilesError::Kind::NoFreeName);
}

// Returns 0 or the errno. The caller only logs a failure, so a file system without extended
// attributes can still receive files.
int write_origin_mark(int fd) {
  return ::fsetxattr(fd, kOriginXattr, kOriginValue.data(), kOriginValue.size(), 0) == 0 ? 0
                                                                                         : errno;
}

// Failures of the sync or the move leave the pair in place, so the transfer can be resumed; only a
// cancel deletes it. An empty file means that the descriptor is already closed, and then only the
// mode is set.
std::variant<std::string, FilesError> finish_partial(
    Fd file, const std::string& part_path, const std::string& folder, const std::string& name,
    const std::string& meta_path, const std::set<std::string>& other_parts, Disk& disk,
    const std::atomic<bool>* cancel, bool* cancelled) {
  // The partial file is private (0600) while it is written; the received file takes the mode of
  // a new file under the umask, never executable.
  const mode_t mode = ondix::base::default_file_mode() & 0666;
  if (file) {
    // The content is synced before the move, so the final name does not appear ahead of the data
    // on disk.
    if (int e = disk.sync(file.get())) return FilesError::io(e, "fsync");
    ::fchmod(file.get(), mode);
    if (int e = write_origin_mark(file.get()))
      partial_log().warn("não foi possível gravar a marca de origem erro={}", std::strerror(e));
    file.reset();
  } else {
    ::chmod(part_path.c_str(), mode);
  }
  // The last moment a cancel can win: after the move the file is received.
  if (cancel && cancel->load()) {
    delete_partial_pair(part_path, meta_path);
    if (cancelled) *cancelled = true;
    return FilesError::of(FilesError::Kind::TaskInterrupted);
  }
  auto fin = finalize_received_file(folder, name, part_path, other_parts);
  // The sidecar goes only after a successful move, since without it the remaining ".part" could
  // not be resumed.
  if (std::holds_alternative<std::string>(fin)) ::unlink(meta_path.c_str());
  return fin;
}

// Errors are ignored, so a missing file does no harm. Removing the ".part" first means an
// interruption leaves only the sidecar, which the cleanup can still recognize.
void delete_partial_pair(const std::string& part_path, const std::string& meta_path) {
  ::unlink(part_path.c_str());
  ::unlink(meta_path.c_str());
}

// Groups the files by stem, then deletes the groups that are old enough. The result counts files,
// so a full pair adds 2, and a missing folder gives 0.
std::variant<std::uint64_t, FilesError> delete_old_partials_in(
    const std::string& folder, std::chrono::seconds max_age,
    std::chrono::system_clock::time_point now) {
  int err = 0;
  Fd dir = open_folder(folder, &err);
  if (!dir) {
    if (err == ENOENT) return std::uint64_t{0};
    return FilesError::io(err, "listar pasta");
  }
  // fdopendir takes over the descriptor and closedir closes it; the duplicate keeps dir usable for
  // the deletions after the scan.
  const int dup_fd = ::dup(dir.get());
  DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (d == nullptr) {
    if (dup_fd >= 0) ::close(dup_fd);
    return FilesError::io(errno, "listar pasta");
  }
  struct Group {
    std::vector<std::string> names;
    std::optional<std::string> sidecar;
    std::chrono::system_clock::time_point newest{};
  };
  std::map<std::string, Group> groups;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    std::string stem;
    bool is_meta = false;
    // The size tests demand a non-empty stem. "report.pdf.part" and "report.pdf.part.json" both
    // give "report.pdf" and so share a group.
    if (n.size() > 10 && n.ends_with(".part.json"))
      stem = n.substr(0, n.size() - 10), is_meta = true;
    else if (n.size() > 5 && n.ends_with(".part"))
      stem = n.substr(0, n.size() - 5);
    else
      continue;
    struct stat st {};
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    auto& g = groups[stem];
    g.names.push_back(n);
    if (is_meta) g.sidecar = n;
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The sidecar is written once at the start, so the newer time counts: a long transfer still
    // writing its ".part" does not look old.
    if (t > g.newest) g.newest = t;
  }
  ::closedir(d);
  std::uint64_t deleted = 0;
  for (auto& [stem, g] : groups) {
    // A time in the future never counts as old, and an age of exactly max_age is still kept.
    if (!(now > g.newest && now - g.newest > max_age)) continue;
    // Only pairs this program made: the sidecar must be ours.
    if (!g.sidecar) continue;
    auto text = read_sidecar(dir.get(), *g.sidecar);
    if (!text || !is_our_sidecar(*text)) continue;
    for (const auto& n : g.names) {
      // A file that cannot be deleted is logged and not counted, and the others are still tried.
      if (::unlinkat(dir.get(), n.c_str(), 0) != 0) {
        dlog().debug("parcial antigo não apagado erro={}", std::strerror(errno));
        continue;
      }
      ++deleted;
    }
  }
  if (deleted > 0) dlog().info("arquivos parciais antigos apagados apagados={}", deleted);
  return deleted;
}

// Cleans only the default receive folder; pairs in other chosen destinations are not looked for.
std::variant<std::uint64_t, FilesError> clean_old_partials(
    const KnownFolders& k, std::chrono::system_clock::time_point now) {
  auto folder = default_receive_folder(k);
  if (!folder) return FilesError::of(FilesError::Kind::NoDownloadsFolder);
  return delete_old_partials_in(*folder, kPartialMaxAge, now);
}

}  // namespace ondix::arquivos
