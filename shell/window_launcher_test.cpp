#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "shell/window_launcher.h"

#include <nlohmann/json.hpp>

namespace ondix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder of the test's own, removed at its end.
struct LauncherTemp {
  LauncherTemp() {
    std::string t = ::testing::TempDir() + "ondix-lancador-XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) path = t;
  }
  ~LauncherTemp() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A stand-in browser: `body` as a shell script at `folder/chromium`.
fs::path stand_in_browser(const fs::path& folder, const std::string& body) {
  const auto script = folder / "chromium";
  std::ofstream(script) << "#!/bin/sh\n" << body;
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Launches one window of `launcher` with `data` and waits (bounded) for its process to end.
std::optional<int> launch_and_wait(WindowLauncher& launcher, const std::optional<fs::path>& data) {
  std::promise<int> ended;
  launcher.set_exit_callback([&](pid_t, int status) { ended.set_value(status); });
  if (!std::holds_alternative<pid_t>(launcher.launch({"http://127.0.0.1:1/", data, 0, 0})))
    return std::nullopt;
  auto status = ended.get_future();
  if (status.wait_for(20s) != std::future_status::ready) return std::nullopt;
  return status.get();
}

// A default ACL in the kernel's form (`system.posix_acl_default`) that gives uid 65534 rwx, with
// a mask letting it through: what a home shared with another account by `setfacl -d` holds.
std::string default_acl_for_another_user() {
  std::string v;
  const auto put = [&v](std::uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>(x >> (8 * i) & 0xff));
  };
  constexpr std::uint32_t kNone = 0xffffffff;
  const std::array<std::array<std::uint32_t, 3>, 5> entries{{
      {0x01, 7, kNone},  // owner
      {0x02, 7, 65534},  // another user
      {0x04, 5, kNone},  // group
      {0x10, 7, kNone},  // mask
      {0x20, 5, kNone},  // others
  }};
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return v;
}

// The browser's profile folder holds the bridge's cookie: it is made 0700 like the program's
// other folders, whatever the umask, and a default ACL above it grants nobody anything through
// the folder's mask (its group bits, where it has an ACL); one an earlier version left open is
// narrowed.
TEST(ChromiumLauncher, TheProfileFolderIsForThisUserAlone) {
  struct Case {
    const char* name;
    mode_t umask;
    bool default_acl_above;
    bool made_before;  // left 0775 by an earlier version
  };
  const Case cases[] = {
      {"umask 002", 002, false, false},
      {"a default ACL above it for another user", 022, true, false},
      {"an existing folder open to its group", 022, false, true},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherTemp t;
    ASSERT_FALSE(t.path.empty());
    const auto script = stand_in_browser(t.path, "exit 0\n");
    const auto above = t.path / "cache", data = above / "webview";
    fs::create_directory(above);
    if (c.default_acl_above) {
      const auto acl = default_acl_for_another_user();
      if (::setxattr(above.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        ASSERT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
        skipped.push_back(c.name);
        continue;
      }
    }
    if (c.made_before) {
      fs::create_directory(data);
      ASSERT_EQ(::chmod(data.c_str(), 0775), 0);
    }
    auto launcher = WindowLauncher::create_chromium(script.string());
    const mode_t old = ::umask(c.umask);
    const auto status = launch_and_wait(*launcher, data);
    ::umask(old);
    EXPECT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (c.default_acl_above) {  // the folder took the ACL: its mask is what the mode shows
      EXPECT_GT(::getxattr(data.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    }
  }
  if (!skipped.empty())
    GTEST_SKIP() << "no ACLs on this file system; not run: " << ::testing::PrintToString(skipped);
}

// The browser leads a process group of its own, and the end signals go to that group: what it
// started there ends with it, even what ignores SIGTERM (a wrapper script that starts the real
// browser in the background). One whose browser heeds SIGTERM ends without waiting for the bound.
TEST(ChromiumLauncher, WhatTheBrowserStartedEndsWithIt) {
  struct Case {
    const char* name;
    const char* leader_prelude;  // shell line the wrapper runs before it starts its child
    std::chrono::milliseconds end_bound;
    int leader_ended_by;
  };
  const Case cases[] = {
      {"the wrapper heeds SIGTERM", ":", 60s, SIGTERM},
      {"the wrapper ignores SIGTERM too", "trap '' TERM", 200ms, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherTemp t;
    ASSERT_FALSE(t.path.empty());
    const auto ready = t.path / "pronto";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const int ready_in = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ready_in, 0);
    // The child, in the background, ignores SIGTERM and says its pid; it would otherwise stay
    // until this test is gone. The wrapper waits for it.
    const auto script = stand_in_browser(
        t.path, std::string(c.leader_prelude) + "\nsh -c \"trap '' TERM; echo \\$\\$ > '" +
                    ready.string() + "'; exec tail --pid=" + std::to_string(::getpid()) +
                    " -f /dev/null\" &\nwait\n");
    auto launcher = WindowLauncher::create_chromium(script.string(), c.end_bound);
    std::promise<int> ended;
    launcher->set_exit_callback([&](pid_t, int status) { ended.set_value(status); });
    const auto launched = launcher->launch({"http://127.0.0.1:1/", {}, 0, 0});
    ASSERT_TRUE(std::holds_alternative<pid_t>(launched));
    const pid_t leader = std::get<pid_t>(launched);
    EXPECT_EQ(::getpgid(leader), leader);

    std::string said;
    for (pollfd p{ready_in, POLLIN, 0}; said.find('\n') == std::string::npos;) {
      if (::poll(&p, 1, 20000) != 1) break;
      char buf[64];
      const auto n = ::read(ready_in, buf, sizeof buf);
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ready_in);
    ASSERT_NE(said.find('\n'), std::string::npos) << "the child never said its pid";
    const pid_t child = std::stoi(said);
    // Its end is seen through a pidfd: it is not this test's child, and a pid can be reused.
    const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(child_fd, 0) << std::strerror(errno);

    launcher->terminate_all();
    auto status = ended.get_future();
    ASSERT_EQ(status.wait_for(0s), std::future_status::ready);
    const int s = status.get();
    EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == c.leader_ended_by) << s;
    pollfd gone{child_fd, POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, 20000), 1) << "the browser's child outlived it";
    ::close(child_fd);
  }
}

// The profile's password manager is off before the browser starts, and whatever else the browser
// keeps in its preferences stays; preferences where it is off already are left as they are.
TEST(ChromiumLauncher, ThePasswordManagerIsOffAndThePreferencesKept) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the profile's preferences; none: no file
    nlohmann::json after;
  };
  const Case cases[] = {
      {"a new profile", std::nullopt, {{"credentials_enable_service", false}}},
      {"the browser's own preferences",
       R"({"browser":{"window_placement":{"left":10,"top":20}},"credentials_enable_service":true,)"
       R"("profile":{"exit_type":"Crashed"}})",
       {{"browser", {{"window_placement", {{"left", 10}, {"top", 20}}}}},
        {"credentials_enable_service", false},
        {"profile", {{"exit_type", "Crashed"}}}}},
      {"preferences that do not parse",
       "{\"credentials_enable_service\":",
       {{"credentials_enable_service", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherTemp t;
    ASSERT_FALSE(t.path.empty());
    const auto data = t.path / "webview";
    const auto prefs = data / "Default" / "Preferences";
    if (c.before) {
      fs::create_directories(prefs.parent_path());
      std::ofstream(prefs) << *c.before;
    }
    auto launcher = WindowLauncher::create_chromium(stand_in_browser(t.path, "exit 0\n").string());
    EXPECT_EQ(launch_and_wait(*launcher, data), 0);
    std::ifstream in(prefs);
    EXPECT_EQ(nlohmann::json::parse(in, nullptr, false), c.after);
  }
  // Off already: not written again (a browser that runs may be writing the file).
  LauncherTemp t;
  ASSERT_FALSE(t.path.empty());
  const auto data = t.path / "webview";
  const auto prefs = data / "Default" / "Preferences";
  fs::create_directories(prefs.parent_path());
  const std::string off = "{ \"credentials_enable_service\" : false, \"x\": [1, 2] }";
  std::ofstream(prefs) << off;
  auto launcher = WindowLauncher::create_chromium(stand_in_browser(t.path, "exit 0\n").string());
  EXPECT_EQ(launch_and_wait(*launcher, data), 0);
  std::stringstream kept;
  kept << std::ifstream(prefs).rdbuf();
  EXPECT_EQ(kept.str(), off);
}

// The browsers' TMPDIR is a folder of their own under the program's (Chromium leaves the folder
// of its singleton socket there when a signal ends it), removed with what is in it once every
// browser has ended.
TEST(ChromiumLauncher, TheBrowsersTemporaryFolderGoesWithThem) {
  LauncherTemp t;
  ASSERT_FALSE(t.path.empty());
  const auto ours = t.path / "tmp";
  fs::create_directory(ours);
  const auto said = t.path / "tmpdir";
  const char* before = std::getenv("TMPDIR");
  const std::optional<std::string> kept =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", ours.c_str(), 1);
  auto launcher = WindowLauncher::create_chromium(
      stand_in_browser(t.path, "echo \"$TMPDIR\" > '" + said.string() +
                                   "'\nmkdir \"$TMPDIR/org.chromium.Chromium.abcdef\"\n"
                                   "exec tail --pid=" +
                                   std::to_string(::getpid()) + " -f /dev/null\n")
          .string());
  const bool launched =
      std::holds_alternative<pid_t>(launcher->launch({"http://127.0.0.1:1/", {}, 0, 0}));
  if (kept)
    ::setenv("TMPDIR", kept->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(launched);
  std::string folder;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !fs::exists(fs::path(folder) / "org.chromium.Chromium.abcdef") &&
       std::chrono::steady_clock::now() < deadline;) {
    std::getline(std::ifstream(said), folder);
    ::poll(nullptr, 0, 10);
  }
  ASSERT_TRUE(fs::exists(fs::path(folder) / "org.chromium.Chromium.abcdef")) << folder;
  EXPECT_EQ(fs::path(folder).parent_path(), ours);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  launcher->terminate_all();
  EXPECT_TRUE(fs::is_empty(ours)) << folder;
}

// A program killed with SIGKILL leaves its browsers' temporary folder behind, empty once its
// browser ended: the next launcher to make its own removes it. Only an empty folder of this
// user's that no running program holds locked goes: not one that is held, not one with something
// in it (a program of an earlier version held no lock, and its browsers' sockets are there while
// it runs), not another user's, not a link or a file by such a name, not a longer name.
TEST(ChromiumLauncher, TemporaryFoldersLeftByAKilledProgramAreRemoved) {
  LauncherTemp t;
  ASSERT_FALSE(t.path.empty());
  const auto tmp = t.path / "tmp";
  const auto outside = t.path / "fora";
  fs::create_directories(outside);
  fs::create_directory(tmp);
  const auto left = tmp / "ondix-navegador-aB3xYz";
  fs::create_directory(left);
  const auto held = tmp / "ondix-navegador-held01";
  fs::create_directory(held);
  // Held by a running program: a lock of its own open file on the folder.
  const int holder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const auto in_use = tmp / "ondix-navegador-full01";
  fs::create_directories(in_use / "org.chromium.Chromium.abcdef");
  fs::create_directory_symlink(outside, tmp / "ondix-navegador-link01");
  std::ofstream(tmp / "ondix-navegador-file01") << "x";
  fs::create_directory(tmp / "outra-pasta");
  // A folder by a longer name is someone else's (a name mkdtemp gives has six characters there).
  fs::create_directory(tmp / "ondix-navegador-teste-aB3xYz");
  std::vector<fs::path> kept{held,
                             in_use,
                             tmp / "ondix-navegador-link01",
                             tmp / "ondix-navegador-file01",
                             tmp / "outra-pasta",
                             tmp / "ondix-navegador-teste-aB3xYz"};
  if (::geteuid() == 0) {
    const auto others = tmp / "ondix-navegador-outro1";
    fs::create_directory(others);
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    kept.push_back(others);
  }
  const char* before = std::getenv("TMPDIR");
  const std::optional<std::string> restore =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto launcher = WindowLauncher::create_chromium(
      stand_in_browser(t.path, "exec tail --pid=" + std::to_string(::getpid()) + " -f /dev/null\n")
          .string());
  const bool launched =
      std::holds_alternative<pid_t>(launcher->launch({"http://127.0.0.1:1/", {}, 0, 0}));
  if (restore)
    ::setenv("TMPDIR", restore->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(launched);
  EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
  EXPECT_TRUE(fs::is_directory(outside));
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(k))) << k;
  // The launcher's own folder, held while it runs: a second launcher leaves it.
  std::vector<fs::path> own;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("ondix-navegador-") &&
        std::find(kept.begin(), kept.end(), e.path()) == kept.end())
      own.push_back(e.path());
  }
  ASSERT_EQ(own.size(), 1u);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto second = WindowLauncher::create_chromium(
      stand_in_browser(t.path, "exec tail --pid=" + std::to_string(::getpid()) + " -f /dev/null\n")
          .string());
  const bool second_launched =
      std::holds_alternative<pid_t>(second->launch({"http://127.0.0.1:1/", {}, 0, 0}));
  if (restore)
    ::setenv("TMPDIR", restore->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(second_launched);
  EXPECT_TRUE(fs::is_directory(own.front()));
  second->terminate_all();
  launcher->terminate_all();
  EXPECT_FALSE(fs::exists(own.front()));
  ::close(holder);
}

}  // namespace
}  // namespace ondix::shell
