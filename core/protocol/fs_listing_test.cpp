/*
 * Tests the path check, the cursor format, the sort order and paging. The paging tests feed a
 * cursor from one page, or one built by hand, into the next call, so they depend on the cursor and
 * order rules tested before them. Folders are passed by value, which lets a test list the same one
 * twice.
 */
#include "core/protocol/fs_listing.h"

#include <gtest/gtest.h>

namespace ondix::protocol {
namespace {

// A trailing slash is accepted. The NUL case needs an explicit length, as a plain literal would
// end at "/a". In the next case 0xC3 opens a two-byte sequence that 0x28 cannot continue.
TEST(FsPaths, WirePathChecks) {
  const struct {
    std::string_view path;
    std::optional<FsErrorCode> result;
  } cases[] = {
      {"", FsErrorCode::NotFound},
      {"/", std::nullopt},
      {"/home/ana", std::nullopt},
      {"/home/ana/", std::nullopt},
      {"/home/\xC3\xA9", std::nullopt},
      {"home/ana", FsErrorCode::NotAllowed},
      {"C:\\Users", FsErrorCode::NotAllowed},
      {"C:", FsErrorCode::NotAllowed},
      {"./x", FsErrorCode::NotAllowed},
      {"~/x", FsErrorCode::NotAllowed},
      {std::string_view("/a\0b", 4), FsErrorCode::NotAllowed},
      {"/a\xC3\x28", FsErrorCode::NotAllowed},
      {"/a\xFF", FsErrorCode::NotAllowed},
  };
  for (const auto& c : cases) EXPECT_EQ(check_wire_path(c.path), c.result) << c.path;
}

TEST(FsCursor, MakeAndRead) {
  EXPECT_EQ(make_fs_cursor(false, "abc"), "3100616263");
  EXPECT_EQ(make_fs_cursor(true, ""), "3000");
  const auto c = read_fs_cursor("3100616263");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->is_dir);
  EXPECT_EQ(c->name, "abc");
  const auto upper = read_fs_cursor("30004142");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->is_dir);
  EXPECT_EQ(upper->name, "AB");
  // Upper-case hex digits are read too, although make_fs_cursor writes lower case.
  EXPECT_TRUE(read_fs_cursor("3000C3A9"));
  // A name holding a further U+0000 is still only a position.
  EXPECT_EQ(read_fs_cursor("31006100")->name, std::string("a\0", 2));
  // In turn: no bytes, two odd lengths, an unknown kind, a lone kind byte, no NUL in second place,
  // a NUL in first place, non-hex letters, broken UTF-8, a lone NUL, and a space among the digits.
  for (const char* bad :
       {"", "3", "310", "3200", "31", "3161", "0031", "zz00", "3100C328", "00", "31 0"}) {
    EXPECT_FALSE(read_fs_cursor(bad)) << bad;
  }
}

TEST(FsOrder, FoldsCaseFully) {
  EXPECT_EQ(fold_name("ABC"), "abc");
  EXPECT_EQ(fold_name("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  // Final sigma: ΟΔΟΣ -> οδος with a final ς.
  EXPECT_EQ(fold_name("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  // Full mapping: İ becomes i + combining dot above.
  EXPECT_EQ(fold_name("\xC4\xB0"), "i\xCC\x87");
  // Folders first; equal folded names ordered by the raw bytes ("A" before "a").
  EXPECT_LT(fs_sort_key(true, "b"), fs_sort_key(false, "a"));
  EXPECT_LT(fs_sort_key(false, "A"), fs_sort_key(false, "a"));
  // Raw bytes would put "B" (0x42) before "a" (0x61); the folded name is compared first.
  EXPECT_LT(fs_sort_key(false, "a"), fs_sort_key(false, "B"));
  EXPECT_LT(fs_sort_key(false, "ab"), fs_sort_key(false, "abc"));
  EXPECT_LT(fs_sort_key(false, "z"), fs_sort_key(false, "\xC3\xA9"));  // bytes, not collation
}

// Names come out in descending order, for n = 3 f0002, f0001, f0000, so a page in ascending order
// shows that sorting took place. The zero padding makes byte order match number order.
std::vector<FsEntry> folder_of(int n) {
  std::vector<FsEntry> v;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", n - 1 - i);
    v.push_back(FsEntry{name, false, static_cast<std::uint64_t>(i), i});
  }
  return v;
}

TEST(FsPages, PagingWithCursors) {
  // Exactly one full page must not announce another; one entry more must.
  const auto exact = make_fs_page(folder_of(500), std::nullopt);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->entries.size(), 500u);
  EXPECT_FALSE(exact->next_cursor);

  const auto first = make_fs_page(folder_of(501), std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->entries.size(), 500u);
  EXPECT_EQ(first->entries.front().name, "f0000");
  EXPECT_EQ(first->entries.back().name, "f0499");
  ASSERT_TRUE(first->next_cursor);
  EXPECT_EQ(*first->next_cursor, make_fs_cursor(false, "f0499"));
  const auto second = make_fs_page(folder_of(501), first->next_cursor);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->entries.size(), 1u);
  EXPECT_EQ(second->entries[0].name, "f0500");
  EXPECT_FALSE(second->next_cursor);

  const auto empty = make_fs_page({}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->next_cursor);

  // A present but empty cursor is unreadable, unlike an absent one, which asks for the first page.
  EXPECT_FALSE(make_fs_page(folder_of(3), std::string()));
  EXPECT_FALSE(make_fs_page(folder_of(3), std::string("zz")));
}

TEST(FsPages, CursorIsAPositionNotAnEntry) {
  std::vector<FsEntry> folder = {{"b", true, 0, 0},
                                 {"a", false, 1, 0},
                                 {"A", false, 2, 0},
                                 {"c", false, 3, 0},
                                 {"B", false, 4, 0}};
  // The folder "b" leads because kind is compared first; "A" and "a" fold alike and fall back to
  // their raw bytes.
  const auto all = make_fs_page(folder, std::nullopt);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& e : all->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "A", "a", "B", "c"}));
  // The entry "a" named by the cursor no longer exists; what sorts after it follows.
  folder.erase(folder.begin() + 1);
  folder.push_back({"0", false, 5, 0});  // added before the position: not sent
  // The cursor is built by hand from kind and name, with no matching entry left in the folder.
  const auto rest = make_fs_page(folder, make_fs_cursor(false, "a"));
  ASSERT_TRUE(rest);
  names.clear();
  for (const auto& e : rest->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "c"}));
}

}  // namespace
}  // namespace ondix::protocol
