#include "core/base/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/base/testing/odd_profile_files.h"

namespace ondix::base {
namespace {

namespace fs = std::filesystem;

struct SmallTemp {
  SmallTemp() {
    std::string t = (fs::temp_directory_path() / "ondix-pequeno-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~SmallTemp() { fs::remove_all(path); }
  fs::path path;
};

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned small_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SmallFile, ReadsOnlyARegularFileWithinTheBound) {
  SmallTemp t;
  std::ofstream(t.path / "lista.json") << "[1,2]";
  auto ok = read_small_file(t.path / "lista.json");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, "[1,2]");
  EXPECT_EQ(read_small_file(t.path / "nada.json").error().kind, SmallFileError::Kind::missing);
  EXPECT_EQ(read_small_file(t.path / "lista.json", 4).error().kind,
            SmallFileError::Kind::too_large);

  // None of these blocks the reader or fills its memory.
  using Kind = SmallFileError::Kind;
  const std::map<std::string, Kind> expected = {{"FIFO", Kind::not_regular},
                                                {"link to /dev/zero", Kind::not_regular},
                                                {"link to a FIFO", Kind::not_regular},
                                                {"folder", Kind::not_regular},
                                                {"100 MB file", Kind::too_large}};
  int n = 0;
  for (const auto& special : testing::special_files()) {
    SCOPED_TRACE(special.name);
    const fs::path p = t.path / ("especial-" + std::to_string(n++));
    ASSERT_TRUE(special.plant(p));
    auto r = read_small_file(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, expected.at(special.name));
    EXPECT_NE(r.error().text.find(p.string()), std::string::npos) << r.error().text;
  }
  // A link to a regular file is refused as well: the program never makes one.
  fs::create_symlink(t.path / "lista.json", t.path / "link.json");
  EXPECT_EQ(read_small_file(t.path / "link.json").error().kind, SmallFileError::Kind::not_regular);
}

// A link planted at the temporary's name or at the file's own name is replaced, never written
// through: its target keeps its content and mode.
TEST(SmallFile, ReplaceNeverWritesThroughALink) {
  for (const bool at_temp : {true, false}) {
    SCOPED_TRACE(at_temp ? "link at the temporary" : "link at the file");
    SmallTemp t;
    const fs::path victim = t.path / "alheio.txt";
    std::ofstream(victim) << "original";
    ::chmod(victim.c_str(), 0644);
    const fs::path file = t.path / "lista.json";
    fs::create_symlink(victim, at_temp ? fs::path(file.string() + ".tmp") : file);

    EXPECT_EQ(replace_small_file(file, "[3]"), std::nullopt);
    EXPECT_EQ(text_of(victim), "original");
    EXPECT_EQ(small_mode_of(victim), 0644u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(text_of(file), "[3]");
    EXPECT_EQ(small_mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
  }
}

TEST(SmallFile, ReplaceNamesItsTemporaryAndKeepsItOnFailureWhenAsked) {
  SmallTemp t;
  const fs::path file = t.path / "ocupado";
  fs::create_directories(file / "dentro");  // the rename cannot replace a folder with content
  const fs::path temp = t.path / "ocupado.novo";
  ReplaceOptions options;
  options.temp = temp;
  auto error = replace_small_file(file, "x", options);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("substituir o arquivo"), std::string::npos) << *error;
  EXPECT_FALSE(fs::exists(temp));
  options.keep_temp_on_failure = true;
  EXPECT_TRUE(replace_small_file(file, "x", options));
  EXPECT_EQ(text_of(temp), "x");
}

}  // namespace
}  // namespace ondix::base
