// Local paths and the rules for paths the peer names.
//
// A local path here is an absolute POSIX path in canonical form: resolved by the system
// (realpath: "." and ".." gone, links followed), valid UTF-8, on a mounted local file system.
// Pseudo file systems (proc, sysfs, devtmpfs, ...), network file systems (nfs, cifs, ...) and
// FUSE mounts other than block-device ones (fuseblk) are not local: paths on them are refused
// as not allowed.
//
// Every function here may touch the file system and blocks; call it from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/arquivos/files_error.h"

namespace ondix::arquivos {

template <class T>
using PathResult = std::variant<T, PathRefusal>;

// The canonical form of `path`, or why it cannot be used.
PathResult<std::string> canonical_local_path(const std::string& path);

// A path named by the peer: syntax first (empty: NaoEncontrado; not absolute, NUL, not UTF-8:
// NaoPermitido), then the canonical form, then the roots (inside at least one of them when the
// list is not empty).
PathResult<std::string> resolve_peer_path(std::string_view path,
                                          const std::vector<std::string>& roots);
// resolve_peer_path with the policy's roots when the policy allows peer paths, a result inside
// one of its refused trees being NaoPermitido; else NaoPermitido.
PathResult<std::string> resolve_policy_path(const PathPolicy& policy, std::string_view path);

// Component-by-component prefix test (exact bytes: Linux names are case-sensitive). The root
// itself counts as inside.
bool path_starts_with(std::string_view path, std::string_view root);

// The parent folder of a canonical path ("/" has none) and its last component.
std::optional<std::string> parent_of(std::string_view path);
std::string_view last_component(std::string_view path);
std::string join_path(std::string_view folder, std::string_view name);

// The file-system type of the mount holding a canonical path ("ext4", "proc", ...), from the
// mount table; empty when it cannot be told.
std::string fs_type_of(std::string_view path);
// True for the file-system types that are local disks or memory (ext4, xfs, btrfs, tmpfs,
// fuseblk, ...), false for pseudo, network and other FUSE file systems.
bool is_local_fs_type(std::string_view type);

struct MountPoint {
  std::string path;
  std::string type;
};
// The system's mount table, in table order.
std::vector<MountPoint> read_mounts();

// Whether a canonical path may be served under the policy: on a local file system (`mounts`
// from read_mounts), inside a root when there are any, outside every refused tree.
bool policy_allows_canonical(const PathPolicy& policy, std::string_view canonical,
                             const std::vector<MountPoint>& mounts);

}  // namespace ondix::arquivos
