#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/base/spawn.h"
#include "shell/window_launcher.h"

namespace ondix::shell {

std::vector<std::string> chromium_arguments(const LaunchSpec& launch_req, bool as_root) {
  std::vector<std::string> args{"--app=" + launch_req.url};
  if (launch_req.data_dir) args.push_back("--user-data-dir=" + launch_req.data_dir->string());
  if (launch_req.width > 0 && launch_req.height > 0)
    args.push_back("--window-size=" + std::to_string(launch_req.width) + "," +
                   std::to_string(launch_req.height));
  if (launch_req.position)
    args.push_back("--window-position=" + std::to_string(launch_req.position->x) + "," +
                   std::to_string(launch_req.position->y));
  // The program talks to nothing but its own bridge: no first-run page, no background requests,
  // no component or sync traffic, and no system keyring prompt. The windows use no on-device
  // model, yet three minutes after start (the delay LogOnDeviceMetricsOnStartup sets) the
  // browser rates the machine for one by starting its on-device model service, whenever the data
  // folder holds no rating for this browser version; the service can then stay for the rest of
  // the run (some 45 MB).
  // Older browsers skip the rating with OptimizationGuideOnDeviceModel and
  // LogOnDeviceMetricsOnStartup off; Chromium 156 no longer has the first and rates the machine
  // regardless. A rating given on the command line is taken as already measured, so the service
  // is not started for it: 9 is "the model library cannot be loaded", which holds for Debian's
  // Chromium, shipped without that library.
  for (const char* flag :
       {"--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-default-apps",
        "--disable-features=Translate,MediaRouter,OptimizationHints,"
        "OptimizationGuideOnDeviceModel,LogOnDeviceMetricsOnStartup",
        "--optimization-guide-performance-class=9", "--password-store=basic",
        "--class=ondix-viewer"})
    args.emplace_back(flag);
  if (launch_req.debugging_pipe) args.emplace_back("--remote-debugging-pipe");
  if (as_root) args.emplace_back("--no-sandbox");
  return args;
}

namespace {

spdlog::logger& window_launcher_chromium_log() { return log::get("ondix_viewer::shell"); }

// The browser's log in its data folder, appended to by every window; emptied at a launch once it
// passed 1 MiB. -1 when it cannot be opened (standard output is then dropped, errors go where
// ours do).
// A DevTools connection: a socket pair (writes to it never raise SIGPIPE), the child's end out of
// the way of its descriptors 3 and 4. Both -1 on failure.
struct DebuggingConnection {
  int ours = -1, child = -1;
  void close_child() {
    if (child >= 0) ::close(std::exchange(child, -1));
  }
  void close_all() {
    close_child();
    if (ours >= 0) ::close(std::exchange(ours, -1));
  }
};

DebuggingConnection open_debugging_connection() {
  DebuggingConnection c;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return c;
  c.ours = pair[0];
  c.child = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  ::close(pair[1]);
  if (c.child < 0) c.close_all();
  return c;
}

int open_browser_log(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto path = data_dir / kBrowserLogName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    window_launcher_chromium_log().warn("registro do navegador indisponível caminho={} erro={}",
                                        path.string(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > (1 << 20)) (void)::ftruncate(fd, 0);
  return fd;
}

class ChromiumLauncher final : public WindowLauncher {
 public:
  ChromiumLauncher(std::string binary, std::chrono::milliseconds end_bound)
      : binary_(std::move(binary)), end_bound_(end_bound) {}
  ~ChromiumLauncher() override { terminate_all(); }

  std::variant<pid_t, std::string> launch(const LaunchSpec& launch_req) override {
    std::vector<std::string> argv{binary_};
    for (auto& a : chromium_arguments(launch_req, geteuid() == 0)) argv.push_back(std::move(a));
    // The browser's own messages go to a log in its data folder: on the program's terminal they
    // would bury the program's log. Nothing of ours reaches it besides (the bridge's listening
    // socket would outlive the program and hold its port), nor our blocked signals.
    const int log_fd = launch_req.data_dir ? open_browser_log(*launch_req.data_dir) : -1;
    proc::ChildStdio stdio{proc::ChildStdio::kNull, proc::ChildStdio::kNull,
                           proc::ChildStdio::kInherit};
    if (log_fd >= 0) stdio.out = stdio.err = log_fd;
    DebuggingConnection debugging;
    if (launch_req.debugging_pipe) {
      debugging = open_debugging_connection();
      if (debugging.ours < 0) {
        const std::string why = std::strerror(errno);
        if (log_fd >= 0) ::close(log_fd);
        return "conexão de controle do navegador: " + why;
      }
      stdio.extra = {debugging.child, debugging.child};
    }
    auto spawned = proc::spawn_program(argv, stdio);
    if (log_fd >= 0) ::close(log_fd);
    debugging.close_child();
    if (!spawned) debugging.close_all();
    if (!spawned) return std::move(spawned).error();
    const pid_t pid = *spawned;
    {
      std::lock_guard lock(mutex_);
      // Running from here on: an earlier browser that had the same pid left `false` behind, and
      // terminate_all would otherwise pass this one over until its waiter starts.
      running_[pid] = true;
      children_.push_back(Child{pid, std::thread([this, pid] { wait_child(pid); })});
    }
    if (debugging.ours >= 0) launch_req.debugging_pipe(pid, debugging.ours);
    return pid;
  }

  void terminate_all() override {
    std::vector<Child> children;
    {
      std::unique_lock lock(mutex_);
      children.swap(children_);
      // Not yet reaped, since reaping happens under the mutex: the pid is still the browser's.
      const auto running = [this](const Child& c) {
        const auto it = running_.find(c.pid);
        return it == running_.end() || it->second;
      };
      for (auto& c : children)
        if (running(c)) ::kill(c.pid, SIGTERM);
      const bool ended = ended_.wait_for(lock, end_bound_, [&] {
        return std::none_of(children.begin(), children.end(), running);
      });
      if (!ended)
        for (auto& c : children)
          if (running(c)) {
            window_launcher_chromium_log().warn(
                "navegador não terminou após SIGTERM; encerrando à força pid={}", c.pid);
            ::kill(c.pid, SIGKILL);
          }
    }
    for (auto& c : children)
      if (c.waiter.joinable()) c.waiter.join();
  }

  void set_exit_callback(ExitCallback cb) override {
    std::lock_guard lock(mutex_);
    on_exit_ = std::move(cb);
  }

 private:
  struct Child {
    pid_t pid;
    std::thread waiter;
  };

  void wait_child(pid_t pid) {
    // Waits for the end without reaping, and reaps under the mutex (see terminate_all).
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    ExitCallback cb;
    {
      std::lock_guard lock(mutex_);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      running_[pid] = false;
      cb = on_exit_;
    }
    ended_.notify_all();
    window_launcher_chromium_log().debug("navegador terminou pid={} status={}", pid, status);
    if (cb) cb(pid, status);
  }

  std::string binary_;
  std::chrono::milliseconds end_bound_;
  std::mutex mutex_;
  std::condition_variable ended_;  // a child was reaped
  std::vector<Child> children_;
  std::map<pid_t, bool> running_;
  ExitCallback on_exit_;
};

}  // namespace

std::unique_ptr<WindowLauncher> WindowLauncher::create_chromium(
    std::string binary, std::chrono::milliseconds end_bound) {
  return std::make_unique<ChromiumLauncher>(std::move(binary), end_bound);
}

}  // namespace ondix::shell
