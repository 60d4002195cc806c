#include "core/base/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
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
  std::filesystem::create_directory(t.path / "aberta");
  ::chmod((t.path / "aberta").c_str(), 0777);
  unsafe.push_back(t.path / "aberta");
  std::ofstream(t.path / "arquivo") << "x";
  unsafe.push_back(t.path / "arquivo");
  if (::geteuid() == 0) {
    // Open to a group that is not the user's own (nogroup).
    std::filesystem::create_directory(t.path / "grupo");
    ASSERT_EQ(::chown((t.path / "grupo").c_str(), 0, 65534), 0);
    ::chmod((t.path / "grupo").c_str(), 0770);
    unsafe.push_back(t.path / "grupo");
    std::filesystem::create_directory(t.path / "alheia");
    ASSERT_EQ(::chown((t.path / "alheia").c_str(), 65534, 65534), 0);
    std::filesystem::create_directory_symlink(t.path / "alheia", t.path / "link-alheia");
    unsafe.push_back(t.path / "link-alheia");
  }
  for (const auto& p : unsafe) {
    auto why = unsafe_folder(p);
    ASSERT_TRUE(why) << p;
    // A link is named by the folder it leads to.
    const auto named = p.filename() == "link-alheia" ? t.path / "alheia" : p;
    EXPECT_EQ(*why, named.string() + ": pasta com dono ou permissões inseguros");
  }
  EXPECT_TRUE(unsafe_folder(t.path / "nada"));
}

// Every folder on the way to the one used is checked, not only the last: one that another user
// owns or may write in lets that user put a folder of theirs in its place.
TEST(PrivateFolder, EveryFolderOnTheWayIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user (uid 65534)";
  namespace fs = std::filesystem;
  constexpr uid_t kOther = 65534;
  // A folder's group is never the user's own here: nogroup for root's folders.
  auto folder = [](const fs::path& p, unsigned mode, uid_t owner = 0) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, kOther), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> make;
    const char* used;      // under the case's folder
    const char* at_fault;  // the folder named, under the case's folder; none when safe
  };
  const Case cases[] = {
      {"parent of another user", [&](const fs::path& b) { folder(b / "p", 0755, kOther); },
       "p/dados", "p"},
      {"grandparent open to its group", [&](const fs::path& b) { folder(b / "g", 0770); },
       "g/p/dados", "g"},
      {"parent open to all", [&](const fs::path& b) { folder(b / "p", 0777); }, "p/dados", "p"},
      {"sticky parent, our folder below", [&](const fs::path& b) { folder(b / "p", 01777); },
       "p/dados", nullptr},
      {"sticky parent, another user's folder below",
       [&](const fs::path& b) {
         folder(b / "p", 01777);
         folder(b / "p/dele", 0755, kOther);
       },
       "p/dele/dados", "p"},
      {"sticky parent, root's folder below",
       [&](const fs::path& b) {
         folder(b / "p", 01777);
         folder(b / "p/raiz", 0755);
       },
       "p/raiz/dados", nullptr},
      {"root's parent closed to others", [&](const fs::path& b) { folder(b / "p", 0755); },
       "p/dados", nullptr},
      {"a link on the way into another user's folder",
       [&](const fs::path& b) {
         folder(b / "alheia", 0755, kOther);
         fs::create_directory_symlink(b / "alheia", b / "l");
       },
       "l/dados", "alheia"},
      {"a relative link up and into a folder open to all",
       [&](const fs::path& b) {
         folder(b / "aberta", 0777);
         folder(b / "p", 0755);
         fs::create_directory_symlink("../aberta", b / "p/l");
       },
       "p/l/dados", "aberta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderTemp t;
    c.make(t.path);
    const fs::path used = t.path / c.used;
    fs::create_directories(used);
    ::chmod(used.c_str(), 0700);
    const auto whole = unsafe_folder(used);
    const auto way = unsafe_way_to(used / "ainda-nao");
    if (c.at_fault == nullptr) {
      EXPECT_EQ(whole, std::nullopt);
      EXPECT_EQ(way, std::nullopt);
      continue;
    }
    const auto expected =
        (t.path / c.at_fault).string() + ": pasta com dono ou permissões inseguros";
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(way, expected);
  }
}

// A named user or group may write where its entry and the mask both grant write; named entries
// that may only read (a backup account's r-x) leave the group bits meaning the folder's group
// alone. A value not of the kernel's form is not trusted.
TEST(PrivateFolder, AnAccessAclLetsOthersWriteOnlyThroughANamedEntryAndTheMask) {
  // Entries as (tag, permissions, id), after the version.
  const auto acl = [](std::uint32_t version, std::vector<std::array<std::uint32_t, 3>> entries) {
    std::string v;
    const auto put = [&v](std::uint32_t x, int bytes) {
      for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>(x >> (8 * i) & 0xff));
    };
    put(version, 4);
    for (const auto& [tag, perm, id] : entries) {
      put(tag, 2);
      put(perm, 2);
      put(id, 4);
    }
    return v;
  };
  constexpr std::uint32_t kNone = 0xffffffff;
  const std::array<std::uint32_t, 3> owner{0x01, 7, kNone}, group{0x04, 7, kNone},
      mask{0x10, 7, kNone}, read_mask{0x10, 5, kNone}, others{0x20, 5, kNone}, user{0x02, 7, 4243},
      reading_user{0x02, 5, 4243}, named_group{0x08, 7, 4243}, reading_group{0x08, 4, 4243},
      writing_only_user{0x02, 2, 4243};
  struct Case {
    const char* name;
    std::string value;
    std::optional<bool> lets_others_write;
  };
  const Case cases[] = {
      {"base entries only", acl(2, {owner, group, others}), false},
      {"base entries and a mask", acl(2, {owner, group, mask, others}), false},
      {"a named user with rwx", acl(2, {owner, user, group, mask, others}), true},
      {"a named user with write alone", acl(2, {owner, writing_only_user, group, mask, others}),
       true},
      {"a named group with rwx", acl(2, {owner, group, named_group, mask, others}), true},
      {"a named user with r-x", acl(2, {owner, reading_user, group, mask, others}), false},
      {"a named group with r--", acl(2, {owner, group, reading_group, mask, others}), false},
      {"a named user with rwx, a mask without write",
       acl(2, {owner, user, group, read_mask, others}), false},
      {"a reader and a writer", acl(2, {owner, reading_user, group, named_group, mask, others}),
       true},
      {"a named user with rwx and no mask", acl(2, {owner, user, group, others}), true},
      {"the owner named with rwx", acl(2, {owner, {0x02, 7, 4242}, group, mask, others}), false},
      {"the folder's group named with rwx", acl(2, {owner, group, {0x08, 7, 4242}, mask, others}),
       false},
      {"a tag unknown here", acl(2, {owner, group, {0x40, 7, kNone}, others}), true},
      {"an entry cut short", acl(2, {owner, group, others}).substr(0, 4 + 8 * 3 - 3), {}},
      {"the version cut short", std::string("\x02\x00", 2), {}},
      {"another version", acl(1, {owner, group, others}), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(access_acl_lets_others_write(c.value, 4242, 4242), c.lets_others_write) << c.name;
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
