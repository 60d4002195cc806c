/*
 * Checks directory listing and the list of browsing roots against real files made in temporary
 * folders. The fixture's list() sends a path and an optional cursor to list_directory_page, waits
 * for the answer through run(), and returns a control message holding either an FsListResult or an
 * FsError. The tests then take out the alternative they expect, so an answer of the other kind
 * fails them. Links get the most attention, since what a listing may tell about a target depends
 * on the PathPolicy passed in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/arquivos/files_test_util.h"
#include "core/arquivos/listing.h"
#include "core/arquivos/paths.h"
#include "core/protocol/fs_listing.h"

namespace ondix::arquivos {
namespace {

using namespace ondix::arquivos::testing;

class ListingTest : public ::testing::Test {
 protected:
  // Waits for the pool before any member is destroyed: dir is declared last, so it would go first,
  // while a worker might still be reading it.
  ~ListingTest() override { pool.join(); }
  // Uses a default policy and request id 9, which the first test expects back in the result. An
  // empty cursor asks for the first page.
  protocol::ControlMessage list(const std::string& path, std::optional<std::string> cursor = {}) {
    return run(io, list_directory_page(pool, PathPolicy{}, path, cursor, 9));
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  TempDir dir;
};

// The names mix cases on purpose: in plain byte order "Zeta" would come before "apps" and
// "Beta.txt" before "alpha.txt".
TEST_F(ListingTest, OrderLinksAndErrors) {
  std::filesystem::create_directories(dir / "Zeta");
  std::filesystem::create_directories(dir / "apps");
  write_file(dir / "alpha.txt", "12345");
  write_file(dir / "Beta.txt", "1");
  ::symlink((dir / "apps").c_str(), (dir / "link-to-folder").c_str());
  ::symlink((dir / "missing").c_str(), (dir / "dangling").c_str());
  ::symlink((dir / "alpha.txt").c_str(), (dir / "link-to-file").c_str());
  // The byte 0xFF never occurs in valid UTF-8. Eight entries are created but seven names are
  // expected below, because this one is left out of the listing.
  const std::string bad_name = dir / "bad\xFFname";
  write_file(bad_name, "x");
  auto r = list(dir.path());
  auto* page = std::get_if<protocol::FsListResult>(&r);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->request_id, 9u);
  std::vector<std::string> names;
  for (auto& e : page->entries) names.push_back(e.name);
  // A link is listed as its target: a folder among the folders, a file with the file's size;
  // a dangling link is a file of size 0.
  EXPECT_EQ(names, (std::vector<std::string>{"apps", "link-to-folder", "Zeta", "alpha.txt",
                                             "Beta.txt", "dangling", "link-to-file"}));
  // The indexes rely on the order just checked: 1 is link-to-folder, 3 alpha.txt, 5 dangling and 6
  // link-to-file.
  EXPECT_TRUE(page->entries[1].is_dir);
  EXPECT_EQ(page->entries[1].size, 0u);
  EXPECT_EQ(page->entries[3].size, 5u);
  EXPECT_FALSE(page->entries[5].is_dir);
  EXPECT_EQ(page->entries[5].size, 0u);
  EXPECT_FALSE(page->entries[6].is_dir);
  EXPECT_EQ(page->entries[6].size, 5u);
  EXPECT_FALSE(page->next_cursor.has_value());

  // The linked folder can be browsed; its listing is reported under the target's path.
  auto through = list(dir / "link-to-folder");
  auto* linked = std::get_if<protocol::FsListResult>(&through);
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->path, dir / "apps");

  // std::get throws when the listing succeeded instead, so an unexpected result also fails the
  // test.
  auto code = [&](const protocol::ControlMessage& m) {
    return std::get<protocol::FsError>(m).code;
  };
  // A regular file and an empty path are answered like a missing folder, while a relative path is
  // refused by rule.
  EXPECT_EQ(code(list(dir / "alpha.txt")), protocol::FsErrorCode::NotFound);
  EXPECT_EQ(code(list(dir / "nada")), protocol::FsErrorCode::NotFound);
  EXPECT_EQ(code(list("")), protocol::FsErrorCode::NotFound);
  EXPECT_EQ(code(list("relativo")), protocol::FsErrorCode::NotAllowed);
  EXPECT_EQ(code(list("/proc")), protocol::FsErrorCode::NotAllowed);
  ::symlink("/proc", (dir / "link-to-proc").c_str());
  EXPECT_EQ(code(list(dir / "link-to-proc")), protocol::FsErrorCode::NotAllowed)
      << "a link is checked as the path it leads to";
  // A cursor that no listing handed out is an error; it does not silently restart at the first
  // page.
  EXPECT_EQ(code(list(dir.path(), std::string("abc"))), protocol::FsErrorCode::NotFound);
  // Root passes over permission bits, so mode 0 would not deny it and the check would fail.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir / "fechada");
    ::chmod((dir / "fechada").c_str(), 0);
    EXPECT_EQ(code(list(dir / "fechada")), protocol::FsErrorCode::AccessDenied);
  }
}

TEST_F(ListingTest, PagesOf500AndPagesCutBySize) {
  // Numbers from 1000 to 1500 all have four digits, and 501 files are one more than a full page.
  for (int i = 0; i < 501; ++i) write_file(dir / ("f" + std::to_string(1000 + i)), "");
  auto first = std::get<protocol::FsListResult>(list(dir.path()));
  EXPECT_EQ(first.entries.size(), 500u);
  ASSERT_TRUE(first.next_cursor.has_value());
  auto second = std::get<protocol::FsListResult>(list(dir.path(), first.next_cursor));
  EXPECT_EQ(second.entries.size(), 1u);
  EXPECT_FALSE(second.next_cursor.has_value());

  // 500 long names that need escaping would exceed one data-channel message.
  TempDir wide;
  // A name is 80 bytes plus 4 digits, within the 255-byte limit of the file system, but takes 40 *
  // 8 + 4 = 324 bytes once escaped. 500 of them need 162000 bytes for the names alone.
  std::string stem;
  for (int i = 0; i < 40; ++i) stem += "\x01\"";  // 6+2 bytes escaped each
  std::size_t seen = 0;
  for (int i = 0; i < 500; ++i) write_file(wide / (stem + std::to_string(1000 + i)), "");
  std::optional<std::string> cursor;
  // Follows the cursors to the end. An entry dropped or repeated where a page was cut would change
  // the total of 500.
  do {
    auto page = std::get<protocol::FsListResult>(list(wide.path(), cursor));
    EXPECT_LE(protocol::serialize_control_message(page).size(), kMaxListingMessageBytes);
    seen += page.entries.size();
    cursor = page.next_cursor;
  } while (cursor);
  EXPECT_EQ(seen, 500u);
}

// A link is followed only to a target that could itself be listed or downloaded; other links
// are files of size 0 that show nothing of their target.
TEST_F(ListingTest, LinksToPlacesThatMayNotBeServedAreNotFollowed) {
  std::filesystem::create_directories(dir / "proibido/sub");
  write_file(dir / "proibido/chave.key", "0123456789");
  write_file(dir / "livre.txt", "12345");
  // The prefixes fix the order of the links, which the indexes at the end of the test depend on.
  const std::pair<const char*, std::string> links[] = {{"a-chave", dir / "proibido/chave.key"},
                                                       {"a-pasta", dir / "proibido/sub"},
                                                       {"b-proc", "/proc/self/status"},
                                                       {"c-livre", dir / "livre.txt"}};
  std::filesystem::create_directories(dir / "links");
  for (const auto& [name, target] : links)
    ASSERT_EQ(::symlink(target.c_str(), (dir / "links/" + name).c_str()), 0);
  PathPolicy policy;
  // Naming the folder is enough to cover what lies below it: both the key file and the subfolder
  // must count as refused.
  policy.refused = {dir / "proibido"};
  auto r = run(io, list_directory_page(pool, policy, dir / "links", {}, 1));
  auto& page = std::get<protocol::FsListResult>(r);
  ASSERT_EQ(page.entries.size(), 4u);
  for (const auto& e : page.entries) {
    // Refused links stay in the listing, but only c-livre may show its target's size. The key file
    // has 10 bytes, so a size of 0 proves that nothing leaked through.
    const bool followed = e.name == "c-livre";
    EXPECT_FALSE(e.is_dir) << e.name;
    EXPECT_EQ(e.size, followed ? 5u : 0u) << e.name;
  }
  // Without the refused folder, the links to it are described by their targets again.
  auto open = std::get<protocol::FsListResult>(list(dir / "links"));
  EXPECT_TRUE(open.entries[0].is_dir);   // a-pasta, a folder among the folders
  EXPECT_EQ(open.entries[1].size, 10u);  // a-chave
}

TEST(LocalFileSystems, BlockDeviceFuseIsLocalOtherFuseIsNot) {
  // "fuseblk" and "fusectl" need opposite answers, so a test for the prefix "fuse" could not
  // satisfy the table.
  const std::pair<const char*, bool> types[] = {
      {"ext4", true},     {"btrfs", true}, {"tmpfs", true},       {"vfat", true},
      {"fuseblk", true},  {"fuse", false}, {"fuse.sshfs", false}, {"fuse.gvfsd-fuse", false},
      {"fusectl", false}, {"nfs4", false}, {"cifs", false},       {"proc", false},
      {"", false}};
  for (const auto& [type, local] : types) EXPECT_EQ(is_local_fs_type(type), local) << type;
}

TEST(Roots, HomeUserFoldersAndLocalMounts) {
  TempDir home;
  std::filesystem::create_directories(home / "Documentos");
  KnownFolders k;
  k.home = home.path();
  k.documents = home / "Documentos";
  k.desktop = home / "nao-existe";
  k.music = home.path();  // same as home: listed once
  auto r = std::get<protocol::FsRootsResult>(list_fs_roots(PathPolicy{}, k));
  // Home, Documentos and "/" make the minimum of three; the machine running the test may have
  // further local mounts.
  ASSERT_GE(r.roots.size(), 3u);
  EXPECT_EQ(r.roots[0].path, home.path());
  EXPECT_EQ(r.roots[0].label, "Pasta pessoal");
  EXPECT_EQ(r.roots[1].label, "Documentos");
  // "/" is searched for rather than expected at an index, because its position depends on the
  // folders and mounts listed before it.
  bool slash = false;
  for (const auto& root : r.roots) {
    EXPECT_FALSE(root.path.starts_with("/proc") || root.path.starts_with("/sys") ||
                 root.path.starts_with("/dev"))
        << root.path;
    slash = slash || (root.path == "/" && root.kind == protocol::FsRootKind::Drive);
  }
  EXPECT_TRUE(slash);
  PathPolicy closed;
  // A restricted policy turns the whole request into an error, not into an empty list.
  closed.restricted = 1;
  EXPECT_TRUE(std::holds_alternative<protocol::FsError>(list_fs_roots(closed, k)));
}

}  // namespace
}  // namespace ondix::arquivos
