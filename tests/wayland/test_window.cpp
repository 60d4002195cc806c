/*
 * Runs a Python window script as a child process, sending commands to its standard input and
 * reading event lines from its standard output. All reading passes through read_line, which keeps
 * leftover bytes in buffer_, so each line is consumed once and in order, whichever method asks for
 * it. Startup and colour changes both block until the script confirms them with a line, and
 * destruction closes the input first to let the script quit by itself.
 */
#include "tests/wayland/test_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/base/spawn.h"

namespace ondix::testing {

namespace {

// Rounds up, so 0.4 ms left becomes 1 and not an early timeout. The floor of 0 matters because
// poll takes a negative timeout as waiting forever.
int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

}  // namespace

std::unique_ptr<WaylandTestWindow> WaylandTestWindow::start(Options options) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; if it held the write end of its
  // own input, it would never see that input close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 falhou");
  std::vector<std::string> argv{"/usr/bin/python3", ONDIX_TEST_WINDOW_SCRIPT, "--color",
                                options.color,      "--background",           options.background};
  if (!options.rect.empty()) {
    argv.push_back("--rect");
    argv.push_back(options.rect);
  }
  proc::ChildStdio stdio;
  stdio.in = in[0];
  stdio.out = out[1];
  auto pid = proc::spawn_program(argv, stdio);
  ::close(in[0]);
  ::close(out[1]);
  // The object takes the descriptors before the spawn result is checked, so a throw below closes
  // them in the destructor. With pid_ still -1 it waits for no process.
  std::unique_ptr<WaylandTestWindow> w(new WaylandTestWindow());
  w->in_ = in[1];
  w->out_ = out[0];
  if (!pid) throw std::runtime_error("test_window.py: " + pid.error());
  w->pid_ = *pid;
  if (w->wait_for("ready").empty()) throw std::runtime_error("test_window.py did not get ready");
  return w;
}

WaylandTestWindow::~WaylandTestWindow() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    // The window quits when its input closes (its output then ends); a stuck one is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string ignored;
    while (read_line(ignored, deadline)) {
    }
    // The loop ends on end of output or on the deadline, and the clock tells which; only a window
    // that outlasted its time is killed.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool WaylandTestWindow::read_line(std::string& line,
                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // One read may bring several lines, so the buffer is served first. From "ready\nkey a\nco"
    // come "ready" and then "key a", while "co" waits for its newline.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, ms_until(deadline));
    // An interrupted poll is retried with the time recomputed from the deadline, so signals do not
    // lengthen the wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string WaylandTestWindow::wait_for(const std::string& prefix,
                                        std::chrono::milliseconds bound) {
  // Fixed once for the whole wait, so a stream of other lines cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  while (read_line(line, deadline))
    if (line.rfind(prefix, 0) == 0) return line;
  return {};
}

std::vector<std::string> WaylandTestWindow::lines_until(const std::string& until,
                                                        std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> out;
  std::string line;
  while (read_line(line, deadline)) {
    out.push_back(line);
    // The matching line is already in the result. With an empty until, collection runs for the
    // full bound or until the output ends.
    if (!until.empty() && line.rfind(until, 0) == 0) break;
  }
  return out;
}

void WaylandTestWindow::set_color(const std::string& rrggbb) {
  const std::string cmd = "color " + rrggbb + "\n";
  if (::write(in_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size()))
    throw std::runtime_error("test_window.py: write failed");
  // Event lines that arrived before the confirmation are discarded by this wait.
  if (wait_for("color " + rrggbb).empty())
    throw std::runtime_error("test_window.py did not draw " + rrggbb);
}

}  // namespace ondix::testing
