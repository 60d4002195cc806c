// The user's folders (home, XDG user dirs and base dirs), the folders a peer may never name as
// a destination, and the default folder for received files.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondix::arquivos {

struct KnownFolders {
  std::optional<std::string> home;
  std::optional<std::string> desktop, documents, download, pictures, videos, music;
  std::optional<std::string> config_home, data_home, state_home, cache_home;
};
// From $HOME, $XDG_CONFIG_HOME/user-dirs.dirs and the XDG base-dir variables (with their
// defaults). A user folder that user-dirs.dirs does not name is absent, except the download
// folder, which falls back to "$HOME/Downloads".
KnownFolders known_folders_from_env();

struct ProtectedFolders {
  std::vector<std::string> trees;  // the folder and everything below it
  std::vector<std::string> exact;  // the folder itself only
};
// Trees: the XDG config/data/state/cache homes, ~/.local, and the system folders (/etc, /usr,
// /bin, /sbin, /lib*, /boot, /opt, /var, /srv, /proc, /sys, /dev, /run). Exact: the home
// folder. Entries are canonicalized where they exist.
ProtectedFolders protected_destination_folders(const KnownFolders& k);

// May files be written in this canonical folder when the peer named it? Not inside a tree, not
// an exact entry, no component starting with a dot (.ssh, .config), and not "/".
bool is_allowed_destination(const ProtectedFolders& lists, const std::string& canonical_folder);

// The program's own folders: "ondix-viewer" under the XDG config, data, state and cache homes
// (settings, the device key, the browser profile) and the system settings folder. A peer
// neither lists nor downloads anything inside them. Canonical where they exist.
std::vector<std::string> program_folders(const KnownFolders& k);

inline constexpr const char* kReceiveSubfolder = "Ondix Viewer";
// "<download folder>/Ondix Viewer", or none without a download folder.
std::optional<std::string> default_receive_folder(const KnownFolders& k);

}  // namespace ondix::arquivos
