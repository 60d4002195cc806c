/*
 * Writes a recording to disk under a ".part" name and gives it its final name only once it is
 * finished. create_recording_file makes and locks the part file, append_chunk adds bytes and
 * counts them, and finalize_recording_file syncs it, may rewrite an MP4 in progressive form, and
 * hands the result to commit_recording_name. The flock on the part file tells a live recording
 * from an abandoned one, so mark_incomplete_recordings leaves locked files alone and renames the
 * ones it can lock. Failures travel back as RecordingError values.
 */
#include "app/gravacao/arquivo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "app/gravacao/mp4_escritor.h"
#include "core/arquivos/known_folders.h"
#include "core/arquivos/names.h"
#include "core/base/log.h"
#include "core/base/utf8.h"

namespace ondix::app::gravacao {

namespace {

spdlog::logger& flog() { return log::get("ondix_viewer::app::gravacao::arquivo"); }

using ondix::arquivos::Fd;

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// The descriptor anchors the later *at calls, so they all act on the same folder even if its path
// changes meanwhile. O_DIRECTORY makes the open fail when the path is not a folder.
Fd open_folder(const fs::path& folder) {
  return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Returns at once instead of waiting when the lock is taken. A flock belongs to the open file
// description, so a second open of the same file conflicts even inside one process, and the lock
// lasts until the descriptor is closed.
bool lock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Creates `name` in the folder new, 0600, already under its exclusive lock: the file is made
// unnamed, locked, and only then given its name, so no other instance can find it unlocked. Where
// the file system cannot make unnamed files it is created by name and locked at once. None with
// `err` EEXIST when the name is taken.
Fd create_locked(int dir, const std::string& name, int& err) {
  Fd tmp(::openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  if (tmp && lock_now(tmp.get())) {
    char proc[64];
    // linkat needs a path, and an unnamed file has only its /proc entry. That entry is a symlink,
    // hence AT_SYMLINK_FOLLOW.
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", tmp.get());
    if (::linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return tmp;
    err = errno;
    // Only a taken name ends the attempt here. Other link failures fall through to creation by
    // name and leave `err` set even if that then succeeds, so callers must test the returned Fd
    // before reading `err`.
    if (err == EEXIST) return Fd();
  }
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    err = errno;
    return fd;
  }
  // The file was created just above by this call (O_EXCL), so removing it on a failed lock cannot
  // delete someone else's recording.
  if (!lock_now(fd.get())) {
    err = errno;
    ::unlinkat(dir, name.c_str(), 0);
    return Fd();
  }
  return fd;
}

// Clamps to the maximum instead of wrapping, so a huge sum cannot turn into a small space
// requirement.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

RecordingError RecordingError::io(int err) { return {Kind::io, std::strerror(err), err}; }

std::string_view RecordingError::code() const {
  switch (kind) {
    case Kind::sem_pasta:
      return "sem_pasta";
    case Kind::disco_cheio:
      return "disco_cheio";
    case Kind::invalido:
      return "invalido";
    case Kind::sem_gravacao:
      return "sem_gravacao";
    case Kind::vazia:
      return "vazia";
    case Kind::io:
      return "io";
  }
  return "io";
}

// Only invalido and io include `detail`; for the other kinds the text is fixed.
std::string RecordingError::message() const {
  switch (kind) {
    case Kind::sem_pasta:
      return "pasta de vídeos não encontrada";
    case Kind::disco_cheio:
      return "pouco espaço livre no disco";
    case Kind::invalido:
      return "dado inválido: " + detail;
    case Kind::sem_gravacao:
      return "nenhuma gravação ativa com esse id";
    case Kind::vazia:
      return "gravação vazia";
    case Kind::io:
      return "erro de disco: " + detail;
  }
  return {};
}

std::string_view extension_text(Extension e) { return e == Extension::mp4 ? "mp4" : "webm"; }

std::optional<std::uint64_t> free_disk_space(const fs::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  // Block count times fragment size is computed in 128 bits, because the product of two 64-bit
  // values may not fit in 64; larger results are clamped. f_bavail counts the blocks open to
  // unprivileged users, which excludes those reserved for root.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(s.f_bavail) * s.f_frsize;
  return bytes > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(bytes);
}

std::optional<fs::path> user_videos_folder() {
  const auto k = ondix::arquivos::known_folders_from_env();
  if (k.videos) return fs::path(*k.videos);
  if (k.home) return fs::path(*k.home) / "Videos";
  return std::nullopt;
}

// Creates the recordings folder and its missing parents. A missing, empty or relative base path
// gives sem_pasta before anything is created.
Result<fs::path, RecordingError> recordings_folder(const std::optional<fs::path>& videos) {
  if (!videos || videos->empty() || !videos->is_absolute())
    return err(RecordingError::of(RecordingError::Kind::sem_pasta));
  const fs::path folder = *videos / std::string(kRecordingsFolderName);
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    if (at == at.root_path()) continue;
    // Only the last folder is made private to the user; missing parents get the usual mode,
    // reduced by the umask. Folders that already exist keep their permissions.
    const mode_t mode = at == folder ? 0700 : 0777;
    if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return err(RecordingError::io(errno));
  }
  // mkdir also reports EEXIST for a plain file, so the type is checked here. stat follows
  // symlinks, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return err(RecordingError::io(errno));
  if (!S_ISDIR(st.st_mode)) return err(RecordingError::io(ENOTDIR));
  return folder;
}

// Builds the base name from a partner number of at most nine digits and a 16-character date such
// as "2024-05-07 13h45". Partner 1234567 becomes "001 234 567": 1234567 / 1000000 = 1, 1234567 /
// 1000 % 1000 = 234, and the remainder is 567. The date check covers digit and separator
// positions, not calendar ranges, and it keeps slashes out of the file name.
Result<std::string, RecordingError> recording_base_name(std::uint64_t partner, std::string_view d) {
  if (partner >= 1'000'000'000ULL) return err(RecordingError::invalido("parceiro"));
  bool ok = d.size() == 16;
  for (std::size_t i = 0; ok && i < d.size(); ++i) {
    const char c = d[i];
    switch (i) {
      case 4:
      case 7:
        ok = c == '-';
        break;
      case 10:
        ok = c == ' ';
        break;
      case 13:
        ok = c == 'h';
        break;
      default:
        ok = c >= '0' && c <= '9';
    }
  }
  if (!ok) return err(RecordingError::invalido("data_hora"));
  return fmt::format("Sessão {:03} {:03} {:03} - {}", partner / 1'000'000, partner / 1000 % 1000,
                     partner % 1000, d);
}

Result<RecordingFile, RecordingError> create_recording_file(const fs::path& folder,
                                                            const std::string& base_name,
                                                            Extension extension,
                                                            FreeSpaceProbe free_space) {
  // An unknown amount of free space does not block the recording; only a known value below the
  // reserve does.
  if (auto free = free_space(folder); free && *free < kFreeSpaceReserve)
    return err(RecordingError::of(RecordingError::Kind::disco_cheio));
  Fd dir = open_folder(folder);
  if (!dir) return err(RecordingError::io(errno));
  const std::string name = base_name + "." + std::string(extension_text(extension));
  // Each taken name moves on to the next numbered candidate; any other error stops at once. The
  // number goes before ".part", so the extension stays directly in front of that suffix.
  for (unsigned n = 0; n < kNameAttempts; ++n) {
    const std::string part = ondix::arquivos::numbered_file_name(name, n) + ".part";
    int e = 0;
    Fd fd = create_locked(dir.get(), part, e);
    if (fd) {
      RecordingFile f;
      f.folder = folder;
      f.base_name = base_name;
      f.part_path = folder / part;
      f.free_space = std::move(free_space);
      f.handle = std::move(fd);
      f.extension = extension;
      return f;
    }
    if (e != EEXIST) return err(RecordingError::io(e));
  }
  return err(RecordingError::invalido("sem nome livre"));
}

RecordingError recording_error_from_io(int e) {
  // An exhausted quota is reported like a full disk, since neither leaves room to write.
  if (e == ENOSPC || e == EDQUOT) return RecordingError::of(RecordingError::Kind::disco_cheio);
  return RecordingError::io(e);
}

// Loops because write may accept only part of the data. The counters advance after each partial
// write, so after an error they still match the bytes that were accepted.
std::optional<RecordingError> append_chunk(RecordingFile& file,
                                           std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.handle.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return recording_error_from_io(errno);
    }
    if (n == 0) return recording_error_from_io(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    file.written += static_cast<std::uint64_t>(n);
    file.since_check += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Moves `source` to the first free numbered name in `folder` without ever replacing an existing
// file. The final name is chosen afresh here, so its number may differ from the part file's.
Result<fs::path, RecordingError> commit_recording_name(const fs::path& source,
                                                       const fs::path& folder,
                                                       const std::string& base_name,
                                                       Extension extension) {
  Fd dir = open_folder(folder);
  if (!dir) return err(RecordingError::io(errno));
  const std::string name = base_name + "." + std::string(extension_text(extension));
  for (unsigned n = 0; n < kNameAttempts; ++n) {
    const std::string cand = ondix::arquivos::numbered_file_name(name, n);
    int rc = ::renameat2(AT_FDCWD, source.c_str(), dir.get(), cand.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without RENAME_NOREPLACE: a hard link never replaces either.
      rc = ::linkat(AT_FDCWD, source.c_str(), dir.get(), cand.c_str(), 0);
      // The link gave the file a second name; dropping the first completes the move.
      if (rc == 0) ::unlink(source.c_str());
    }
    // A rename changes the folder, not the file, so the folder itself is synced to make the new
    // name survive a crash.
    if (rc == 0) {
      ::fsync(dir.get());
      return folder / cand;
    }
    if (errno != EEXIST) return err(RecordingError::io(errno));
  }
  return err(RecordingError::invalido("sem nome livre"));
}

void discard_empty_recording(const fs::path& path) {
  flog().info("gravação sem conteúdo; descartada");
  if (::unlink(path.c_str()) != 0)
    flog().debug("falha ao apagar gravação vazia erro={}", std::strerror(errno));
}

void delete_recording_file(RecordingFile file) {
  // Deleted while still locked, so no repair can take it between the two steps.
  if (::unlink(file.part_path.c_str()) != 0)
    flog().debug("falha ao apagar gravação vazia erro={}", std::strerror(errno));
  file.handle.reset();
}

// Takes the recording by value, so its handle ends with this call. Data is synced before the
// rename, so the final name is not given to content still waiting in memory. Problems with space,
// the remux or its rename fall back to saving the original part file.
Result<fs::path, RecordingError> finalize_recording_file(RecordingFile file, Rewrite rewrite) {
  // The handle (and its lock) stays open until the file has its final name or is gone.
  if (::fsync(file.handle.get()) != 0) return err(recording_error_from_io(errno));
  if (file.written == 0) {
    discard_empty_recording(file.part_path);
    return err(RecordingError::of(RecordingError::Kind::vazia));
  }
  if (file.extension == Extension::mp4 && rewrite == Rewrite::yes) {
    const auto free = file.free_space(file.folder);
    // The rewrite is a second copy that exists beside the original, so it needs about `written`
    // bytes plus the reserve. As at creation, an unknown free space lets it proceed.
    if (free && *free < saturating_add(file.written, kFreeSpaceReserve)) {
      flog().warn("pouco espaço para o remux; salvando o MP4 fragmentado bytes={}", file.written);
    } else {
      std::string name = utf8::lossy(file.part_path.filename().string());
      // "X.mp4.part" becomes "X.mp4.remux.part", the suffix by which mark_incomplete_recordings
      // recognises an interrupted rewrite.
      if (ends_with(name, ".part")) name.resize(name.size() - 5);
      const fs::path output = file.folder / (name + ".remux.part");
      // Declared outside the call so that a handle stored here stays open until the output has
      // been renamed.
      Fd out;
      auto remux = remux_to_progressive(file.part_path, output, &out);
      if (remux) {
        flog().debug("gravação remuxada duracao_ms={}", *remux);
        auto committed = commit_recording_name(output, file.folder, file.base_name, Extension::mp4);
        if (committed) {
          // The original goes only after the rewritten copy has its final name, so a crash in
          // between cannot lose the recording. Failing to delete it does not turn the save into an
          // error.
          if (::unlink(file.part_path.c_str()) != 0)
            flog().debug("falha ao apagar o fragmentado erro={}", std::strerror(errno));
          return committed;
        }
        flog().warn("falha ao mover o remuxado; salvando o fragmentado erro={}",
                    committed.error().message());
        if (::unlink(output.c_str()) != 0)
          flog().debug("falha ao apagar o remuxado erro={}", std::strerror(errno));
      } else if (remux.error().kind == RemuxError::Kind::Empty) {
        discard_empty_recording(file.part_path);
        return err(RecordingError::of(RecordingError::Kind::vazia));
      } else {
        flog().warn("remux falhou; salvando o MP4 fragmentado erro={}",
                    remux_error_fmt(remux.error()));
      }
    }
  }
  return commit_recording_name(file.part_path, file.folder, file.base_name, file.extension);
}

// Recovers part files left by a run that ended early and returns how many were renamed. Deleted
// rewrites are not counted, a missing folder counts as zero, and a failure on one file does not
// stop the others.
Result<std::size_t, RecordingError> mark_incomplete_recordings(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    if (errno == ENOENT) return std::size_t{0};
    return err(RecordingError::io(errno));
  }
  const int dfd = ::dirfd(dir.get());
  // Names are gathered first because the loop below renames and deletes entries, and readdir does
  // not define whether entries changed during a scan show up.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) names.emplace_back(e->d_name);
  std::size_t count = 0;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (!utf8::valid(name)) continue;
    const bool remux = name.size() > 14 && ends_with(name, ".mp4.remux.part");
    std::string base;
    Extension ext = Extension::mp4;
    if (!remux) {
      if (name.size() < 9 || !ends_with(name, ".part")) continue;
      if (ends_with(name, ".mp4.part")) {
        // Nine is the length of ".mp4.part", and ten below that of ".webm.part". "X.mp4.part"
        // gives base "X" and ends up as "X (incompleta).mp4" when that name is free.
        base = name.substr(0, name.size() - 9);
      } else if (ends_with(name, ".webm.part")) {
        base = name.substr(0, name.size() - 10);
        ext = Extension::webm;
      } else {
        continue;
      }
    }
    // O_NOFOLLOW and O_NONBLOCK cover an entry swapped for a symlink or a FIFO after the type
    // check. Read access is enough for flock, and `fd` holds the lock through the rename or
    // deletion below.
    Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    if (!lock_now(fd.get())) {
      // Another instance is still writing it.
      flog().debug("gravação em uso por outra instância; deixada nome={}", name);
      continue;
    }
    const fs::path path = folder / name;
    // An interrupted rewrite can be dropped, since finalize_recording_file keeps the original
    // until the rewrite has its final name.
    if (remux) {
      if (::unlinkat(dfd, name.c_str(), 0) != 0)
        flog().warn("falha ao apagar remux interrompido erro={}", std::strerror(errno));
      continue;
    }
    auto r = commit_recording_name(path, folder, base + " (incompleta)", ext);
    if (r)
      ++count;
    else
      flog().warn("falha ao marcar gravação incompleta erro={}", r.error().message());
  }
  return count;
}

}  // namespace ondix::app::gravacao
