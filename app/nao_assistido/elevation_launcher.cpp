#include "app/nao_assistido/elevation_launcher.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "app/nao_assistido/configurator.h"
#include "core/nao_assistido/settings_file.h"
#include "core/nao_assistido/unique_fd.h"

extern char** environ;

namespace ondix::app::nao_assistido {

namespace {

class ChildProcess : public ElevatedProcess {
 public:
  ChildProcess(pid_t pid, ondix::nao_assistido::UniqueFd pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~ChildProcess() override {
    if (reaped_) return;
    // The copy may run as root (out of reach of our signals): let it finish, then reap it.
    std::thread([pid = pid_] { waitpid(pid, nullptr, 0); }).detach();
  }

  pid_t pid() const override { return pid_; }
  int exit_descriptor() const override { return pidfd_.get(); }
  void terminate() override {
    // Through the pidfd: never a process that took over the number after this one was reaped.
    if (!reaped_) syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) override {
    if (reaped_) return status_;
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r != pid_) return std::nullopt;  // reaped elsewhere: the status is lost
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_;
  ondix::nao_assistido::UniqueFd pidfd_;
  bool reaped_ = false;
  std::optional<int> status_;
};

}  // namespace

std::variant<std::unique_ptr<ElevatedProcess>, CommandError> spawn_child(
    const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The copy runs as root: it gets the three standard descriptors and nothing else of ours.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    return CommandError{CodigoErro::ElevacaoRecusada, ondix::nao_assistido::system_text(rc)};
  }
  // Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
  ondix::nao_assistido::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int err = errno;
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return ondix::interno("pidfd_open: " + ondix::nao_assistido::system_text(err));
  }
  return std::make_unique<ChildProcess>(pid, std::move(pidfd));
}

std::variant<std::unique_ptr<ElevatedProcess>, CommandError> SpawnLauncher::launch(
    std::string_view channel) {
  auto argv = prefix_;
  argv.emplace_back(kConfiguratorSwitch);
  argv.emplace_back(channel);
  return spawn_child(argv);
}

std::variant<std::unique_ptr<ElevatedProcess>, CommandError> PkexecLauncher::launch(
    std::string_view channel) {
  char exe[PATH_MAX + 1] = {};
  const auto n = readlink("/proc/self/exe", exe, PATH_MAX);
  if (n <= 0) return ondix::interno(ondix::nao_assistido::system_text(errno));
  std::vector<std::string> argv{pkexec_, std::string(exe, static_cast<std::size_t>(n)),
                                std::string(kConfiguratorSwitch), std::string(channel)};
  return spawn_child(argv);
}

}  // namespace ondix::app::nao_assistido
