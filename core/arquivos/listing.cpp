/*
 * Answers browsing requests with the starting folders or with one page of a folder. For a page,
 * the path is resolved under the policy, the whole folder is read on the blocking pool,
 * make_fs_page selects the entries and fit_listing_page shortens them to the message limit.
 * Nothing is kept between calls: each page reads the folder again and the cursor alone says where
 * to go on.
 */
#include "core/arquivos/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <set>

#include "core/arquivos/fd.h"
#include "core/arquivos/paths.h"
#include "core/base/utf8.h"
#include "core/protocol/fs_listing.h"

namespace ondix::arquivos {
namespace {

// lstat does not follow a final link, so a path that is itself a link is not a folder here;
// callers pass resolved paths or mount points.
bool is_folder(const std::string& canonical) {
  struct stat st {};
  return ::lstat(canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// /run/media is tested first because the /run entry below would hide it: /run/media/u/disk is
// shown, /run/user/1000 is not.
bool hidden_mount(const std::string& p) {
  if (p.starts_with("/run/media/") || p == "/run/media") return false;
  for (const char* top : {"/proc", "/sys", "/dev", "/run"})
    if (path_starts_with(p, top)) return true;
  return false;
}

}  // namespace

protocol::ControlMessage list_fs_roots(const PathPolicy& policy, const KnownFolders& known) {
  if (!policy.allows_peer_paths()) return protocol::FsError{0, protocol::FsErrorCode::NotAllowed};
  protocol::FsRootsResult out;
  // Configured roots replace the user folders and mounts entirely, and are returned without
  // checking that they exist.
  if (!policy.roots.empty()) {
    for (const auto& r : policy.roots) {
      std::string label(last_component(r));
      if (label.empty() || label == "/") label = r;
      out.roots.push_back({r, label, protocol::FsRootKind::Other});
    }
    return out;
  }
  using K = protocol::FsRootKind;
  const std::pair<const std::optional<std::string>*, std::pair<const char*, K>> folders[] = {
      {&known.home, {"Pasta pessoal", K::Home}},
      {&known.desktop, {"Área de Trabalho", K::Desktop}},
      {&known.documents, {"Documentos", K::Documents}},
      {&known.download, {"Downloads", K::Downloads}},
      {&known.pictures, {"Imagens", K::Other}},
      {&known.videos, {"Vídeos", K::Other}},
      {&known.music, {"Músicas", K::Other}}};
  // Keyed by canonical path, so when two user folders resolve to the same place the one earlier in
  // the table gives the label.
  std::set<std::string> taken;
  for (const auto& [where, what] : folders) {
    if (!*where) continue;
    auto c = canonical_local_path(**where);
    auto* path = std::get_if<std::string>(&c);
    if (!path || !is_folder(*path) || taken.count(*path)) continue;
    taken.insert(*path);
    out.roots.push_back({*path, what.first, what.second});
  }
  // Kept apart from `taken`, so a home folder that is its own mount appears both as home and as a
  // drive.
  std::set<std::string> mounts;
  for (const auto& m : read_mounts()) {
    // These tests use only the mount table's text. They come before is_folder so that no lstat is
    // made on a skipped network mount, where it could block.
    if (!is_local_fs_type(m.type) || hidden_mount(m.path) || mounts.count(m.path)) continue;
    if (!is_folder(m.path)) continue;
    mounts.insert(m.path);
    const bool removable = m.path.starts_with("/media/") || m.path.starts_with("/run/media/");
    out.roots.push_back(
        {m.path, std::string(removable ? "Unidade removível (" : "Disco local (") + m.path + ")",
         K::Drive});
  }
  return out;
}

std::variant<std::vector<protocol::FsRoot>, FsCommandError> convert_fs_reply(
    const protocol::ControlMessage& reply) {
  if (auto* r = std::get_if<protocol::FsRootsResult>(&reply)) return r->roots;
  if (auto* e = std::get_if<protocol::FsError>(&reply))
    return FsCommandError{codigo_from_fs_error(e->code), std::nullopt};
  return FsCommandError{CodigoFs::Interno, "resposta inesperada"};
}

std::variant<std::vector<protocol::FsEntry>, int> read_directory_entries(const std::string& folder,
                                                                         const PathPolicy& policy) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  // closedir also closes the stream's descriptor, so the stream gets a duplicate and `dir` keeps
  // its own for the fstatat calls.
  const int dup_fd = ::dup(dir.get());
  DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (!d) {
    // errno is saved before close can change it. A failed fdopendir leaves the duplicate with the
    // caller, hence the close.
    const int e = errno;
    if (dup_fd >= 0) ::close(dup_fd);
    return e;
  }
  std::vector<protocol::FsEntry> out;
  std::optional<std::vector<MountPoint>> mounts;  // read at the first link
  // Judges a link by its fully resolved path. A target that cannot be resolved, is not UTF-8 or is
  // outside the policy gives false, and the entry then keeps the link's own data.
  const auto target_allowed = [&](const std::string& name) {
    char buf[PATH_MAX];
    if (::realpath(join_path(folder, name).c_str(), buf) == nullptr) return false;
    if (!mounts) mounts = read_mounts();
    return utf8::valid(buf) && policy_allows_canonical(policy, buf, *mounts);
  };
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !utf8::valid(name)) continue;
    protocol::FsEntry entry;
    entry.name = name;
    struct stat st {};
    // Looking names up relative to the open descriptor keeps the results tied to this folder even
    // if its path is renamed meanwhile. The first look describes the link itself.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link is described by its target when that may be served; otherwise it is a file of
      // size 0 (the length of the link's own text means nothing to the user).
      bool dangling = false;
      if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::fstatat(dir.get(), name.c_str(), &target, 0) == 0 && target_allowed(name))
          st = target;
        else
          dangling = true;
      }
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.size = entry.is_dir || dangling ? 0 : static_cast<std::uint64_t>(st.st_size);
      entry.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    } else {
      // The entry could not be examined, for example because it was deleted after readdir returned
      // it. It is still listed, with size and time left at their defaults; DT_UNKNOWN counts as a
      // file.
      entry.is_dir = e->d_type == DT_DIR;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

void fit_listing_page(protocol::FsListResult& page, std::size_t max_bytes) {
  // The probe carries a long cursor so that room for next_cursor is set aside before any entry is
  // counted.
  protocol::FsListResult probe{page.request_id, page.path, {}, std::string(514, '0')};
  std::size_t total = protocol::serialize_control_message(probe).size();
  const std::size_t empty =
      protocol::serialize_control_message(
          protocol::FsListResult{page.request_id, page.path, {}, std::nullopt})
          .size();
  std::size_t keep = 0;
  for (; keep < page.entries.size(); ++keep) {
    // An entry's cost is a one-entry message minus an empty one, plus one byte for a separator. If
    // the probe takes 700 bytes and each entry costs 200, a limit of 60000 keeps 296 entries
    // (59900 bytes); one more would make 60100.
    const std::size_t one =
        protocol::serialize_control_message(
            protocol::FsListResult{page.request_id, page.path, {page.entries[keep]}, std::nullopt})
            .size() -
        empty + 1;
    if (total + one > max_bytes) break;
    total += one;
  }
  // An uncut page keeps the cursor it came with. An empty page also leaves here, so back() below
  // has an entry to read.
  if (keep == page.entries.size()) return;
  // Without this an oversized first entry would give an empty page, with no last entry to build a
  // cursor from.
  if (keep == 0) keep = 1;  // a single entry always goes (a name is at most 255 bytes)
  page.entries.resize(keep);
  const auto& last = page.entries.back();
  // Replaces any earlier cursor, so the entries just dropped start the next page.
  page.next_cursor = protocol::make_fs_cursor(last.is_dir, last.name);
}

// Policy, path and cursor are taken by value because the coroutine can outlive the caller's
// arguments. The jobs capture by reference, which holds since the frame stays suspended until each
// one finishes.
rt::Task<protocol::ControlMessage> list_directory_page(boost::asio::thread_pool& pool,
                                                       PathPolicy policy, std::string path,
                                                       std::optional<std::string> cursor,
                                                       std::uint32_t request_id) {
  auto resolve = [&policy, &path] { return resolve_policy_path(policy, path); };
  auto resolved = co_await rt::run_blocking(pool, resolve);
  if (auto* r = std::get_if<PathRefusal>(&resolved))
    co_return protocol::FsError{request_id, fs_code(*r)};
  const std::string folder = std::get<std::string>(resolved);
  // A malformed cursor is refused before the folder is read.
  if (cursor && !protocol::read_fs_cursor(*cursor))
    co_return protocol::FsError{request_id, protocol::FsErrorCode::NotFound};
  // Starts as an error, since an empty vector would look like a folder read successfully.
  std::variant<std::vector<protocol::FsEntry>, int> read = EIO;
  try {
    auto job = [&folder, &policy] { return read_directory_entries(folder, policy); };
    read = co_await rt::run_blocking(pool, job);
  } catch (const std::exception&) {
    co_return protocol::FsError{request_id, protocol::FsErrorCode::Unknown};
  }
  if (auto* err = std::get_if<int>(&read)) {
    // Only permission errors are told apart; others, such as ENOENT or ENOTDIR, are reported as
    // not found.
    co_return protocol::FsError{request_id, (*err == EACCES || *err == EPERM)
                                                ? protocol::FsErrorCode::AccessDenied
                                                : protocol::FsErrorCode::NotFound};
  }
  auto page = protocol::make_fs_page(std::get<0>(std::move(read)), cursor);
  if (!page) co_return protocol::FsError{request_id, protocol::FsErrorCode::NotFound};
  // The reply carries the resolved folder, which can differ from the requested path when that went
  // through a link.
  protocol::FsListResult out{request_id, folder, std::move(page->entries),
                             std::move(page->next_cursor)};
  fit_listing_page(out, kMaxListingMessageBytes);
  co_return out;
}

}  // namespace ondix::arquivos
