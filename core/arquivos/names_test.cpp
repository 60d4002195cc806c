#include <gtest/gtest.h>

#include "core/arquivos/names.h"

namespace ondix::arquivos {
namespace {

struct NameCase {
  std::string offered, expected;
};

std::string times(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(SanitizeFileName, Table) {
  const std::string cjk200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xE6\xBC\xA2";  // 漢, 3 bytes
    return s;
  }();
  const NameCase cases[] = {
      {"../../x", "x"},
      {"../../Windows/system32/evil.dll", "evil.dll"},
      {"C:\\Temp\\x.txt", "x.txt"},
      {"dir/", "dir"},
      {"..", "arquivo"},
      {".", "arquivo"},
      {"", "arquivo"},
      {"   ", "arquivo"},
      {"...", "arquivo"},
      {"con.txt", "_con.txt"},
      {"CON .txt", "_CON .txt"},
      {"COM\u00B9", "_COM\u00B9"},
      {"console.txt", "console.txt"},
      {"\u202Egpj.exe", "gpj.exe"},
      {"a\u061Cb\u200Bc\uFEFFd\u2028e.txt", "abcde.txt"},  // invisible format characters
      {"\uFEFF\u200B", "arquivo"},
      {"a<b>c?.txt", "abc.txt"},
      {":", "arquivo"},
      {"  name.  ", "name"},
      {"\tnome", "nome"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"x\xFFy", "x\xEF\xBF\xBDy"},
      {"\x18\u2007", "arquivo"},                     // blank once the control character is gone
      {std::string("\0\0\0.\u2029", 7), "arquivo"},  // "." once the NULs are gone
      {"\x01..\u2028", "arquivo"},                   // ".." once the control character is gone
      {std::string("\x01\u3000\0\u00A0", 7), "arquivo"},
      // Cut inside a run of white space: what is left must be judged like an offered piece.
      {"?\u200A" + times(" ", 79) + '\0' + times(" ", 33) + "?\u200A" + times(" ", 57) + '\0' +
           times(" ", 33) + "?\u200A" + times(" ", 31) + "z" + times(" ", 5) + "\xFF\xFF\xE2" +
           times(" ", 3) + '\0' + times(" ", 3),
       "arquivo"},
      {"\u200A" + times(" ", 250) + "z", "arquivo"},   // only white space once cut
      {times("\u2000", 100) + "x", "arquivo"},         // the same, cut by bytes
      {"." + times("\u2029", 250) + "x", "arquivo"},   // "." amid white space once cut
      {".." + times("\u2029", 250) + "x", "arquivo"},  // ".." amid white space once cut
      {"CON" + times(" ", 250) + "x", "_CON"},         // a device stem once cut
      {"con" + times(" ", 250) + "x.txt", "_con" + times(" ", 192) + ".txt"},
      {"COM\u00B9" + times(" ", 250) + "x", "_COM\u00B9"},
      {times("a", 199) + "." + times("b", 30), times("a", 199)},  // cut right after a dot
      {times("a", 190) + times(" .", 20) + "z", times("a", 190) + " . . . ..z"},  // cut in " ."
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.offered), c.expected) << c.offered;

  // 200 CJK characters are 600 bytes: cut to whole characters within the byte budget.
  const std::string cut = sanitize_file_name(cjk200 + ".pdf");
  EXPECT_LE(cut.size(), kMaxNameBytes);
  EXPECT_TRUE(cut.ends_with(".pdf"));
  EXPECT_EQ((cut.size() - 4) % 3, 0u);
  EXPECT_LE(numbered_file_name(cut, 999).size() + 10, 255u) << "with \" (999)\" and \".part.json\"";
  // A long ASCII name keeps a short extension and 200 units in all; a long extension is cut.
  EXPECT_EQ(sanitize_file_name(std::string(250, 'a') + ".pdf"), std::string(196, 'a') + ".pdf");
  const std::string long_ext = "b." + std::string(30, 'e');
  EXPECT_EQ(sanitize_file_name(std::string(250, 'b') + long_ext).size(), 200u);
}

// A cut name sanitizes to itself: names just over the limit, cut inside runs of white space, dots
// or characters outside the Basic Multilingual Plane, after a device name or a dot.
TEST(SanitizeFileName, CutNamesAreStable) {
  const std::string_view heads[] = {"", "CON", "lpt1", "\u2000", ".", "..", "\u3000.", "_", "a.b"};
  const std::string_view runs[] = {" ", "\u2000", ".", " .", "\U0001F600", "\u00A0"};
  const std::string tails[] = {"", "x", "x.txt", ".txt", " .txt", "." + std::string(21, 'e')};
  for (auto head : heads)
    for (auto run : runs)
      for (int n : {60, 120, 197, 198, 199, 200, 201, 250})
        for (const auto& tail : tails) {
          const std::string offered = std::string(head) + times(run, n) + tail;
          const std::string once = sanitize_file_name(offered);
          EXPECT_EQ(sanitize_file_name(once), once) << offered;
        }
}

TEST(NumberedFileName, Forms) {
  EXPECT_EQ(numbered_file_name("report.pdf", 0), "report.pdf");
  EXPECT_EQ(numbered_file_name("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_file_name(".bashrc", 1), ".bashrc (1)");
}

TEST(ReceivedNames, ForbiddenOnTheHostAndDangerous) {
  for (const char* n : {"Folder.HTT", "x.Url", ".lnk", "app.desktop", "autorun.inf"})
    EXPECT_TRUE(is_forbidden_received_name(n)) << n;
  for (const char* n : {"desktop.ini.txt", "nota.txt", "desktop"})
    EXPECT_FALSE(is_forbidden_received_name(n)) << n;
  for (const char* n : {"setup.EXE", "instalar.sh", "Programa.AppImage", "pacote.deb"})
    EXPECT_TRUE(is_dangerous_extension(n)) << n;
  EXPECT_TRUE(is_dangerous_extension("\u202Egpj.exe"));
  EXPECT_FALSE(is_dangerous_extension("exe"));
  EXPECT_FALSE(is_dangerous_extension("name."));
}

TEST(DigestText, HexRules) {
  const std::uint8_t b[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(sha256_hex(b), "00abff");
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'f')));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'F')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
}

}  // namespace
}  // namespace ondix::arquivos
