// Test helper: a fresh folder under /tmp, owned by whoever runs the test, traversable by every
// user (0755), removed with everything in it at the end.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ondix::nao_assistido::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string templ = "/tmp/ondix-na-XXXXXX";
    path_ = mkdtemp(templ.data());
    chmod(path_.c_str(), 0755);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether files in `folder` take a POSIX access ACL (the writer gives the reading user one).
inline bool acl_supported(const std::filesystem::path& folder) {
  const auto probe = folder / ".acl-probe";
  write_text(probe, "");
  const unsigned char acl[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xFF, 0xFF, 0xFF,
                               0xFF, 2,    0,    4,    0,    0xFE, 0xFF, 0,    0,    4,    0,
                               0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0,    4,    0,    0xFF,
                               0xFF, 0xFF, 0xFF, 0x20, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
  const bool ok = setxattr(probe.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
  std::filesystem::remove(probe);
  return ok;
}

}  // namespace ondix::nao_assistido::testing
