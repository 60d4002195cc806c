// Test helper: what someone else may leave at the name of one of the program's small files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ondix::base::testing {

struct SpecialFile {
  const char* name;
  // Puts the special file at `path`; true when it could.
  bool (*plant)(const std::filesystem::path& path);
};

inline bool plant_fifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }
inline bool plant_zero_link(const std::filesystem::path& p) {
  return ::symlink("/dev/zero", p.c_str()) == 0;
}
inline bool plant_fifo_link(const std::filesystem::path& p) {
  const std::string target = p.string() + ".fifo";
  return ::mkfifo(target.c_str(), 0600) == 0 && ::symlink(target.c_str(), p.c_str()) == 0;
}
inline bool plant_folder(const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0700) == 0; }
// 100 MB that take no room on the disk.
inline bool plant_huge(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, 100 * 1000 * 1000) == 0;
  ::close(fd);
  return ok;
}

inline std::vector<SpecialFile> special_files() {
  return {{"FIFO", plant_fifo},
          {"link to /dev/zero", plant_zero_link},
          {"link to a FIFO", plant_fifo_link},
          {"folder", plant_folder},
          {"100 MB file", plant_huge}};
}

}  // namespace ondix::base::testing
