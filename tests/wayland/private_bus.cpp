#include "tests/wayland/private_bus.h"

#include "core/base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace ondix::testing {

namespace {

// Starts `argv` with its standard output on a pipe and returns its first line (without the
// newline), read within `bound`; `pid` is set once it started.
std::string first_line_of(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                          int& pid) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  proc::ChildStdio stdio;
  stdio.out = out[1];
  auto started = proc::spawn_program(argv, stdio);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    throw std::runtime_error(started.error());
  }
  pid = *started;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        ::read(out[0], &c, 1) != 1 || c == '\n')
      break;
    line += c;
  }
  ::close(out[0]);
  return line;
}

void end_process(int& pid) {
  if (pid <= 0) return;
  // Waited for through a descriptor of the process, with a bound: one that ignores SIGTERM is
  // killed.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGTERM);
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd < 0 || ::poll(&p, 1, 5000) <= 0) ::kill(pid, SIGKILL);
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

PrivateBus::PrivateBus() {
  address_ = first_line_of({"dbus-daemon", "--config-file=" ONDIX_TEST_PRIVATE_BUS_CONF, "--nofork",
                            "--print-address=1"},
                           kBound, pid_);
  if (address_.empty()) {
    stop();
    throw std::runtime_error("dbus-daemon gave no address");
  }
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() { end_process(pid_); }

ReadyProcess::ReadyProcess(const std::vector<std::string>& argv) {
  const std::string line = first_line_of(argv, kBound, pid_);
  if (line != "ready") {
    end_process(pid_);
    throw std::runtime_error(argv.front() + " did not get ready: " + line);
  }
}

ReadyProcess::~ReadyProcess() { end_process(pid_); }

}  // namespace ondix::testing
