// Partial files of a receive: "<name>.part" holds the bytes received so far, "<name>.part.json"
// (the sidecar) says which file they belong to. Choosing the names, creating or resuming the
// pair, the free-space test, moving a verified file to its final name and the clean-up of old
// pairs. Every function blocks on the file system: run it on the blocking pool.
//
// Link traps: every file of the pair is reached relative to the opened destination folder and
// opened with O_NOFOLLOW; a ".part" or sidecar that is a symbolic link, not a regular file, or
// has a second hard link is never opened for writing, truncated or reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/arquivos/fd.h"
#include "core/arquivos/files_error.h"
#include "core/arquivos/known_folders.h"
#include "core/arquivos/platform.h"
#include "core/arquivos/sha256.h"

namespace ondix::arquivos {

inline constexpr unsigned kNameCandidates = 1000;
inline constexpr std::uint64_t kFreeReserve = 1ull << 30;
inline constexpr std::chrono::seconds kPartialMaxAge{604800};

struct Meta {
  std::uint32_t versao = 1;
  std::string sha256;
  std::uint64_t tamanho = 0;
  bool operator==(const Meta&) const = default;
};
// {"versao":1,"sha256":"…","tamanho":N}
std::string serialize_part_meta(const Meta& m);
// The sidecar's whole content: an object with the three keys in any order (others ignored, a
// repeated key refused) or a three-element array in field order; blanks around it allowed.
std::optional<Meta> parse_part_meta(std::string_view bytes);
// A sidecar this program wrote: it parses, `versao` is 1 and `sha256` is a digest text.
bool is_our_sidecar(std::string_view bytes);

struct PreparedReceive {
  std::string name;       // the chosen (possibly numbered) name
  std::string folder;     // canonical destination folder
  std::string part_path;  // folder/name.part
  std::string meta_path;  // folder/name.part.json
  Fd file;                // the ".part", positioned at `offset`
  std::uint64_t offset = 0;
  Sha256 hasher;  // fed with the first `offset` bytes
  bool created = false;
};

struct ReceiveTaskArgs {
  std::string destination;
  bool is_default = false;
  std::optional<ProtectedFolders> protected_lists;  // peer-named destination on the host
  std::string name;                                 // sanitized
  std::string expected_sha256;
  std::uint64_t size = 0;
  std::set<std::string> parts_in_use;  // ".part" paths of the receiver's active receives
  std::uint64_t outstanding = 0;       // bytes still to come for the other active receives
  std::uint64_t reserve = kFreeReserve;
  Disk* disk = nullptr;
};
std::variant<PreparedReceive, FilesError> receive_task(ReceiveTaskArgs args);

// Moves the verified ".part" to the first free numbered form of `name` without replacing
// anything (renameat2 RENAME_NOREPLACE), then flushes the folder. Returns the final name.
std::variant<std::string, FilesError> finalize_received_file(
    const std::string& folder, const std::string& name, const std::string& part_path,
    const std::set<std::string>& other_parts);

// The finishing job of a verified receive: flush the ".part" to disk (a failure ends the job),
// give it the mode of a new file without execute bits, write the origin mark (failure only
// logged), close it, move it to its final name and delete the sidecar. On any failure the
// ".part" and sidecar stay. When `cancel` is set before the move, the ".part" and sidecar are
// deleted instead and `cancelled` is set.
std::variant<std::string, FilesError> finish_partial(
    Fd file, const std::string& part_path, const std::string& folder, const std::string& name,
    const std::string& meta_path, const std::set<std::string>& other_parts, Disk& disk,
    const std::atomic<bool>* cancel = nullptr, bool* cancelled = nullptr);

// The origin mark of a received file: the xattr "user.xdg.origin.url".
inline constexpr const char* kOriginXattr = "user.xdg.origin.url";
inline constexpr std::string_view kOriginValue = "ondix-viewer:remote-peer";
int write_origin_mark(int fd);  // 0 or errno

// Deletes the ".part" and then the sidecar, ignoring failures.
void delete_partial_pair(const std::string& part_path, const std::string& meta_path);

// Deletes, in `folder`, every group "<stem>.part" + "<stem>.part.json" whose sidecar is ours
// and whose newest file is more than `max_age` old. Returns the files deleted.
std::variant<std::uint64_t, FilesError> delete_old_partials_in(
    const std::string& folder, std::chrono::seconds max_age,
    std::chrono::system_clock::time_point now);
// The same for the default receive folder, with the 7-day age.
std::variant<std::uint64_t, FilesError> clean_old_partials(
    const KnownFolders& k, std::chrono::system_clock::time_point now);

}  // namespace ondix::arquivos
