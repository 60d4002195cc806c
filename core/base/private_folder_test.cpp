#include "core/base/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace ondix::base {
namespace {

unsigned folder_mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct FolderTemp {
  FolderTemp() {
    std::string t = (std::filesystem::temp_directory_path() / "ondix-privado-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~FolderTemp() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// New folders are 0700 whatever the umask; an existing folder of an older version is narrowed;
// a link in its place is not followed.
TEST(PrivateFolder, MadeAndNarrowedTo0700) {
  FolderTemp t;
  const mode_t old = ::umask(0);
  EXPECT_EQ(make_private_folder(t.path / "dados/ondix-viewer/perfil-a"), std::nullopt);
  ::umask(old);
  for (const char* f : {"dados", "dados/ondix-viewer", "dados/ondix-viewer/perfil-a"})
    EXPECT_EQ(folder_mode_of(t.path / f), 0700u) << f;

  std::filesystem::create_directory(t.path / "antiga");
  ::chmod((t.path / "antiga").c_str(), 0755);
  EXPECT_EQ(make_private_folder(t.path / "antiga"), std::nullopt);
  EXPECT_EQ(folder_mode_of(t.path / "antiga"), 0700u);

  std::filesystem::create_directory(t.path / "alvo");
  ::chmod((t.path / "alvo").c_str(), 0755);
  std::filesystem::create_directory_symlink(t.path / "alvo", t.path / "link");
  EXPECT_EQ(make_private_folder(t.path / "link"), std::nullopt);
  EXPECT_EQ(folder_mode_of(t.path / "alvo"), 0755u);

  // A file where the folder should be is an error.
  std::ofstream(t.path / "arquivo") << "x";
  EXPECT_NE(make_private_folder(t.path / "arquivo/sub"), std::nullopt);
}

// A folder, or a link to one, that another user owns or that others may write in is unsafe.
TEST(PrivateFolder, AFolderOfAnotherUserOrOpenToOthersIsUnsafe) {
  FolderTemp t;
  std::filesystem::create_directory(t.path / "propria");
  ::chmod((t.path / "propria").c_str(), 0700);
  std::filesystem::create_directory_symlink(t.path / "propria", t.path / "link-propria");
  EXPECT_EQ(unsafe_folder(t.path / "propria"), std::nullopt);
  EXPECT_EQ(unsafe_folder(t.path / "link-propria"), std::nullopt);

  std::vector<std::filesystem::path> unsafe;
  for (const auto& [name, mode] : {std::pair{"aberta", 0777}, std::pair{"grupo", 0770}}) {
    std::filesystem::create_directory(t.path / name);
    ::chmod((t.path / name).c_str(), mode);
    unsafe.push_back(t.path / name);
  }
  std::ofstream(t.path / "arquivo") << "x";
  unsafe.push_back(t.path / "arquivo");
  if (::geteuid() == 0) {
    std::filesystem::create_directory(t.path / "alheia");
    ASSERT_EQ(::chown((t.path / "alheia").c_str(), 65534, 65534), 0);
    std::filesystem::create_directory_symlink(t.path / "alheia", t.path / "link-alheia");
    unsafe.push_back(t.path / "link-alheia");
  }
  for (const auto& p : unsafe) {
    auto why = unsafe_folder(p);
    ASSERT_TRUE(why) << p;
    EXPECT_EQ(*why, p.string() + ": pasta com dono ou permissões inseguros");
  }
  EXPECT_TRUE(unsafe_folder(t.path / "nada"));
}

TEST(PrivateFolder, DefaultFileModeFollowsTheUmask) {
  const mode_t old = ::umask(027);
  EXPECT_EQ(default_file_mode(), 0640u);
  ::umask(022);
  EXPECT_EQ(default_file_mode(), 0644u);
  ::umask(old);
}

}  // namespace
}  // namespace ondix::base
