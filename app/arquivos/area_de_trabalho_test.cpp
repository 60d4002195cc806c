#include "app/arquivos/area_de_trabalho.h"
#include "core/base/descriptor_listing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ondix::app {
namespace {

// A program started for the user (the file manager, xdg-open) gets the three standard
// descriptors and nothing else of the program's, and no blocked signals.
TEST(SpawnDetached, PassesOnlyTheStandardDescriptorsAndNoBlockedSignals) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("ondix-spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "abrir", marker = dir / "herdado";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nexec ls -l /proc/self/fd\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const int file = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &before);

  // Runs `argv` through spawn_detached with a pipe as its standard output; what it printed.
  auto output_of = [](const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe2");
    const int saved = ::dup(STDOUT_FILENO);
    ::fflush(stdout);
    ::dup2(out[1], STDOUT_FILENO);
    const auto error = spawn_detached(argv);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(out[1]);
    std::string text = error.value_or("");
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;  // bounded: the child's end closes the pipe
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return text;
  };
  const std::string signals = output_of({"grep", "SigBlk", "/proc/self/status"});
  const std::string text = output_of({script.string()});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(signals, "SigBlk:\t0000000000000000\n");
  const auto extra = extra_descriptors(text);
  EXPECT_TRUE(extra.empty()) << ::testing::PrintToString(extra);
  ::close(file);
  ::close(sock);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondix::app
