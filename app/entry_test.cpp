#include "app/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/testing/test_folder.h"
#include "tests/double/service_double.h"

extern char** environ;

namespace ondix::app {
namespace {

using namespace std::chrono_literals;
using base::testing::TestFolder;

TEST(CommandLine, OnlyTheExactFirstArgumentSelectsTheConfigurator) {
  struct Case {
    std::vector<const char*> argv;
    bool configurator;
    std::optional<std::string> channel;
  };
  const Case cases[] = {
      {{"ondix"}, false, {}},
      {{"ondix", "--configurar-nao-assistido"}, true, {}},
      {{"ondix", "--configurar-nao-assistido", "canal", "mais"}, true, "canal"},
      {{"ondix", "--configurar-nao-assistido", ""}, true, ""},
      {{"ondix", "--CONFIGURAR-NAO-ASSISTIDO", "canal"}, false, {}},
      {{"ondix", "--configurar-nao-assistido ", "canal"}, false, {}},
      {{"ondix", "--configurar-nao-assistid"}, false, {}},
      {{"ondix", "x", "--configurar-nao-assistido", "canal"}, false, {}},
  };
  for (const auto& c : cases) {
    const auto cl = parse_command_line(c.argv);
    EXPECT_EQ(cl.configurator, c.configurator) << c.argv.size();
    EXPECT_EQ(cl.channel, c.channel);
  }
}

TEST(ThreadWithStack, RunsTheJobOnAThreadWithTheGivenStack) {
  struct Probe {
    std::size_t stack = 0;
  } probe;
  ASSERT_TRUE(run_on_thread_with_stack(
      8 * 1024 * 1024,
      [](void* p) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &static_cast<Probe*>(p)->stack);
        pthread_attr_destroy(&attr);
      },
      &probe));
  EXPECT_GE(probe.stack, 8u * 1024 * 1024);
}

// The real program, started as a child process with its output read through a pipe, or through
// a terminal (a pseudo-terminal's master side) with `terminal`.
class Program {
 public:
  // `launcher`: a command (absolute path first) that starts the program given after it.
  Program(std::vector<std::string> args, std::map<std::string, std::string> env,
          std::vector<std::string> launcher = {}, bool terminal = false) {
    int fds[2] = {-1, -1};
    if (terminal) {
      fds[0] = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(fds[0], 0);
      EXPECT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
      EXPECT_EQ(grantpt(fds[0]), 0);
      EXPECT_EQ(unlockpt(fds[0]), 0);
      char name[128] = {};
      EXPECT_EQ(ptsname_r(fds[0], name, sizeof name), 0);
      fds[1] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(fds[1], 0) << name;
    } else {
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto name = kv.substr(0, kv.find('='));
      if (name != "SPDLOG_LEVEL" && name != "NO_COLOR" && !env.count(name)) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : launcher) argv.push_back(a.data());
    argv.push_back(const_cast<char*>(ONDIX_VIEWER_BIN));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // Reads output until `needle` appears or the output ends; bounded.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const auto n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the process to end (bounded) and returns its exit status, or -1 when it did not end
  // in time (it is then killed).
  int exit_status(std::chrono::milliseconds limit = 20s) {
    wait_for("\x01never\x01", limit);  // drains output until the pipe closes
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    // The output ends with the program, unless a child of it still holds the pipe.
    pid_t r = waitpid(pid, &status, ended_ ? 0 : WNOHANG);
    if (r == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    if (r != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
};

// A stand-in browser on PATH, written into `dir`: `body` is its shell script.
std::string browser_folder(const std::string& dir, const std::string& body) {
  std::filesystem::create_directories(dir);
  const auto path = dir + "/chromium";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
}

TEST(Program, ConfiguratorWithoutChannelExitsWithTwoAndNoWindow) {
  Program p({"--configurar-nao-assistido"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(p.exit_status(), 2);
  EXPECT_NE(p.output().find("processo elevado sem pipe válido"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("iniciando"), std::string::npos) << p.output();
}

TEST(Program, ConfiguratorWithChannelFailsWithoutStartingTheApplication) {
  Program p({"--configurar-nao-assistido", "ondix-canal"}, {{"NO_COLOR", "1"}});
  const int status = p.exit_status();
  EXPECT_NE(status, 0);
  EXPECT_EQ(p.output().find("iniciando"), std::string::npos) << p.output();
}

TEST(Program, StartsLogsAndEndsCleanlyOnSignals) {
  const TestFolder test_folder("ondix-entry");
  const std::string base = test_folder.path();
  // A cache folder left by an older version, readable by everyone.
  std::filesystem::create_directories(base + "/cache/ondix-viewer");
  ::chmod((base + "/cache/ondix-viewer").c_str(), 0755);
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (int sig : {SIGINT, SIGTERM}) {
    // The service is a loopback port where nothing listens; the data folders are the test's and
    // no session bus is reached (the device key goes to the profile's key file).
    Program p({"--Configurar-nao-assistido", "extra"},
              {{"NO_COLOR", "1"},
               {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
               {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
               {"XDG_DATA_HOME", base + "/data"},
               {"XDG_CACHE_HOME", base + "/cache"},
               {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    ASSERT_TRUE(p.wait_for("em execução")) << p.output();
    EXPECT_NE(p.output().find("ondix_viewer::app: iniciando"), std::string::npos) << p.output();
    // The program's folders and files are this user's alone (the salt is made on the first run,
    // after the folders).
    ASSERT_TRUE(p.wait_for(sig == SIGINT ? "sal da fachada da senha fixa criado" : "dados do app"))
        << p.output();
    EXPECT_EQ(mode(base + "/data/ondix-viewer"), 0700u);
    EXPECT_EQ(mode(base + "/cache/ondix-viewer"), 0700u);
    EXPECT_EQ(mode(base + "/data/ondix-viewer/fachada-senha-fixa.json"), 0600u);
    p.signal(sig);
    EXPECT_EQ(p.exit_status(), 0) << p.output();
  }
}

// The program readies GStreamer as it starts, without any session (its service is a port where
// nothing listens): in a home without GStreamer's registry, the plugin scan writes it.
TEST(Program, StartReadiesGStreamerWithoutASession) {
  const TestFolder test_folder("ondix-gst");
  const std::string base = test_folder.path();
  const std::string registry = base + "/registro-gst.bin";
  Program p({}, {{"NO_COLOR", "1"},
                 {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
                 {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
                 {"XDG_DATA_HOME", base + "/data"},
                 {"XDG_CACHE_HOME", base + "/cache"},
                 {"GST_REGISTRY", registry},
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_TRUE(p.wait_for("em execução")) << p.output();
  // A scan of every plugin by a sanitized build on a loaded machine: a wide bound.
  ASSERT_TRUE(p.wait_for("GStreamer pronto", 120s)) << p.output();
  EXPECT_TRUE(std::filesystem::exists(registry)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.exit_status(), 0) << p.output();
}

// Start-up deletes the partial receives of its download folder that are more than 7 days old,
// and only pairs whose sidecar it wrote itself; and what an install or an update download that
// was cut short left beside the program and in the cache.
TEST(Program, StartUpDeletesOnlyItsOwnOldPartialReceivesAndUpdateLeftovers) {
  const TestFolder test_folder("ondix-partials");
  const std::string base = test_folder.path();
  const std::string folder = base + "/home/Downloads/Ondix Viewer";
  std::filesystem::create_directories(folder);
  const std::string ours =
      R"({"versao":1,"sha256":")" + std::string(64, 'a') + R"(","tamanho":10})";
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 8);
  const auto write = [&](const std::string& name, const std::string& text, bool aged) {
    std::ofstream(folder + "/" + name) << text;
    if (!aged) return;
    const timespec ts[2] = {{std::chrono::system_clock::to_time_t(old), 0},
                            {std::chrono::system_clock::to_time_t(old), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/" + name).c_str(), ts, 0), 0);
  };
  write("velho.bin.part", "12345", true);
  write("velho.bin.part.json", ours, true);
  write("recente.bin.part", "12345", false);
  write("recente.bin.part.json", ours, false);
  write("alheio.bin.part", "12345", true);
  write("alheio.bin.part.json", "{\"outro\":1}", true);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const auto program_dir = std::filesystem::canonical(ONDIX_VIEWER_BIN).parent_path();
  const auto staged = program_dir / (".ondix-viewer.atualizacao-" + std::to_string(ended) + "-0");
  const auto downloads = std::filesystem::path(base) / "cache/ondix-viewer/atualizacao";
  const auto part = downloads / ("pacote-" + std::to_string(ended) + "-0.part");
  std::filesystem::create_directories(downloads);
  std::filesystem::permissions(std::filesystem::path(base) / "cache/ondix-viewer",
                               std::filesystem::perms::owner_all);
  std::ofstream(staged) << "programa novo pela metade";
  std::ofstream(part) << "pacote pela metade";
  // An empty folder at the update's failure record, where no record could ever be put.
  std::filesystem::create_directory(downloads / "falha.json");
  Program p({}, {{"NO_COLOR", "1"},
                 {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
                 {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
                 {"HOME", base + "/home"},
                 {"XDG_CONFIG_HOME", base + "/config"},
                 {"XDG_DATA_HOME", base + "/data"},
                 {"XDG_CACHE_HOME", base + "/cache"},
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_TRUE(p.wait_for("recebimentos parciais antigos apagados n=2")) << p.output();
  // Another run of the same program may remove the one beside it first.
  ASSERT_TRUE(p.wait_for("sobras de atualização removidas n=")) << p.output();
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(downloads / "falha.json"));
  EXPECT_EQ(p.output().find("registro da atualização"), std::string::npos) << p.output();
  for (const char* gone : {"velho.bin.part", "velho.bin.part.json"})
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + gone)) << gone;
  for (const char* kept :
       {"recente.bin.part", "recente.bin.part.json", "alheio.bin.part", "alheio.bin.part.json"})
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + kept)) << kept;
  p.signal(SIGTERM);
  EXPECT_EQ(p.exit_status(), 0) << p.output();
}

// A launcher that ignores SIGCHLD passes that on to the program; the program heeds it again, so
// that it can wait for the processes it starts.
TEST(Program, AChildSignalIgnoredByItsLauncherIsHeededAgain) {
  const std::string base = ::testing::TempDir() + "ondix-sigchld-" + std::to_string(getpid());
  Program p({},
            {{"NO_COLOR", "1"},
             {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
             {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
             {"XDG_DATA_HOME", base + "/data"},
             {"XDG_CACHE_HOME", base + "/cache"},
             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
            {"/usr/bin/env", "--ignore-signal=CHLD"});
  ASSERT_TRUE(p.wait_for("em execução")) << p.output();
  std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
  std::string line;
  unsigned long long ignored = ~0ull;
  while (std::getline(status, line))
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u) << std::hex << ignored;
  p.signal(SIGTERM);
  EXPECT_EQ(p.exit_status(), 0) << p.output();
  std::filesystem::remove_all(base);
}

// A signal while the program is connected to the service: the signaling client is stopped
// before the runtime goes, and the program ends with 0.
TEST(Program, EndsCleanlyOnASignalWhileOnline) {
  ondix::testing::ServiceDouble service;
  const TestFolder test_folder("ondix-online");
  const std::string base = test_folder.path();
  Program p({}, {{"NO_COLOR", "1"},
                 {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
                 {"ONDIX_SERVIDOR", "http://127.0.0.1:" + std::to_string(service.port()) + "/"},
                 {"XDG_DATA_HOME", base + "/data"},
                 {"XDG_CACHE_HOME", base + "/cache"},
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_TRUE(p.wait_for("estado do servidor fase=online")) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.exit_status(), 0) << p.output();
  EXPECT_NE(p.output().find("cliente de sinalização encerrado"), std::string::npos) << p.output();
}

// The filter variable sets what is logged; levels are coloured only on a colour terminal and
// without NO_COLOR, never where the output is a pipe (or a file, or the journal).
TEST(Program, FilterVariableAndColour) {
  struct Case {
    std::map<std::string, std::string> env;
    bool terminal;
    bool warning_shown;
    bool coloured;
  };
  const Case cases[] = {
      {{{"NO_COLOR", "1"}, {"TERM", "xterm"}}, true, true, false},
      {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true, true},
      {{{"TERM", "xterm"}}, true, true, true},
      {{{"TERM", "xterm"}}, false, true, false},
      {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, false, true, false},
      {{{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "error"}}, false, false, false},
      {{{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "ondix_viewer=off,info"}}, false, false, false},
      {{{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "error,ondix_viewer::app=warn"}}, false, true, false},
      // Does not parse: the default filter applies.
      {{{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "error,ondix_viewer=barulhento"}}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + (c.terminal ? " terminal" : " pipe"));
    Program p({"--configurar-nao-assistido"}, c.env, {}, c.terminal);
    EXPECT_EQ(p.exit_status(), 2);
    EXPECT_EQ(p.output().find("processo elevado sem pipe válido") != std::string::npos,
              c.warning_shown)
        << p.output();
    if (c.warning_shown) {
      EXPECT_EQ(p.output().find("\x1b[") != std::string::npos, c.coloured) << p.output();
    }
  }
}

// No window can be opened (no display, a browser that fails at once): the program says so and
// ends with a failure status rather than as if the user had closed it. It logs one version at
// start, the one of the UI's configuration.
TEST(Program, ExitsWithAFailureWhenNoWindowCanBeOpened) {
  std::ifstream in(std::string(ONDIX_UI_DIR) + "/package.json");
  const auto version = nlohmann::json::parse(in).at("version").get<std::string>();
  const TestFolder test_folder("ondix-sem-janela");
  const std::string base = test_folder.path();
  std::map<std::string, std::string> env{{"NO_COLOR", "1"},
                                         {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
                                         {"XDG_DATA_HOME", base + "/data"},
                                         {"XDG_CACHE_HOME", base + "/cache"},
                                         {"XDG_STATE_HOME", base + "/state"},
                                         {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  std::vector<std::map<std::string, std::string>> cases;
  cases.push_back(env);
  cases.back()["PATH"] = browser_folder(base + "/bin", "echo 'Missing X server' >&2; exit 1");
  // The system's browser with no display at all.
  if (access("/usr/bin/chromium", X_OK) == 0) {
    cases.push_back(env);
    cases.back()["DISPLAY"] = "";
    cases.back()["WAYLAND_DISPLAY"] = "";
  }
  for (const auto& c : cases) {
    Program p({}, c);
    EXPECT_EQ(p.exit_status(60s), 1) << p.output();  // the system's browser takes its time
    EXPECT_NE(p.output().find("nenhuma janela pôde ser aberta; encerrando"), std::string::npos)
        << p.output();
    EXPECT_NE(p.output().find("iniciando produto=Ondix Viewer versao=" + version + "\n"),
              std::string::npos)
        << p.output();
  }
}

// A data, profile or cache folder that is a link into another user's folder, or one that others
// may write in, is refused before anything is written there: start-up ends with the reason.
TEST(Program, RefusesAFolderOfAnotherUserOrOpenToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const TestFolder test_folder("ondix-pasta-alheia");
  const std::string base = test_folder.path();
  struct Case {
    const char* name;
    std::string link;  // made a link to `target`
    bool other_user;   // the target belongs to uid 65534, else to us with mode 0777
  };
  const Case cases[] = {
      {"profile folder of another user", "/data/ondix-viewer/perfil-a", true},
      {"data folder of another user", "/data/ondix-viewer", true},
      {"cache folder open to others", "/cache/ondix-viewer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base);
    const std::string target = base + "/alheia";
    std::filesystem::create_directories(target);
    if (c.other_user) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
      ::chmod(target.c_str(), 0755);
    } else {
      ::chmod(target.c_str(), 0777);
    }
    const std::filesystem::path link = base + c.link;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(target, link);
    Program p({}, {{"NO_COLOR", "1"},
                   {"ONDIX_PERFIL", "a"},
                   {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
                   {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
                   {"XDG_DATA_HOME", base + "/data"},
                   {"XDG_CACHE_HOME", base + "/cache"},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    // A program that took the folder would run on: bounded by the wait for the reason.
    ASSERT_TRUE(p.wait_for("pasta com dono ou permissões inseguros")) << p.output();
    EXPECT_EQ(p.exit_status(), 1) << p.output();
    EXPECT_NE(p.output().find("Falha ao iniciar: "), std::string::npos) << p.output();
    // Nothing of the program's was left in the other user's folder.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(target))
      left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
}

// One program per profile: a second one started on a profile that a running program holds asks
// that one for its main window and ends with 0 before its identity or a window, also when
// something else stood where the lock file goes (one that finds no program to ask says so and
// ends with 1); other profiles, and the elevated configurator, are not held back; a program
// killed outright leaves its profile free.
TEST(Program, ASecondProgramOnAProfileInUseBringsTheFirstForwardAndEnds) {
  const TestFolder test_folder("ondix-perfil-em-uso");
  const std::string base = test_folder.path();
  const auto env = [&](std::optional<std::string> profile) {
    std::map<std::string, std::string> e{
        {"NO_COLOR", "1"},
        {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
        {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
        {"XDG_DATA_HOME", base + "/data"},
        {"XDG_CACHE_HOME", base + "/cache"},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    if (profile) e["ONDIX_PERFIL"] = *profile;
    return e;
  };
  // What a program that died in the middle of a save left behind goes once the profile is held.
  const std::string profile_dir = base + "/data/ondix-viewer/perfil-a";
  std::filesystem::create_directories(profile_dir);
  ::chmod((base + "/data/ondix-viewer").c_str(), 0700);
  ::chmod(profile_dir.c_str(), 0700);
  const std::string leftover = profile_dir + "/dispositivo.json.0123456789abcdef.tmp";
  std::ofstream(leftover) << "{";
  // A FIFO where the lock file goes does not leave the profile unlocked: the lock replaces it.
  ASSERT_EQ(::mkfifo((profile_dir + "/em-uso.lock").c_str(), 0600), 0);

  auto first = std::make_unique<Program>(std::vector<std::string>{}, env("a"));
  ASSERT_TRUE(first->wait_for("dados do app")) << first->output();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_NE(first->output().find("foi substituído por ela"), std::string::npos) << first->output();
  EXPECT_TRUE(std::filesystem::is_regular_file(profile_dir + "/em-uso.lock"));

  {
    // The second asks the first to bring its main window forward and ends without a failure.
    Program second({}, env("a"));
    EXPECT_EQ(second.exit_status(), 0) << second.output();
    EXPECT_NE(second.output().find("perfil em uso por outro programa; a janela principal dele vem "
                                   "à frente perfil=a pid=" +
                                   std::to_string(first->pid())),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("Falha ao iniciar"), std::string::npos) << second.output();
    // It stopped before the state files, the identity and the windows.
    EXPECT_EQ(second.output().find("dados do app"), std::string::npos) << second.output();
    EXPECT_TRUE(
        first->wait_for("outro início no mesmo perfil; trazendo a janela principal à "
                        "frente"))
        << first->output();
  }
  {
    // A lock file that names a live process which does not hold it (this test, which SIGUSR1
    // would end): that one is not asked, and the second says why it ends.
    const std::string lock_file = profile_dir + "/em-uso.lock";
    std::stringstream held;
    held << std::ifstream(lock_file).rdbuf();
    std::ofstream(lock_file, std::ios::trunc) << ::getpid() << "\n";
    Program second({}, env("a"));
    EXPECT_EQ(second.exit_status(), 1) << second.output();
    EXPECT_NE(second.output().find(
                  "Falha ao iniciar: O perfil a já está em uso por outro Ondix Viewer.\n"),
              std::string::npos)
        << second.output();
    std::ofstream(lock_file, std::ios::trunc) << held.str();
  }
  {
    // The lock file renamed while the first runs: a second start does not open the profile (no
    // state files, no identity); it still finds the first and asks it to come forward.
    const std::string lock_file = profile_dir + "/em-uso.lock";
    std::filesystem::rename(lock_file, profile_dir + "/em-uso.lock.antigo");
    Program second({}, env("a"));
    EXPECT_EQ(second.exit_status(), 0) << second.output();
    EXPECT_NE(second.output().find("perfil em uso por outro programa; a janela principal dele vem "
                                   "à frente perfil=a pid=" +
                                   std::to_string(first->pid())),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("dados do app"), std::string::npos) << second.output();
    std::filesystem::remove(lock_file);
    std::filesystem::rename(profile_dir + "/em-uso.lock.antigo", lock_file);
  }
  {
    // The elevated configurator is not the application: the profile's lock is none of its
    // business (it ends as it does without a channel).
    Program configurator({"--configurar-nao-assistido"}, env("a"));
    EXPECT_EQ(configurator.exit_status(), 2) << configurator.output();
    EXPECT_EQ(configurator.output().find("já está em uso"), std::string::npos)
        << configurator.output();
  }
  // Other profiles on the same folders, and the one without a name, run beside it.
  for (const std::optional<std::string>& other :
       {std::optional<std::string>("b"), std::optional<std::string>()}) {
    SCOPED_TRACE(other.value_or("sem perfil"));
    Program beside({}, env(other));
    ASSERT_TRUE(beside.wait_for("dados do app")) << beside.output();
    beside.signal(SIGTERM);
    EXPECT_EQ(beside.exit_status(), 0) << beside.output();
  }

  first->signal(SIGKILL);
  first->exit_status();
  first.reset();
  Program again({}, env("a"));
  ASSERT_TRUE(again.wait_for("dados do app")) << again.output();
  again.signal(SIGTERM);
  EXPECT_EQ(again.exit_status(), 0) << again.output();
}

// Environment of a program on the test's own folders under `base`, with a stand-in browser.
std::map<std::string, std::string> lock_test_env(const std::string& base) {
  return {{"NO_COLOR", "1"},
          {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
          {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
          {"XDG_DATA_HOME", base + "/data"},
          {"XDG_CACHE_HOME", base + "/cache"},
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
}

// Whatever keeps a lock on the profile folder (any process that could open it, another user's
// included while the folder was still open to them) holds no start-up: the folder's turn is
// needed only to replace something at the lock's name, and then waited for a few seconds at
// most, or until a termination signal.
TEST(Program, AProfileFolderLockedElsewhereHoldsNoStartUp) {
  const TestFolder test_folder("ondix-pasta-travada");
  const std::string base = test_folder.path();
  const std::string profile_dir = base + "/data/ondix-viewer";
  std::filesystem::create_directories(profile_dir);
  ::chmod(profile_dir.c_str(), 0700);
  const int folder = ::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  {
    Program p({}, lock_test_env(base));
    ASSERT_TRUE(p.wait_for("dados do app")) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.exit_status(), 0) << p.output();
  }
  // With something to replace at the lock's name, the program needs the folder's turn; not
  // getting it, it ends naming its profile.
  const std::string lock_file = profile_dir + "/em-uso.lock";
  std::filesystem::remove(lock_file);
  ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
  {
    Program p({}, lock_test_env(base));
    EXPECT_EQ(p.exit_status(), 1) << p.output();
    EXPECT_NE(p.output().find("Falha ao iniciar: O perfil padrão não pôde ser travado: " +
                              profile_dir + ": outro processo mantém a pasta do perfil travada\n"),
              std::string::npos)
        << p.output();
  }
  {
    // A termination signal sent while it starts ends it at once, without that failure.
    Program p({}, lock_test_env(base));
    ASSERT_TRUE(p.wait_for("ponte local aberta")) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.exit_status(), 0) << p.output();
    EXPECT_NE(p.output().find("encerrado antes de travar o perfil"), std::string::npos)
        << p.output();
    EXPECT_EQ(p.output().find("não pôde ser travado"), std::string::npos) << p.output();
  }
  ::close(folder);
}

// Where the file system keeps no locks (an NFS home without its lock service, some FUSE file
// systems), the program warns and runs, still replacing what stands at the lock's name; any
// other failure to lock stops it. Run under a seccomp filter that gives flock that answer.
TEST(Program, RunsWhereTheFileSystemKeepsNoLocks) {
  const TestFolder test_folder("ondix-sem-travas");
  const std::string base = test_folder.path();
  const std::string profile_dir = base + "/data/ondix-viewer";
  struct Case {
    int answer;
    bool fifo_at_name;
    bool runs;
  };
  const Case cases[] = {{ENOLCK, false, true},
                        {ENOLCK, true, true},
                        {EOPNOTSUPP, false, true},
                        {ENOSYS, false, true},
                        {EIO, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.answer)) + (c.fifo_at_name ? ", a FIFO" : ""));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(profile_dir);
    ::chmod(profile_dir.c_str(), 0700);
    const std::string lock_file = profile_dir + "/em-uso.lock";
    if (c.fifo_at_name) {
      ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
    }
    Program p({}, lock_test_env(base), {ONDIX_SEM_TRAVAS_BIN, std::to_string(c.answer)});
    if (!c.runs) {
      EXPECT_EQ(p.exit_status(), 1) << p.output();
      EXPECT_NE(p.output().find("Falha ao iniciar: O perfil padrão não pôde ser travado: " +
                                lock_file + ": " + std::strerror(c.answer) + "\n"),
                std::string::npos)
          << p.output();
      continue;
    }
    ASSERT_TRUE(p.wait_for("dados do app")) << p.output();
    EXPECT_NE(p.output().find("perfil sem trava"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("foi substituído por ela") != std::string::npos, c.fifo_at_name)
        << p.output();
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));
    p.signal(SIGTERM);
    EXPECT_EQ(p.exit_status(), 0) << p.output();
  }
}

// The signals of /proc's status bit sets that a program can name: glibc keeps its two internal
// ones out of every set, and its posix_spawn leaves them ignored in the child (only glibc itself
// uses them).
unsigned long long nameable_signals() {
  sigset_t all;
  sigfillset(&all);
  unsigned long long bits = 0;
  for (int sig = 1; sig <= 64; ++sig)
    if (sigismember(&all, sig) == 1) bits |= 1ull << (sig - 1);
  return bits;
}

// A browser that does not end on SIGTERM does not keep the program: a termination signal still
// ends the program with 0 within about 10 s and takes the browser along, whether the browser
// ignores SIGTERM itself or the program was started by a launcher that ignored it. The browser
// starts with no signal ignored or blocked but those it chose itself, whatever the program was
// given.
TEST(Program, ABrowserThatIgnoresTheRequestToEndDoesNotKeepTheProgram) {
  const TestFolder test_folder("ondix-navegador-teimoso");
  struct Case {
    const char* name;
    const char* browser_prelude;  // shell line the stand-in browser runs first
    std::vector<std::string> launcher;
    unsigned long long browser_ignores;  // its SigIgn
  };
  const Case cases[] = {
      {"the browser ignores SIGTERM", "trap '' TERM", {}, 1ull << (SIGTERM - 1)},
      {"the program's launcher ignores SIGTERM", ":", {"/usr/bin/env", "--ignore-signal=TERM"}, 0},
  };
  // The browsers get 3 s after their SIGTERM and the rest of the exit is quick here (no session,
  // no service); the program must end within about 10 s, and a loaded machine gets some room.
  constexpr auto kEndsWithin = 15s;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = test_folder.path() + "/" + std::to_string(round++);
    std::filesystem::create_directories(base);
    // The stand-in reports its pid and signal state, then stays until it is ended or this test
    // is gone (tail looks once a second). The shell reads its own status with builtins: a
    // command it forked could see the mask that dash holds around each fork (every signal
    // blocked until the child runs) instead of the one it was started with.
    const std::string report = base + "/relato";
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    const int report_in = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(report_in, 0);
    const std::string browser = std::string(c.browser_prelude) +
                                "\n{ echo $$; while read -r name bits; do case $name in "
                                "SigIgn:|SigBlk:) echo \"$name $bits\";; esac; done "
                                "</proc/$$/status; } >'" +
                                report + "'\nexec tail --pid=" + std::to_string(getpid()) +
                                " -f /dev/null";
    Program p({},
              {{"NO_COLOR", "1"},
               {"PATH", browser_folder(base + "/bin", browser)},
               {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
               {"XDG_DATA_HOME", base + "/data"},
               {"XDG_CACHE_HOME", base + "/cache"},
               {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
              c.launcher);
    ASSERT_TRUE(p.wait_for("em execução")) << p.output();
    std::string text;
    for (;;) {
      pollfd pf{report_in, POLLIN, 0};
      if (::poll(&pf, 1, 20000) != 1) break;
      char buf[256];
      const ssize_t n = ::read(report_in, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream lines(text);
    pid_t browser_pid = 0;
    lines >> browser_pid;
    std::map<std::string, unsigned long long> sets;
    for (std::string name, bits; lines >> name >> bits;)
      sets[name] = std::stoull(bits, nullptr, 16);
    ASSERT_GT(browser_pid, 0) << text << p.output();
    ASSERT_EQ(sets.size(), 2u) << text;
    const int browser_handle = static_cast<int>(::syscall(SYS_pidfd_open, browser_pid, 0));
    ASSERT_GE(browser_handle, 0) << std::strerror(errno);
    EXPECT_EQ(sets["SigIgn:"] & nameable_signals(), c.browser_ignores) << text;
    EXPECT_EQ(sets["SigBlk:"], 0u) << text;

    // Once it runs: set up, and failing to register with a service that is not there.
    ASSERT_TRUE(p.wait_for("estado do servidor fase=offline")) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.exit_status(kEndsWithin), 0) << p.output();
    pollfd gone{browser_handle, POLLIN, 0};
    const bool browser_gone = ::poll(&gone, 1, 5000) == 1;
    EXPECT_TRUE(browser_gone);
    if (!browser_gone) ::syscall(SYS_pidfd_send_signal, browser_handle, SIGKILL, nullptr, 0u);
    ::close(browser_handle);
    ::close(report_in);
  }
}

// Every folder on the way to the data and cache folders is checked: one that another user owns
// or may write in lets that user put a folder of theirs in the program's place. A sticky folder
// open to all (as /tmp) is fine when the folder below it is the user's own.
TEST(Program, RefusesADataOrCacheFolderOnAWayOthersMayChange) {
  const TestFolder test_folder("ondix-caminho");
  const std::string base = test_folder.path();
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    bool cache;         // the folder under test is XDG_CACHE_HOME, else XDG_DATA_HOME
    unsigned mode;      // of the parent "p"
    bool other_parent;  // "p" belongs to uid 65534
    bool other_below;   // the folder under "p" on the way belongs to uid 65534
    bool refused;
  };
  const Case cases[] = {
      {"data under a folder of another user", false, 0755, true, false, true},
      {"data under a sticky folder open to all, ours below", false, 01777, false, false, false},
      {"data under a sticky folder, another user's below", false, 01777, false, true, true},
      {"cache under a folder open to a group not the user's", true, 0775, false, false, true},
      {"data under a folder closed to others", false, 0755, false, false, false},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.other_parent || c.other_below || (c.mode & 020) != 0) && ::geteuid() != 0) {
      skipped.push_back(c.name);
      continue;
    }
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    ::chmod(base.c_str(), 0755);
    const std::string parent = base + "/p";
    std::filesystem::create_directories(parent);
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
    // A folder open to its group is open to a group that is not the user's own (nogroup).
    if (c.other_parent || (c.mode & 020) != 0) {
      ASSERT_EQ(::chown(parent.c_str(), c.other_parent ? kOther : ::geteuid(), kOther), 0);
    }
    std::string below = parent + "/casa";
    std::filesystem::create_directories(below);
    ::chmod(below.c_str(), 0755);
    if (c.other_below) {
      ASSERT_EQ(::chown(below.c_str(), kOther, kOther), 0);
    }
    const std::string used = below + (c.cache ? "/cache" : "/data");
    Program p({}, {{"NO_COLOR", "1"},
                   {"PATH", browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null")},
                   {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
                   {"XDG_DATA_HOME", c.cache ? base + "/data" : used},
                   {"XDG_CACHE_HOME", c.cache ? used : base + "/cache"},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    if (!c.refused) {
      ASSERT_TRUE(p.wait_for("dados do app")) << p.output();
      p.signal(SIGTERM);
      EXPECT_EQ(p.exit_status(), 0) << p.output();
      continue;
    }
    // A program that took the folder would run on: bounded by the wait for the reason.
    ASSERT_TRUE(p.wait_for("pasta com dono ou permissões inseguros")) << p.output();
    EXPECT_EQ(p.exit_status(), 1) << p.output();
    const std::string what = c.cache ? "pasta local do usuário" : "pasta de dados do usuário";
    EXPECT_NE(p.output().find("Falha ao iniciar: " + what + ": " + parent +
                              ": pasta com dono ou permissões inseguros\n"),
              std::string::npos)
        << p.output();
    // Nothing of the program's was made on that way.
    EXPECT_FALSE(std::filesystem::exists(used + "/ondix-viewer"));
  }
  if (!skipped.empty())
    GTEST_SKIP() << "needs root to give a folder to another user (uid 65534); not run: "
                 << ::testing::PrintToString(skipped);
}

using AclEntries = std::vector<std::array<std::uint32_t, 3>>;

// An ACL in the kernel's form (`system.posix_acl_access` or `_default`): version 2, then each
// entry's tag, permissions and id, little-endian.
std::string acl_value(const AclEntries& entries) {
  std::string v;
  const auto put = [&v](std::uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>(x >> (8 * i) & 0xff));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return v;
}

// A user whose folders were made with umask 002 in a group of their own (0775 home, ~/.local,
// ~/.local/share, ~/.cache, and the data folder scripts/run makes) starts the program, and its
// own folders end closed to the group; the same folders are refused when their group has anyone
// else in it (also through a second group entry with its gid, or an account entry after one too
// long to read), and so is a folder whose ACL lets another user or group write in it through the
// group bits. An ACL that lets another account only read (a backup account's), made on the
// folder or inherited from the home's default ACL, and a large group of others, leave it open. The
// program runs as a second account (uid 4242) in a mount namespace of its own, where the test's
// account files stand in for the system's. The home lies in a folder that root owns inside /tmp
// (sticky, open to all), which nobody but root may rename or remove.
TEST(Program, AHomeOpenOnlyToTheUsersOwnGroupIsAccepted) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the program as another account in a namespace of its own";
  namespace fs = std::filesystem;
  constexpr uid_t kUser = 4242;
  constexpr gid_t kOwnGroup = 4242, kOthersGroup = 4243;
  const std::string base = ::testing::TempDir() + "ondix-casa-" + std::to_string(getpid());
  const std::string home = base + "/casa";
  const std::string passwd_head = "root:x:0:0:root:/root:/bin/sh\nana:x:4242:4242::" + home +
                                  ":/bin/sh\nbruno:x:4243:4243::/nonexistent:/bin/sh\n";
  const std::string group_head = "root:x:0:\nana:x:4242:\nbruno:x:4243:\n";
  struct Case {
    const char* name;
    std::string passwd, group;
    gid_t folders_group;
    bool refused;
    // A folder under the home, made 0755 and given `acl` as its access ACL: its group bits then
    // read rwx, the ACL's mask. The walk names it. With "" the ACL is the home's default ACL,
    // which every folder made below it afterwards takes as its access ACL.
    const char* acl_on = nullptr;
    AclEntries acl{};
    // Started with no /proc mounted, as some sandboxes do.
    bool without_proc = false;
    // The end of the refusal, after the folder's name.
    const char* reason = "pasta com dono ou permissões inseguros";
  };
  // (tag, permissions, id): user::rwx, owning group r-x or rwx, mask rwx, other::r-x around one
  // named entry, for uid or gid 4243.
  const auto acl_naming = [](std::uint32_t tag, std::uint32_t perm, std::uint32_t group_perm) {
    constexpr std::uint32_t kNone = 0xffffffff;
    AclEntries e{{0x01, 7, kNone}, {0x04, group_perm, kNone}, {0x10, 7, kNone}, {0x20, 5, kNone}};
    e.insert(tag == 0x02 ? e.begin() + 1 : e.begin() + 2, {tag, perm, 4243});
    return e;
  };
  // A group of 140,000 members: a line of 1.4 MB.
  std::string large_group = "grande:x:5000:";
  for (int i = 0; i < 140000; ++i) large_group += (i == 0 ? "m" : ",m") + std::to_string(i);
  large_group += "\n";
  const Case cases[] = {
      {"a group of its own", passwd_head, group_head, kOwnGroup, false},
      {"its own group, listing only itself", passwd_head,
       "root:x:0:\nana:x:4242:ana\nbruno:x:4243:\n", kOwnGroup, false},
      {"its group with another member", passwd_head, "root:x:0:\nana:x:4242:bruno\nbruno:x:4243:\n",
       kOwnGroup, true},
      {"its group another account's primary group",
       passwd_head + "carla:x:4244:4242::/nonexistent:/bin/sh\n", group_head, kOwnGroup, true},
      {"folders in another user's group", passwd_head, group_head, kOthersGroup, true},
      {"a second entry with its gid listing another user", passwd_head,
       group_head + "ana-b:x:4242:bruno\n", kOwnGroup, true},
      // Membership goes by name: the second account named ana is given the group at login too.
      {"its group listing its name, which another account also has",
       passwd_head + "ana:x:4244:4244::/nonexistent:/bin/sh\n",
       "root:x:0:\nana:x:4242:ana\nbruno:x:4243:\n", kOwnGroup, true},
      // The account list cannot be read to its end, so who else has the group is not known.
      {"an account sharing its group after an entry too long to read",
       passwd_head + "longo:x:4245:4245:" + std::string(2 << 20, 'x') +
           ":/nonexistent:/bin/sh\ncarla:x:4244:4242::/nonexistent:/bin/sh\n",
       group_head, kOwnGroup, true},
      {"an access ACL letting another user write", passwd_head, group_head, kOwnGroup, true,
       "/.local/share", acl_naming(0x02, 7, 5)},
      {"an access ACL letting another group write", passwd_head, group_head, kOwnGroup, true,
       "/.local/share", acl_naming(0x08, 7, 5)},
      {"an access ACL letting another user read", passwd_head, group_head, kOwnGroup, false,
       "/.local/share", acl_naming(0x02, 5, 5)},
      {"a default ACL on the home letting another user read", passwd_head, group_head, kOwnGroup,
       false, "", acl_naming(0x02, 5, 7)},
      {"a default ACL on the home letting another user write", passwd_head, group_head, kOwnGroup,
       true, "", acl_naming(0x02, 7, 7)},
      {"a large group of others", passwd_head, group_head + large_group, kOwnGroup, false},
      // Past the longest entry read, the group list cannot be read to its end.
      {"a group entry too long to read",
       passwd_head,
       group_head + "enorme:x:5001:" + std::string((64 << 20) + 16, 'x') + "\n",
       kOwnGroup,
       true,
       nullptr,
       {},
       false,
       "pasta aberta ao grupo do usuário, e a lista de grupos do sistema não pôde ser lida "
       "(entrada longa demais)"},
      {"a group of its own, without /proc",
       passwd_head,
       group_head,
       kOwnGroup,
       false,
       nullptr,
       {},
       true},
  };
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(base);
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    const bool default_acl = c.acl_on != nullptr && *c.acl_on == '\0';
    bool acl_taken = true;
    for (const char* f :
         {"", "/.local", "/.local/share", "/.local/share/ondix-viewer", "/.cache"}) {
      const std::string d = home + f;
      fs::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), kUser, c.folders_group), 0) << d;
      ASSERT_EQ(::chmod(d.c_str(), 0775), 0) << d;
      if (default_acl && *f == '\0') {
        const std::string value = acl_value(c.acl);
        if (::setxattr(d.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) != 0) {
          ASSERT_EQ(errno, EOPNOTSUPP) << d << ": " << std::strerror(errno);
          acl_taken = false;
        }
      }
    }
    if (c.acl_on != nullptr && !default_acl) {
      const std::string d = home + c.acl_on;
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
      const std::string value = acl_value(c.acl);
      if (::setxattr(d.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
        ASSERT_EQ(errno, EOPNOTSUPP) << d << ": " << std::strerror(errno);
        acl_taken = false;
      } else {
        ASSERT_EQ(mode(d), 0775u) << d;
      }
    }
    if (!acl_taken) {
      skipped.push_back(c.name);
      continue;
    }
    std::ofstream(base + "/passwd") << c.passwd;
    std::ofstream(base + "/group") << c.group;
    // Binds the account files in the new namespace, then becomes the account.
    std::ofstream(base + "/entrar")
        << "set -e\nmount --bind '" << base << "/passwd' /etc/passwd\nmount --bind '" << base
        << "/group' /etc/group\n"
        << (c.without_proc ? "umount -l /proc\n" : "")
        << "exec setpriv --reuid=4242 --regid=4242 --clear-groups -- \"$@\"\n";
    const std::string path = browser_folder(base + "/bin", "exec tail --pid=$PPID -f /dev/null");
    ::chmod((base + "/bin/chromium").c_str(), 0755);
    std::map<std::string, std::string> env{{"NO_COLOR", "1"},
                                           {"PATH", path},
                                           {"HOME", home},
                                           {"ONDIX_SERVIDOR", "http://127.0.0.1:1/"},
                                           {"XDG_DATA_HOME", home + "/.local/share"},
                                           {"XDG_CACHE_HOME", home + "/.cache"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    Program p(
        {}, env,
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", base + "/entrar"});
    if (c.refused) {
      ASSERT_TRUE(p.wait_for(c.reason)) << p.output();
      EXPECT_EQ(p.exit_status(), 1) << p.output();
      // A default ACL on the home is taken by the folders made below it; the first is refused.
      const std::string at = c.acl_on == nullptr ? "" : default_acl ? "/.local" : c.acl_on;
      EXPECT_NE(p.output().find("Falha ao iniciar: pasta de dados do usuário: " + home + at + ": " +
                                c.reason + "\n"),
                std::string::npos)
          << p.output();
      // Refused before anything was made or changed.
      EXPECT_FALSE(fs::exists(home + "/.cache/ondix-viewer"));
      EXPECT_EQ(mode(home + "/.local/share/ondix-viewer"), 0775u);
      continue;
    }
    ASSERT_TRUE(p.wait_for("dados do app")) << p.output();
    // The program's own folders are closed to the group, whoever made them.
    for (const char* f : {"/.local/share/ondix-viewer", "/.cache/ondix-viewer"})
      EXPECT_EQ(mode(home + f), 0700u) << f;
    // Made by the program as the account, not by anyone else.
    struct stat st {};
    ASSERT_EQ(::stat((home + "/.cache/ondix-viewer").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    p.signal(SIGTERM);
    // Without /proc, a sanitizer build's leak check fails at the end (and its options, read from
    // /proc too, cannot turn it off).
    const int status = p.exit_status();
    if (!c.without_proc) {
      EXPECT_EQ(status, 0) << p.output();
    }
  }
  fs::remove_all(base);
  if (!skipped.empty())
    GTEST_SKIP() << "the file system under " << ::testing::TempDir()
                 << " takes no access ACLs; not run: " << ::testing::PrintToString(skipped);
}

}  // namespace
}  // namespace ondix::app
