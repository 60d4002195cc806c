#include "core/base/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace ondix::proc {
namespace {

// Runs `argv` with a pipe as its standard output (and `in`, `err` as given); what it wrote until
// it closed the pipe (bounded), and its exit status.
struct Ran {
  std::string out;
  int status = -1;
};
Ran run(const std::vector<std::string>& argv, int in, int err) {
  Ran r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  auto pid = spawn_program(argv, {in, out[1], err});
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    r.out = pid.error();
    return r;
  }
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  while (::waitpid(*pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// The child sees its standard descriptors as chosen and none of ours besides, even ones without
// close-on-exec, and no blocked signals even when the spawning thread blocks some.
TEST(SpawnProgram, OnlyTheChosenDescriptorsAndNoBlockedSignals) {
  const auto marker =
      std::filesystem::path(::testing::TempDir()) / ("ondix-spawn-" + std::to_string(::getpid()));
  const int file = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);

  // `[` and `echo` are the shell's own, so /proc/$$ is the child the spawn started.
  const std::string script = "for n in 0 1 2 " + std::to_string(file) + " " + std::to_string(sock) +
                             "; do [ -e /proc/$$/fd/$n ] && echo $n; done; "
                             "readlink /proc/$$/fd/0 /proc/$$/fd/2";
  const auto fds = run({"sh", "-c", script}, ChildStdio::kNull, ChildStdio::kNull);
  EXPECT_EQ(fds.out, "0\n1\n2\n/dev/null\n/dev/null\n");
  EXPECT_TRUE(WIFEXITED(fds.status) && WEXITSTATUS(fds.status) == 0) << fds.status;

  // The shell clears its mask itself; grep does not.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &before);
  const auto mask =
      run({"grep", "SigBlk", "/proc/self/status"}, ChildStdio::kInherit, ChildStdio::kInherit);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(mask.out, "SigBlk:\t0000000000000000\n");
  ::close(file);
  ::close(sock);
  std::filesystem::remove(marker);
}

// A signal the program ignores, because its launcher did (ignoring survives exec) or by its own
// choice, is at its default in the child: the child can be ended as any program can.
TEST(SpawnProgram, NoSignalIgnoredHereIsIgnoredByTheChild) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before[std::size(signals)];
  for (std::size_t i = 0; i < std::size(signals); ++i)
    ASSERT_EQ(::sigaction(signals[i], &ignore, &before[i]), 0);
  const auto ignored =
      run({"grep", "SigIgn", "/proc/self/status"}, ChildStdio::kInherit, ChildStdio::kInherit);
  for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &before[i], nullptr);
  ASSERT_EQ(ignored.out.rfind("SigIgn:\t", 0), 0u) << ignored.out;
  // glibc's two internal signals are in no set a program can build, and its posix_spawn leaves
  // them ignored in the child; only glibc itself uses them.
  sigset_t all;
  sigfillset(&all);
  unsigned long long nameable = 0;
  for (int sig = 1; sig <= 64; ++sig)
    if (sigismember(&all, sig) == 1) nameable |= 1ull << (sig - 1);
  EXPECT_EQ(std::stoull(ignored.out.substr(8), nullptr, 16) & nameable, 0u) << ignored.out;
}

// Extra descriptors land on 3, 4, … in order (a browser's DevTools pipe: it reads 3, writes 4)
// and nothing past them; one that lies among those targets is refused.
TEST(SpawnProgram, ExtraDescriptorsLandOnThreeAndFourInOrder) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  // Well above the targets, as the launcher moves them.
  const int child_reads = ::fcntl(to_child[0], F_DUPFD_CLOEXEC, 20);
  const int child_writes = ::fcntl(from_child[1], F_DUPFD_CLOEXEC, 20);
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string script = "read line <&3; echo \"$line\" >&4; for n in 3 4 5 " +
                             std::to_string(child_reads) +
                             "; do [ -e /proc/$$/fd/$n ] && echo $n >&4; done";
  ChildStdio stdio{ChildStdio::kNull, ChildStdio::kNull, ChildStdio::kInherit};
  stdio.extra = {child_reads, child_writes};
  auto pid = spawn_program({"sh", "-c", script}, stdio);
  ::close(child_reads);
  ::close(child_writes);
  ASSERT_TRUE(pid.ok()) << pid.error();
  ASSERT_EQ(::write(to_child[1], "ola\n", 4), 4);
  ::close(to_child[1]);
  std::string got;
  for (;;) {
    pollfd p{from_child[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    char buf[256];
    const ssize_t n = ::read(from_child[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(from_child[0]);
  int status = -1;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(got, "ola\n3\n4\n");

  ChildStdio clash;
  clash.extra = {4, 30};
  auto refused = spawn_program({"true"}, clash);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::strerror(EINVAL));
}

// A program that cannot be started is the call's error, not a child that ends at once.
TEST(SpawnProgram, AProgramThatCannotRunIsAnError) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("ondix-spawn-x-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto not_executable = dir / "programa";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(
      not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"ondix-programa-que-nao-existe", std::strerror(ENOENT)},  // looked up on PATH
      {(dir / "ausente").string(), std::strerror(ENOENT)},
      {not_executable.string(), std::strerror(EACCES)},
  };
  // The name is looked up on a PATH of the test's own: a folder on the caller's PATH that may not
  // be searched (a `su` that kept root's PATH) would make the answer "Permission denied".
  struct CallersPath {
    std::optional<std::string> kept;
    CallersPath() {
      if (const char* p = std::getenv("PATH")) kept = p;
    }
    ~CallersPath() {
      if (kept)
        ::setenv("PATH", kept->c_str(), 1);
      else
        ::unsetenv("PATH");
    }
  } callers_path;
  ::setenv("PATH", dir.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto pid = spawn_program({c.program});
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error(), c.error);
  }
  EXPECT_FALSE(spawn_program({}).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondix::proc
