#include "app/desktop/reinicio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/small_file.h"

extern char** environ;

namespace ondix::app {

namespace {

spdlog::logger& reinicio_log() { return log::get("ondix_viewer::app::atualizacao"); }

constexpr char kGoodStart = 'k';
constexpr char kStandDown = 'x';
// How long a new program that was asked to end gets before it is killed, and how long the
// watcher then waits for it to be gone.
constexpr long long kEndGraceMs = 5000;

std::atomic<int> g_report{-1};

// Everything the watcher needs, prepared before the fork: after it, the watcher only makes calls
// that are safe in a child of a process that may have had other threads.
struct WatchPlan {
  int in = -1, out = -1, pidfd = -1;
  pid_t program_pid = -1;
  const char* program = nullptr;
  const char* anterior = nullptr;
  const char* record = nullptr;  // null: no record
  const char* record_tmp = nullptr;
  const char* record_text = nullptr;
  std::size_t record_size = 0;
  long long bound_ms = 0;
  char* const* argv = nullptr;
};

long long watcher_now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The old program back in its place first (the session may be ending), then the record.
void restore_anterior(const WatchPlan& w) {
  ::rename(w.anterior, w.program);
  if (w.record == nullptr) return;
  const int fd = ::open(w.record_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = base::write_all(fd, {w.record_text, w.record_size}) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(w.record_tmp, w.record) != 0) ::unlink(w.record_tmp);
}

// Waits up to `ms` for the new program to be gone; false when it was not, or when the watcher
// was told to end meanwhile (`told` set).
bool wait_program_gone(const WatchPlan& w, int sfd, long long ms, bool& told) {
  if (w.pidfd < 0) return true;
  const long long until = watcher_now_ms() + ms;
  for (;;) {
    pollfd p[2] = {{w.pidfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    const long long left = until - watcher_now_ms();
    if (left <= 0) return false;
    const int r = ::poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (p[0].revents != 0) return true;
    if (p[1].revents != 0) {
      told = true;
      return false;
    }
  }
}

[[noreturn]] void watch(const WatchPlan& w) {
  ::close(w.out);
  // Nothing of the old program but the pipe, the process handle and the standard streams stays
  // open here, so no socket or file of it outlives it in this process.
  int keep[2] = {std::min(w.in, w.pidfd < 0 ? w.in : w.pidfd), std::max(w.in, w.pidfd)};
  if (keep[0] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep[0] - 1), 0u);
  if (keep[1] > keep[0] + 1)
    ::syscall(SYS_close_range, static_cast<unsigned>(keep[0] + 1),
              static_cast<unsigned>(keep[1] - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep[1] + 1), ~0u, 0u);
  // The ending signals were blocked before the fork; from here they are read, not delivered.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  sigaddset(&ending, SIGINT);
  const int sfd = ::signalfd(-1, &ending, SFD_CLOEXEC);

  enum class Why { Ended, Late, Told } why = Why::Late;
  bool reading = true;
  const long long deadline = watcher_now_ms() + w.bound_ms;
  for (;;) {
    pollfd p[3];
    int n = 0, pipe_at = -1, gone_at = -1, told_at = -1;
    if (reading) p[pipe_at = n++] = {w.in, POLLIN, 0};
    if (w.pidfd >= 0) p[gone_at = n++] = {w.pidfd, POLLIN, 0};
    if (sfd >= 0) p[told_at = n++] = {sfd, POLLIN, 0};
    const long long left = deadline - watcher_now_ms();
    if (left <= 0) break;
    const int r =
        ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    // The pipe first: a byte written just before the program ended still counts.
    if (pipe_at >= 0 && p[pipe_at].revents != 0) {
      char c = 0;
      const ssize_t k = ::read(w.in, &c, 1);
      if (k == 1) {
        if (c == kGoodStart) ::unlink(w.anterior);
        ::_exit(0);
      }
      if (k < 0 && errno == EINTR) continue;
      // Closed without the byte: the program ended, or let go of the pipe; only its end counts.
      reading = false;
      ::close(w.in);
      if (w.pidfd < 0) {
        why = Why::Ended;
        break;
      }
      continue;
    }
    if (gone_at >= 0 && p[gone_at].revents != 0) {
      why = Why::Ended;
      break;
    }
    if (told_at >= 0 && p[told_at].revents != 0) {
      why = Why::Told;
      break;
    }
  }
  bool told = why == Why::Told;
  if (why == Why::Late) {
    // Asked first, so that it can give back what it holds; killed when it does not end.
    if (w.pidfd >= 0)
      ::syscall(SYS_pidfd_send_signal, w.pidfd, SIGTERM, nullptr, 0u);
    else
      ::kill(w.program_pid, SIGTERM);
    if (!wait_program_gone(w, sfd, kEndGraceMs, told) && !told) {
      if (w.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, nullptr, 0u);
      else
        ::kill(w.program_pid, SIGKILL);
      wait_program_gone(w, sfd, kEndGraceMs, told);
    }
  }
  restore_anterior(w);
  if (told) ::_exit(0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(w.program, w.argv);
  ::_exit(127);
}

}  // namespace

std::string failure_record_text(std::string_view versao, bool avisar) {
  nlohmann::ordered_json o;
  o["versao"] = versao;
  o["avisar"] = avisar;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<UpdateFailure> read_failure_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  const auto j = nlohmann::json::parse(s.str(), nullptr, false);
  if (!j.is_object() || !j.contains("versao") || !j["versao"].is_string()) return std::nullopt;
  UpdateFailure f;
  f.versao = j["versao"].get<std::string>();
  f.avisar = j.contains("avisar") && j["avisar"].is_boolean() && j["avisar"].get<bool>();
  if (f.versao.empty()) return std::nullopt;
  return f;
}

bool write_failure_record(const std::filesystem::path& path, const UpdateFailure& f) {
  const std::string text = failure_record_text(f.versao, f.avisar);
  const std::filesystem::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = base::write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

void exec_installed(const InstalledUpdate& u, const char* const* argv) {
  const std::string prog = u.program.string(), prev = u.anterior.string();
  const std::string record = u.failure_record.string();
  const std::string record_tmp = record + ".tmp-" + std::to_string(::getpid());
  const std::string record_text = failure_record_text(u.versao, true);
  std::vector<char*> args;
  for (const char* const* a = argv; *a != nullptr; ++a) args.push_back(const_cast<char*>(*a));
  args.push_back(nullptr);
  // The watcher is born with the ending signals blocked, so none is lost before it reads them;
  // the new program starts with no signal blocked, whatever this thread had blocked.
  sigset_t ending, none;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  sigaddset(&ending, SIGINT);
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &ending, nullptr);

  int pipe_fds[2] = {-1, -1};
  pid_t middle = -1;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    const std::string name = std::string(kStartReportVariable) + "=";
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).substr(0, name.size()) != name) env_text.emplace_back(*e);
    env_text.push_back(name + std::to_string(pipe_fds[1]));
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    WatchPlan plan;
    plan.in = pipe_fds[0];
    plan.out = pipe_fds[1];
    plan.program_pid = ::getpid();
    // This process as it will be after the exec: a handle that never names another process.
    plan.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, plan.program_pid, 0u));
    plan.program = prog.c_str();
    plan.anterior = prev.c_str();
    if (!u.failure_record.empty()) {
      plan.record = record.c_str();
      plan.record_tmp = record_tmp.c_str();
      plan.record_text = record_text.data();
      plan.record_size = record_text.size();
    }
    plan.bound_ms = u.bound.count();
    plan.argv = args.data();
    // Closed in the watcher with everything else it inherited. The new program may take what this
    // process held (the profile's lock) only once no copy of it is left in the watcher.
    int handed[2] = {-1, -1};
    if (::pipe2(handed, O_CLOEXEC) != 0) handed[0] = handed[1] = -1;
    // Two forks, so the watcher belongs to no process that will wait for it.
    middle = ::fork();
    if (middle == 0) {
      if (::fork() != 0) ::_exit(0);
      watch(plan);
    }
    if (handed[1] >= 0) ::close(handed[1]);
    if (middle > 0) {
      int status = 0;
      while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
      }
      for (char c = 0; handed[0] >= 0;) {
        const ssize_t k = ::read(handed[0], &c, 1);
        if (k == 0 || (k < 0 && errno != EINTR)) break;
      }
    }
    if (handed[0] >= 0) ::close(handed[0]);
    ::close(pipe_fds[0]);
    if (plan.pidfd >= 0) ::close(plan.pidfd);
  }
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  if (middle > 0) {
    ::fcntl(pipe_fds[1], F_SETFD, 0);
  } else {
    reinicio_log().warn("sem vigia para a versão nova; a anterior não volta se ela falhar erro={}",
                        std::strerror(errno));
  }
  reinicio_log().info("reiniciando com a versão nova programa={}", prog);
  ::execve(prog.c_str(), args.data(), middle > 0 ? envp.data() : environ);
  reinicio_log().warn("falha ao iniciar a versão nova erro={}", std::strerror(errno));
  if (middle > 0) {
    const char c = kStandDown;
    (void)!::write(pipe_fds[1], &c, 1);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (::rename(prev.c_str(), prog.c_str()) != 0) {
    reinicio_log().warn("falha ao restaurar a versão anterior erro={}", std::strerror(errno));
    return;
  }
  if (!u.failure_record.empty()) write_failure_record(u.failure_record, {u.versao, true});
  reinicio_log().info("versão anterior restaurada; reiniciando programa={}", prog);
  ::execv(prog.c_str(), args.data());
  reinicio_log().warn("falha ao reiniciar erro={}", std::strerror(errno));
}

void take_start_report() {
  const char* v = std::getenv(kStartReportVariable);
  if (v == nullptr) return;
  const std::string text(v);
  ::unsetenv(kStartReportVariable);
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  struct stat st {};
  if (ec != std::errc{} || end != text.data() + text.size() || fd < 3 || ::fstat(fd, &st) != 0 ||
      !S_ISFIFO(st.st_mode))
    return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  g_report = fd;
}

void report_good_start() {
  const int fd = g_report.exchange(-1);
  if (fd < 0) return;
  // A watcher that was told to end is gone: the write then fails without ending this program.
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const char c = kGoodStart;
  if (::write(fd, &c, 1) < 0 && errno == EPIPE) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(fd);
}

}  // namespace ondix::app
