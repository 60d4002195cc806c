// Every file the program reads from or writes to its profile folder, against what another
// process of the user (or a folder shared by mistake) may leave at its name.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/desktop/indicador.h"
#include "app/desktop/recentes.h"
#include "core/base/testing/odd_profile_files.h"
#include "core/identity/identity.h"
#include "core/identity/key_store.h"
#include "core/nao_assistido/facade_salt.h"
#include "core/pake/lockout.h"

namespace ondix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "ondix-perfil-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// Runs `reader` in a child process and tells whether it came back within the bounds: a reader
// that waits on a FIFO, or reads an endless file into memory, is stopped and reported.
std::string run_bounded(const std::function<void()>& reader) {
  const long start_kib = peak_kib(::getpid());
  const pid_t child = ::fork();
  if (child == 0) {
    // The child never returns into the test runner, whatever the reader does.
    try {
      reader();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  // Readable once the child has ended.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (ended < 0) return "pidfd_open";
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    pollfd p{ended, POLLIN, 0};
    if (::poll(&p, 1, 20) == 1) {
      ::close(ended);
      int status = 0;
      ::waitpid(child, &status, 0);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the reader failed";
    }
    const long grown = peak_kib(child) - start_kib;
    const char* fault = grown > 256 * 1024                           ? "memory grew past 256 MiB"
                        : std::chrono::steady_clock::now() > give_up ? "the reader never returned"
                                                                     : nullptr;
    if (fault) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(ended);
      return fault;
    }
  }
}

struct ProfileReader {
  const char* file;
  std::function<void(const fs::path& folder)> read;
};

std::vector<ProfileReader> profile_readers() {
  return {
      {"conexoes-recentes.json",
       [](const fs::path& folder) {
         RecentConnectionsList list([](std::string_view, const nlohmann::json&) {});
         list.load(folder);
         if (!list.snapshot().empty()) ::_exit(1);
       }},
      {"bloqueio.json",
       [](const fs::path& folder) {
         if (!(pake::load_lockout(folder / "bloqueio.json") == pake::Lockout{})) ::_exit(1);
       }},
      {"fachada-senha-fixa.json",
       [](const fs::path& folder) {
         (void)ondix::nao_assistido::ensure_facade_salt(folder / "fachada-senha-fixa.json");
       }},
      {"dispositivo.json",
       [](const fs::path& folder) {
         if (identity::DeviceRecordFile(folder / "dispositivo.json").load()) ::_exit(1);
       }},
      {"chave-dispositivo",
       [](const fs::path& folder) {
         // A huge file reads as its first bytes, a corrupt key for the caller to report.
         auto key = identity::FileKeyStore(folder / "chave-dispositivo").get();
         if (key && key->has_value() && (*key)->size() == 32) ::_exit(1);
       }},
  };
}

// A FIFO, a link to an endless device, a folder or a huge file at a profile file's name is
// passed over (or refused) at once, within a small memory bound.
TEST(ProfileFiles, SpecialFilesNeitherBlockNorFillTheMemory) {
  for (const auto& reader : profile_readers()) {
    for (const auto& special : base::testing::special_files()) {
      SCOPED_TRACE(std::string(reader.file) + " as " + special.name);
      TempDir dir;
      ASSERT_TRUE(special.plant(dir.path / reader.file));
      EXPECT_EQ(run_bounded([&] { reader.read(dir.path); }), "");
    }
  }
}

// A link planted at the temporary name older versions used for each file is never written
// through (each save now takes a fresh name of its own, created exclusively).
TEST(ProfileFiles, WritersDoNotFollowALinkAtTheirTemporary) {
  struct Writer {
    const char* temp;
    std::function<bool(const fs::path& folder)> write;
  } writers[] = {
      {"conexoes-recentes.json.tmp",
       [](const fs::path& folder) {
         RecentConnectionsList list([](std::string_view, const nlohmann::json&) {});
         list.load(folder);
         list.clear();
         return fs::exists(folder / "conexoes-recentes.json");
       }},
      {"fachada-senha-fixa.tmp",
       [](const fs::path& folder) {
         (void)ondix::nao_assistido::ensure_facade_salt(folder / "fachada-senha-fixa.json");
         return fs::exists(folder / "fachada-senha-fixa.json");
       }},
      {"dispositivo.json.tmp",
       [](const fs::path& folder) {
         return identity::DeviceRecordFile(folder / "dispositivo.json")
             .save(identity::DeviceRecord{std::nullopt, std::vector<std::uint8_t>(32), "a"})
             .ok();
       }},
      {"indicador-janela.json.tmp",
       [](const fs::path& folder) { return !save_indicator_position(folder, 3, 4); }},
      {"chave-dispositivo.tmp",
       [](const fs::path& folder) {
         const std::uint8_t key[32] = {};
         return identity::FileKeyStore(folder / "chave-dispositivo").set(key).ok();
       }},
  };
  for (auto& w : writers) {
    SCOPED_TRACE(w.temp);
    TempDir dir;
    const fs::path victim = dir.path / "alheio.txt";
    std::ofstream(victim) << "original";
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, dir.path / w.temp);
    EXPECT_TRUE(w.write(dir.path));
    EXPECT_EQ(read_file(victim), "original");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

}  // namespace
}  // namespace ondix::app
