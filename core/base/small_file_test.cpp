#include "core/base/small_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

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

// A link planted at a temporary's name (the fixed one older versions used) or at the file's own
// name is never written through: its target keeps its content and mode, and a link at the file
// is replaced.
TEST(SmallFile, ReplaceNeverWritesThroughALink) {
  for (const bool at_temp : {true, false}) {
    SCOPED_TRACE(at_temp ? "link at a temporary's name" : "link at the file");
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
  }
}

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(".tmp")) names.push_back(e.path().filename());
  return names;
}

// Two writers of one file (two threads here; two programs on one profile do the same): no save
// fails, and a reader meanwhile always finds one of the writes whole, never an empty or missing
// file.
TEST(SmallFile, TwoWritersOfOneFileNeverFailOrLeaveItEmpty) {
  SmallTemp t;
  const fs::path file = t.path / "dispositivo.json";
  const std::string texts[2] = {std::string(200, 'a'), std::string(300, 'b')};
  ASSERT_EQ(replace_small_file(file, texts[0]), std::nullopt);
  std::atomic<int> writing{2};
  std::atomic<int> failed{0};
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i)
      if (auto e = replace_small_file(file, text)) {
        ++failed;
        std::lock_guard lock(errors_mutex);
        if (errors.size() < 3) errors.push_back(*e);
      }
    --writing;
  };
  std::thread a(writer, texts[0]), b(writer, texts[1]);
  int reads = 0, bad = 0;
  std::string first_bad;
  while (writing.load() > 0) {
    auto r = read_small_file(file);
    ++reads;
    if (!r || (*r != texts[0] && *r != texts[1])) {
      if (bad++ == 0) first_bad = r ? "\"" + *r + "\"" : r.error().text;
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0) << ::testing::PrintToString(errors);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads; first: " << first_bad;
  EXPECT_TRUE(temporaries_in(t.path).empty()) << ::testing::PrintToString(temporaries_in(t.path));
}

// A save that fails half-way (the file-size limit stops its write, as a full disk would) leaves
// the file as it was and no temporary behind; so does one whose rename fails.
TEST(SmallFile, AFailedReplaceLeavesTheFileAsItWas) {
  SmallTemp t;
  const fs::path file = t.path / "conexoes-recentes.json";
  ASSERT_EQ(replace_small_file(file, "[1]"), std::nullopt);
  // In a child: the limit and the ignored signal are the whole process's.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{2, 2};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto error = replace_small_file(file, "[1,2,3,4,5,6,7,8]");
    ::_exit(error && error->find("gravar o arquivo temporário") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text_of(file), "[1]");
  EXPECT_TRUE(temporaries_in(t.path).empty()) << ::testing::PrintToString(temporaries_in(t.path));

  const fs::path busy = t.path / "ocupado";
  fs::create_directories(busy / "dentro");  // the rename cannot replace a folder with content
  auto error = replace_small_file(busy, "x");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("substituir o arquivo"), std::string::npos) << *error;
  EXPECT_TRUE(fs::is_directory(busy / "dentro"));
  EXPECT_TRUE(temporaries_in(t.path).empty()) << ::testing::PrintToString(temporaries_in(t.path));
}

// What a process that died between creating its temporary and renaming it left behind goes;
// nothing else in the folder does.
TEST(SmallFile, LeftoverTemporariesAreRemovedAndNothingElse) {
  SmallTemp t;
  for (const char* name : {"dispositivo.json.0123456789abcdef.tmp", "chave-dispositivo.tmp",
                           "bloqueio.json", "conexoes-recentes.json"})
    std::ofstream(t.path / name) << "x";
  fs::create_directory(t.path / "pasta.tmp");
  fs::create_directory(t.path / "perfil-a");
  std::ofstream(t.path / "perfil-a" / "dispositivo.json.fedcba9876543210.tmp") << "x";
  const fs::path victim = t.path / "perfil-a" / "alheio";
  std::ofstream(victim) << "original";
  fs::create_symlink(victim, t.path / "link.tmp");

  EXPECT_EQ(remove_leftover_temporaries(t.path), 3u);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(t.path))
    left.push_back(fs::relative(e.path(), t.path).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bloqueio.json", "conexoes-recentes.json", "pasta.tmp",
                                            "perfil-a", "perfil-a/alheio",
                                            "perfil-a/dispositivo.json.fedcba9876543210.tmp"}));
  EXPECT_EQ(text_of(victim), "original");
  EXPECT_EQ(remove_leftover_temporaries(t.path / "nada"), 0u);
}

}  // namespace
}  // namespace ondix::base
