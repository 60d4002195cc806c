/*
 * Works out where the user's folders are from the environment and user-dirs.dirs, and derives from
 * that the folders a peer may not write to, the program's own folders and the folder for received
 * files. known_folders_from_env runs first and the later functions take its result, so a folder
 * left empty there is simply missing from what they build. The deny lists are canonicalized when
 * built and is_allowed_destination compares paths as text, so the folder given to it must be
 * canonical too.
 */
#include "core/arquivos/known_folders.h"

#include <cstdlib>
#include <fstream>

#include "core/arquivos/paths.h"

namespace ondix::arquivos {
namespace {

// A relative value counts as unset, so the caller's default applies and a returned path starts
// with '/'.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// One value of user-dirs.dirs: "$HOME/x" or an absolute path, in double quotes.
std::optional<std::string> user_dir_value(std::string v, const std::optional<std::string>& home) {
  // The size test comes first: a lone quote is both front and back, and v.size() - 2 would wrap
  // around.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  if (v.starts_with("$HOME")) {
    if (!home) return std::nullopt;
    // 5 is the length of "$HOME". With home /home/u, "$HOME/Docs/" becomes /home/u/Docs/ and
    // leaves the trimming below as /home/u/Docs.
    v = *home + v.substr(5);
  }
  if (v.empty() || v[0] != '/') return std::nullopt;
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  // "$HOME/" alone means "not set" to the XDG tools.
  if (home && v == *home) return std::nullopt;
  return v;
}

// A path that does not resolve is kept as written, so a protected folder that does not exist yet
// still gets its entry.
std::string canonical_or_same(const std::string& p) {
  auto c = canonical_local_path(p);
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  return p;
}

}  // namespace

KnownFolders known_folders_from_env() {
  KnownFolders k;
  k.home = env("HOME");
  const auto under_home = [&](const char* rel) -> std::optional<std::string> {
    if (!k.home) return std::nullopt;
    return join_path(*k.home, rel);
  };
  k.config_home = env("XDG_CONFIG_HOME");
  if (!k.config_home) k.config_home = under_home(".config");
  k.data_home = env("XDG_DATA_HOME");
  if (!k.data_home) k.data_home = under_home(".local/share");
  k.state_home = env("XDG_STATE_HOME");
  if (!k.state_home) k.state_home = under_home(".local/state");
  k.cache_home = env("XDG_CACHE_HOME");
  if (!k.cache_home) k.cache_home = under_home(".cache");
  if (k.config_home) {
    std::ifstream in(join_path(*k.config_home, "user-dirs.dirs"));
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      // The result is assigned even when empty, so the last line for a key wins and an unusable
      // value there clears an earlier one.
      auto value = user_dir_value(line.substr(eq + 1), k.home);
      if (key == "XDG_DESKTOP_DIR")
        k.desktop = value;
      else if (key == "XDG_DOCUMENTS_DIR")
        k.documents = value;
      else if (key == "XDG_DOWNLOAD_DIR")
        k.download = value;
      else if (key == "XDG_PICTURES_DIR")
        k.pictures = value;
      else if (key == "XDG_VIDEOS_DIR")
        k.videos = value;
      else if (key == "XDG_MUSIC_DIR")
        k.music = value;
    }
  }
  // Runs after the file is read, so it also covers a download entry that was rejected, such as
  // "$HOME/".
  if (!k.download) k.download = under_home("Downloads");
  return k;
}

ProtectedFolders protected_destination_folders(const KnownFolders& k) {
  ProtectedFolders p;
  for (const auto& f : {k.config_home, k.data_home, k.state_home, k.cache_home})
    if (f) p.trees.push_back(canonical_or_same(*f));
  // Listed separately because XDG_DATA_HOME and XDG_STATE_HOME may point elsewhere, which would
  // leave ~/.local out of the trees.
  if (k.home) p.trees.push_back(canonical_or_same(join_path(*k.home, ".local")));
  for (const char* sys : {"/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                          "/boot", "/opt", "/var", "/srv", "/proc", "/sys", "/dev", "/run"})
    p.trees.push_back(canonical_or_same(sys));
  if (k.home) p.exact.push_back(canonical_or_same(*k.home));
  return p;
}

std::vector<std::string> program_folders(const KnownFolders& k) {
  std::vector<std::string> out;
  for (const auto& f : {k.config_home, k.data_home, k.state_home, k.cache_home})
    if (f) out.push_back(canonical_or_same(join_path(*f, "ondix-viewer")));
  out.push_back(canonical_or_same("/etc/ondix-viewer"));
  return out;
}

bool is_allowed_destination(const ProtectedFolders& lists, const std::string& folder) {
  for (const auto& t : lists.trees)
    if (path_starts_with(folder, t)) return false;
  // A prefix test in both directions means equality, so folders below home stay allowed.
  for (const auto& e : lists.exact)
    if (path_starts_with(folder, e) && path_starts_with(e, folder)) return false;
  std::string_view rest(folder);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // For /home/u/.ssh/x the loop sees "home", "u", then ".ssh" and refuses.
    if (!rest.empty() && rest.front() == '.') return false;
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // "/" has no component for the loop to test, so the missing parent is what refuses it.
  return parent_of(folder).has_value();
}

std::optional<std::string> default_receive_folder(const KnownFolders& k) {
  if (!k.download) return std::nullopt;
  return join_path(*k.download, kReceiveSubfolder);
}

}  // namespace ondix::arquivos
