#include "core/arquivos/paths.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <cerrno>

#include "core/base/utf8.h"
#include "core/protocol/fs_listing.h"

namespace ondix::arquivos {
namespace {

// Undoes the octal escapes (\040 for a space, ...) of a mount-table field.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto d = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
      if (d(i + 1) && d(i + 2) && d(i + 3)) {
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<MountPoint> read_mounts() {
  std::vector<MountPoint> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f, mount_point, type;
    std::vector<std::string> parts;
    while (fields >> f) parts.push_back(f);
    if (parts.size() < 7) continue;
    mount_point = unescape_mount(parts[4]);
    for (std::size_t i = 6; i + 1 < parts.size(); ++i)
      if (parts[i] == "-") {
        type = parts[i + 1];
        break;
      }
    out.push_back({std::move(mount_point), std::move(type)});
  }
  return out;
}

bool is_local_fs_type(std::string_view t) {
  if (t.empty()) return false;
  // A block-device FUSE mount (ntfs-3g, exfat on a USB stick) is a local disk; the others
  // (sshfs, gvfs, fusectl, ...) are network or pseudo file systems.
  if (t.starts_with("fuse")) return t == "fuseblk";
  static constexpr std::string_view kNotLocal[] = {
      "proc",    "sysfs",     "devtmpfs",   "devpts",      "cgroup",   "cgroup2",
      "debugfs", "tracefs",   "securityfs", "pstore",      "bpf",      "configfs",
      "mqueue",  "hugetlbfs", "autofs",     "binfmt_misc", "efivarfs", "rpc_pipefs",
      "nsfs",    "selinuxfs", "nfs",        "nfs4",        "cifs",     "smb3",
      "smbfs",   "ncpfs",     "ceph",       "afs",         "9p",       "glusterfs",
      "lustre",  "gfs2",      "ocfs2",      "davfs",       "sshfs",    "virtiofs"};
  for (auto n : kNotLocal)
    if (t == n) return false;
  return true;
}

std::string fs_type_of(std::string_view path) {
  std::string best_type;
  std::size_t best_len = 0;
  bool found = false;
  // Later entries stack on earlier ones at the same point: the last one wins.
  for (auto& m : read_mounts()) {
    if (!path_starts_with(path, m.path)) continue;
    if (!found || m.path.size() >= best_len) {
      best_len = m.path.size();
      best_type = m.type;
      found = true;
    }
  }
  return best_type;
}

PathResult<std::string> canonical_local_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return PathRefusal::NaoPermitido;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return refusal_from_errno(errno);
  std::string canon(buf);
  if (!utf8::valid(canon)) return PathRefusal::NaoPermitido;
  if (canon.empty() || canon[0] != '/') return PathRefusal::NaoPermitido;
  if (!is_local_fs_type(fs_type_of(canon))) return PathRefusal::NaoPermitido;
  return canon;
}

PathResult<std::string> resolve_peer_path(std::string_view path,
                                          const std::vector<std::string>& roots) {
  if (auto code = protocol::check_wire_path(path)) {
    return *code == protocol::FsErrorCode::NotFound ? PathRefusal::NaoEncontrado
                                                    : PathRefusal::NaoPermitido;
  }
  auto canon = canonical_local_path(std::string(path));
  if (auto* r = std::get_if<PathRefusal>(&canon)) return *r;
  const std::string& c = std::get<std::string>(canon);
  if (!roots.empty()) {
    bool inside = false;
    for (const auto& root : roots) inside = inside || path_starts_with(c, root);
    if (!inside) return PathRefusal::NaoPermitido;
  }
  return c;
}

PathResult<std::string> resolve_policy_path(const PathPolicy& policy, std::string_view path) {
  if (!policy.allows_peer_paths()) return PathRefusal::NaoPermitido;
  auto r = resolve_peer_path(path, policy.roots);
  if (auto* c = std::get_if<std::string>(&r))
    for (const auto& tree : policy.refused)
      if (path_starts_with(*c, tree)) return PathRefusal::NaoPermitido;
  return r;
}

bool policy_allows_canonical(const PathPolicy& policy, std::string_view canonical,
                             const std::vector<MountPoint>& mounts) {
  if (!policy.allows_peer_paths()) return false;
  std::string_view type;
  std::size_t best = 0;
  bool found = false;
  for (const auto& m : mounts)
    if (path_starts_with(canonical, m.path) && (!found || m.path.size() >= best))
      best = m.path.size(), type = m.type, found = true;
  if (!is_local_fs_type(type)) return false;
  bool inside = policy.roots.empty();
  for (const auto& root : policy.roots) inside = inside || path_starts_with(canonical, root);
  for (const auto& tree : policy.refused) inside = inside && !path_starts_with(canonical, tree);
  return inside;
}

namespace {
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

bool path_starts_with(std::string_view path, std::string_view root) {
  const auto a = components(path), b = components(root);
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace ondix::arquivos
