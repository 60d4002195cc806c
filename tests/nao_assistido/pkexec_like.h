// Stands in for pkexec in the end-to-end test, without any setuid file: the ordinary side runs
// as "nobody" for everything it does (real and effective uid and gid), but keeps 0 as its saved
// ids. To launch, it forks; the child takes root back, sets PKEXEC_UID to the user who asked
// and replaces itself with the elevated copy — so, as under pkexec, the copy is the ordinary
// side's own child and runs as root.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/nao_assistido/elevation_launcher.h"
#include "core/nao_assistido/unique_fd.h"

namespace ondix::testing {

// Makes the calling (still single-threaded, root) process "nobody" but for its saved ids.
inline bool become_nobody_keeping_saved_root(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, 0) == 0 && setresuid(uid, uid, 0) == 0;
}

// Drops the saved ids too (no launch after this), so that the process may trace itself again:
// the leak checker does so at exit.
inline bool drop_saved_root() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  return setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0 &&
         prctl(PR_SET_DUMPABLE, 1) == 0;
}

class PkexecLikeLauncher : public app::nao_assistido::ElevationLauncher {
 public:
  explicit PkexecLikeLauncher(std::vector<std::string> prefix) : prefix_(std::move(prefix)) {}

  std::variant<std::unique_ptr<app::nao_assistido::ElevatedProcess>, ondix::CommandError> launch(
      std::string_view channel) override {
    // Everything the child needs is built before the fork.
    std::vector<std::string> args = prefix_;
    args.emplace_back("--configurar-nao-assistido");
    args.emplace_back(channel);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string asking = "PKEXEC_UID=" + std::to_string(getuid());
    char* envp[] = {asking.data(), nullptr};
    const pid_t pid = fork();
    if (pid < 0) return ondix::interno("fork: " + ondix::nao_assistido::system_text(errno));
    if (pid == 0) {
      if (syscall(SYS_setresgid, 0, 0, 0) != 0 || syscall(SYS_setresuid, 0, 0, 0) != 0) _exit(125);
      execve(argv[0], argv.data(), envp);
      _exit(125);
    }
    ondix::nao_assistido::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return ondix::interno("pidfd_open: " + ondix::nao_assistido::system_text(errno));
    return std::make_unique<Process>(pid, std::move(pidfd));
  }

 private:
  class Process : public app::nao_assistido::ElevatedProcess {
   public:
    Process(pid_t pid, ondix::nao_assistido::UniqueFd pidfd)
        : pid_(pid), pidfd_(std::move(pidfd)) {}
    ~Process() override {
      if (!status_) wait_exit(std::chrono::milliseconds(20000));
    }
    pid_t pid() const override { return pid_; }
    int exit_descriptor() const override { return pidfd_.get(); }
    void terminate() override {}
    std::optional<int> wait_exit(std::chrono::milliseconds limit) override {
      if (status_) return status_;
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
      int status = 0;
      if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }

   private:
    pid_t pid_;
    ondix::nao_assistido::UniqueFd pidfd_;
    std::optional<int> status_;
  };
  std::vector<std::string> prefix_;
};

}  // namespace ondix::testing
