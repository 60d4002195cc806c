// A root process's launching service for an unprivileged one: over a SOCK_SEQPACKET socket the
// unprivileged side asks "lancar <canal>"; the root side starts the elevated copy (as root, as
// pkexec would), answers "pid <n>" with a pidfd of the copy attached, and once the copy has
// ended sends "saida <status>". Lets an end-to-end test run the ordinary side as a plain user
// while the copy really runs as root.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/nao_assistido/elevation_launcher.h"
#include "core/unattended/settings_file.h"
#include "core/unattended/unique_fd.h"

namespace ondix::testing {

inline bool send_message(int fd, const std::string& text, int attached_fd = -1) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (attached_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &attached_fd, sizeof(int));
  }
  return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One message (empty when the peer is gone), with the descriptor it carried, if any.
inline std::string receive_message(int fd, unattended::UniqueFd* attached = nullptr) {
  char buf[512];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const auto n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return {};
  for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && attached) {
      int received;
      std::memcpy(&received, CMSG_DATA(c), sizeof(int));
      attached->reset(received);
    }
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// The unprivileged side: an ElevationLauncher that asks the broker.
class BrokerLauncher : public app::nao_assistido::ElevationLauncher {
 public:
  explicit BrokerLauncher(int fd) : fd_(fd) {}

  std::variant<std::unique_ptr<app::nao_assistido::ElevatedProcess>, unattended::CommandError>
  launch(std::string_view channel) override {
    if (!send_message(fd_, "lancar " + std::string(channel))) {
      return unattended::interno("broker: " + unattended::system_text(errno));
    }
    unattended::UniqueFd pidfd;
    const auto reply = receive_message(fd_, &pidfd);
    if (reply.rfind("pid ", 0) != 0 || !pidfd) return unattended::interno("broker: " + reply);
    return std::make_unique<Process>(fd_, std::stoi(reply.substr(4)), std::move(pidfd));
  }

 private:
  class Process : public app::nao_assistido::ElevatedProcess {
   public:
    Process(int broker, pid_t pid, unattended::UniqueFd pidfd)
        : broker_(broker), pid_(pid), pidfd_(std::move(pidfd)) {}
    ~Process() override {
      if (!status_) wait_exit(std::chrono::milliseconds(20000));  // keep the broker in step
    }
    pid_t pid() const override { return pid_; }
    int exit_descriptor() const override { return pidfd_.get(); }
    void terminate() override {}
    std::optional<int> wait_exit(std::chrono::milliseconds limit) override {
      if (status_) return status_;
      pollfd p{broker_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
      const auto msg = receive_message(broker_);
      if (msg.rfind("saida ", 0) == 0) status_ = std::stoi(msg.substr(6));
      return status_;
    }

   private:
    int broker_;
    pid_t pid_;
    unattended::UniqueFd pidfd_;
    std::optional<int> status_;
  };
  int fd_;
};

// The root side: serves launch requests on `fd` until the peer goes away.
class Broker {
 public:
  // `argv_for(channel)` is the command line of the elevated copy.
  Broker(int fd, std::function<std::vector<std::string>(const std::string&)> argv_for)
      : thread_([fd, argv_for = std::move(argv_for)] { serve(fd, argv_for); }) {}
  ~Broker() { thread_.join(); }

 private:
  static void serve(int fd,
                    const std::function<std::vector<std::string>(const std::string&)>& argv_for) {
    for (;;) {
      const auto request = receive_message(fd);
      if (request.rfind("lancar ", 0) != 0) return;
      const auto args = argv_for(request.substr(7));
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        send_message(fd, "erro spawn");
        continue;
      }
      unattended::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
      send_message(fd, "pid " + std::to_string(pid), pidfd.get());
      int status = 0;
      waitpid(pid, &status, 0);
      send_message(fd, "saida " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128));
    }
  }
  std::thread thread_;
};

}  // namespace ondix::testing
