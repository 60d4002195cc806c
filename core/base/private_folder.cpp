#include "core/base/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace ondix::base {

std::optional<std::string> make_private_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return "criar " + it->string() + ": " + std::strerror(errno);
    // The mode given to mkdir passed through the umask; set it exactly.
    ::chmod(it->c_str(), 0700);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return "ler " + folder.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return "modo de " + folder.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> unsafe_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return "ler " + folder.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return folder.string() + ": pasta com dono ou permissões inseguros";
  return std::nullopt;
}

unsigned default_file_mode() {
  // Read from the process status: setting the umask to learn it would race other threads.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Umask:")) {
      try {
        return 0666u & ~static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  return 0644;
}

}  // namespace ondix::base
