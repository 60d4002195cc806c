#include "app/desktop/reinicio.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/registro_falha.h"
#include "core/base/log.h"
#include "core/base/profile_lock.h"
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

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};
// The middle process's exit status when the watcher could not be forked.
constexpr int kNoWatcher = 3;

// Everything the watcher needs, prepared before the fork: after it, the watcher only makes calls
// that are safe in a child of a process that may have had other threads.
struct WatchPlan {
  int in = -1, out = -1, pidfd = -1;
  pid_t program_pid = -1;
  const char* program = nullptr;
  const char* anterior = nullptr;
  const char* record = nullptr;      // null: no record
  const char* record_tmp = nullptr;  // the watcher's own temporary, beside the record
  std::string_view record_restored, record_not_restored;
  // The lines the watcher writes to its standard error (the program's log) on its failures.
  std::string_view line_not_restored, line_not_gone, line_record_failed;
  long long bound_ms = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // for the old program: names no lock, which the watcher lacks
  sigset_t ending{};            // the ending signals this program does not ignore
  unsigned fd_limit = 0;        // the soft limit on descriptors
};

long long watcher_now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Closes the descriptors [first, last] at once; false when close_range is refused (an older
// kernel, a sandbox's filter).
bool close_span(unsigned first, unsigned last) {
  return first > last || ::syscall(SYS_close_range, first, last, 0u) == 0;
}

// Closes the descriptors from 3 up that this process's own listing names, but `a`, `b` and the
// listing's; false when they cannot be listed (no /proc). This process is a child of a fork, with
// one thread: no descriptor is opened while it reads. Closing changes the listing being read, so
// it is read again from its start until a reading finds nothing more to close. Only open,
// getdents64, lseek and close: fit for a child between fork and exec.
bool close_listed(int a, int b) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char entries[4096];
  bool listed = false;
  for (;;) {
    const ssize_t n = ::getdents64(dir, entries, sizeof entries);
    if (n <= 0) {
      listed = n == 0;
      break;
    }
    bool closed = false;
    for (ssize_t at = 0; at < n;) {
      unsigned short length = 0;
      std::memcpy(&length, entries + at + offsetof(dirent64, d_reclen), sizeof length);
      const char* name = entries + at + offsetof(dirent64, d_name);
      at += length;
      if (*name < '0' || *name > '9') continue;  // "." and ".."
      int fd = 0;
      for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
      if (fd < 3 || fd == dir || fd == a || fd == b) continue;
      ::close(fd);
      closed = true;
    }
    if (closed && ::lseek(dir, 0, SEEK_SET) != 0) break;
  }
  ::close(dir);
  return listed;
}

// Closes every descriptor from 3 up but `a` and `b` (-1: none). Where close_range is refused, only
// those that are open: the limit on descriptors can be a billion, and closing every number up to
// it would take the watcher minutes, watching nothing. Every number up to `limit` (the soft limit:
// no descriptor lies at or above it) only where the open ones cannot be listed either.
void close_all_but(int a, int b, unsigned limit) {
  const unsigned lo = static_cast<unsigned>(b < 0 ? a : std::min(a, b));
  const unsigned hi = static_cast<unsigned>(std::max(a, b));
  if ((lo <= 3 || close_span(3, lo - 1)) && (hi <= lo + 1 || close_span(lo + 1, hi - 1)) &&
      close_span(hi + 1, ~0u))
    return;
  if (close_listed(a, b)) return;
  for (unsigned fd = 3; fd < limit; ++fd)
    if (static_cast<int>(fd) != a && static_cast<int>(fd) != b) ::close(static_cast<int>(fd));
}

// The record, under the watcher's own temporary name (created exclusively: nothing placed there
// is written through), then renamed over the record; the temporary is removed on any failure,
// which is said: a record not in place would never tell of the failed update.
void write_record(const WatchPlan& w, bool restored) {
  if (w.record == nullptr) return;
  const std::string_view text = restored ? w.record_restored : w.record_not_restored;
  const int fd = ::open(w.record_tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool ok = ::fchmod(fd, 0600) == 0 && base::write_all(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (ok && closed && ::rename(w.record_tmp, w.record) == 0) return;
    ::unlink(w.record_tmp);
  }
  (void)base::write_all(2, w.line_record_failed);
}

// Whether the process `pid` is still there, for a watcher without a process handle (a kernel
// before pidfd_open, a sandbox refusing it): one that ended but was not yet reaped by its parent
// counts as gone. Only kill, open, read and close: fit for a child between fork and exec.
bool program_there(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[32] = "/proc/";
  std::to_chars_result r = std::to_chars(path + 6, path + sizeof path - 6, pid);
  std::memcpy(r.ptr, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char stat[256];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return true;
  stat[n] = '\0';
  // "pid (name) S ...": the state follows the name's last parenthesis.
  const char* end = std::strrchr(stat, ')');
  return end == nullptr || end[1] == '\0' || end[2] != 'Z';
}

// Waits up to `ms` for the new program to be gone; false when it was not, or when the watcher
// was told to end meanwhile (`told` set). Without a process handle, the process is looked for
// every few milliseconds.
bool wait_program_gone(const WatchPlan& w, int sfd, long long ms, bool& told) {
  constexpr int kLookEveryMs = 20;
  const long long until = watcher_now_ms() + ms;
  for (;;) {
    if (w.pidfd < 0 && !program_there(w.program_pid)) return true;
    pollfd p[2] = {{w.pidfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    const long long left = until - watcher_now_ms();
    if (left <= 0) return false;
    const int r = ::poll(p, 2,
                         static_cast<int>(std::min<long long>(
                             left, w.pidfd < 0 ? kLookEveryMs : static_cast<long long>(INT_MAX))));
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
  close_all_but(w.in, w.pidfd, w.fd_limit);
  // The ending signals were blocked before the fork; from here they are read, not delivered.
  const int sfd = ::signalfd(-1, &w.ending, SFD_CLOEXEC);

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
        // Without a process handle, whether it ended is looked up: one still there that let go
        // of the pipe is late, as one that never answers.
        why = program_there(w.program_pid) ? Why::Late : Why::Ended;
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
  bool gone = why == Why::Ended;
  if (why == Why::Late) {
    // Asked first, so that it can give back what it holds; killed when it does not end.
    if (w.pidfd >= 0)
      ::syscall(SYS_pidfd_send_signal, w.pidfd, SIGTERM, nullptr, 0u);
    else
      ::kill(w.program_pid, SIGTERM);
    gone = wait_program_gone(w, sfd, kEndGraceMs, told);
    if (!gone && !told) {
      if (w.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, nullptr, 0u);
      else
        ::kill(w.program_pid, SIGKILL);
      gone = wait_program_gone(w, sfd, kEndGraceMs, told);
    }
  }
  // The old program back in its place first (the session may be ending), then the record.
  const bool restored = ::rename(w.anterior, w.program) == 0;
  write_record(w, restored);
  if (!restored) {
    // What is in place is the program that just failed: starting it again would help no one.
    (void)base::write_all(2, w.line_not_restored);
    ::_exit(1);
  }
  if (told) ::_exit(0);
  if (!gone) {
    // It may still hold what the old program needs (the profile): that one would not start.
    (void)base::write_all(2, w.line_not_gone);
    ::_exit(1);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(w.program, w.argv, w.envp);
  ::_exit(127);
}

// The environment without the variables named by the `drop` prefixes ("NAME=").
std::vector<std::string> environment_without(std::initializer_list<std::string_view> drop) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (std::none_of(drop.begin(), drop.end(),
                     [&](std::string_view name) { return entry.starts_with(name); }))
      out.emplace_back(entry);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& text) {
  std::vector<char*> out;
  for (auto& e : text) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

// A line of the watcher's, in the form of the program's log: `message`, then `name`=`value`.
std::string watcher_line(std::string_view message, std::string_view name, std::string_view value) {
  return "warning ondix_viewer::app::atualizacao: " + std::string(message) + " " +
         std::string(name) + "=" + std::string(value) + "\n";
}

// What this process prepares for the restart while it may still allocate: the texts, names and
// lists that the watcher and the execs use, and the signals the watcher heeds.
struct Prepared {
  Prepared(const InstalledUpdate& u, const char* const* argv);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  const std::string prog, prev, record;
  std::string record_tmp;  // empty: no record is written
  std::string restored_text, not_restored_text;
  std::string line_not_restored, line_not_gone, line_record_failed;
  std::vector<char*> args;
  const std::string report_name = std::string(kStartReportVariable) + "=";
  // The new program's environment (the report pipe's number is added once the pipe is made), and
  // the old program's when the watcher starts it: that one names no lock either.
  std::vector<std::string> env_text, restore_env_text;
  std::vector<char*> envp, restore_envp;
  // Only the ending signals this program heeds are watched: one it ignores (a program started
  // under nohup ignores SIGHUP) would still reach the watcher's signalfd while blocked.
  sigset_t ending{};
  unsigned fd_limit = static_cast<unsigned>(INT_MAX);
};

Prepared::Prepared(const InstalledUpdate& u, const char* const* argv)
    : prog(u.program.string()), prev(u.anterior.string()), record(u.failure_record.string()) {
  // Chosen here: the watcher cannot draw a name of its own, and shares no name with any other
  // writer of the record (the new program keeps this process's number).
  if (!u.failure_record.empty()) {
    if (auto name = base::temporary_name_beside(u.failure_record))
      record_tmp = name->string();
    else
      reinicio_log().warn("sem nome para o registro da atualização erro={}", std::strerror(errno));
  }
  restored_text = failure_record_text(u.versao, true, true);
  not_restored_text = failure_record_text(u.versao, true, false);
  line_not_restored = watcher_line(
      "a versão nova não iniciou e não foi possível restaurar a versão anterior; nada foi iniciado",
      "programa", prog);
  line_not_gone =
      watcher_line("a versão nova não terminou; a versão anterior foi restaurada, mas não iniciada",
                   "programa", prog);
  line_record_failed =
      watcher_line("falha ao gravar o registro da atualização que não iniciou", "registro", record);
  for (const char* const* a = argv; *a != nullptr; ++a) args.push_back(const_cast<char*>(*a));
  args.push_back(nullptr);
  env_text = environment_without({report_name});
  restore_env_text =
      environment_without({report_name, std::string(base::kProfileLockVariable) + "="});
  restore_envp = pointers(restore_env_text);
  sigemptyset(&ending);
  for (const int sig : kEndingSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&ending, sig);
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
    fd_limit = static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, INT_MAX));
}

// The watcher's plan for the report pipe `pipe_fds` and this process as the new program.
WatchPlan watch_plan(const Prepared& p, const int (&pipe_fds)[2], long long bound_ms) {
  WatchPlan plan;
  plan.in = pipe_fds[0];
  plan.out = pipe_fds[1];
  plan.program_pid = ::getpid();
  // This process as it will be after the exec: a handle that never names another process.
  plan.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, plan.program_pid, 0u));
  plan.program = p.prog.c_str();
  plan.anterior = p.prev.c_str();
  if (!p.record_tmp.empty()) {
    plan.record = p.record.c_str();
    plan.record_tmp = p.record_tmp.c_str();
    plan.record_restored = p.restored_text;
    plan.record_not_restored = p.not_restored_text;
  }
  plan.line_not_restored = p.line_not_restored;
  plan.line_not_gone = p.line_not_gone;
  plan.line_record_failed = p.line_record_failed;
  plan.bound_ms = bound_ms;
  plan.argv = p.args.data();
  plan.envp = p.restore_envp.data();
  plan.ending = p.ending;
  plan.fd_limit = p.fd_limit;
  return plan;
}

// Starts the watcher on a new report pipe, in a process of its own that nothing waits for; the
// pipe's writing end, for the new program (its number then in `p.envp`), or -1 when no watcher is
// known to run (errno tells why).
int start_watcher(Prepared& p, long long bound_ms) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  p.env_text.push_back(p.report_name + std::to_string(pipe_fds[1]));
  p.envp = pointers(p.env_text);
  const WatchPlan plan = watch_plan(p, pipe_fds, bound_ms);
  // Closed in the watcher with everything else it inherited. The new program may take what this
  // process held (the profile's lock) only once no copy of it is left in the watcher.
  int handed[2] = {-1, -1};
  if (::pipe2(handed, O_CLOEXEC) != 0) handed[0] = handed[1] = -1;
  // Two forks, so the watcher belongs to no process that will wait for it.
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t watcher = ::fork();
    if (watcher < 0) ::_exit(kNoWatcher);
    if (watcher > 0) ::_exit(0);
    watch(plan);
  }
  if (handed[1] >= 0) ::close(handed[1]);
  bool watching = false;
  int e = errno;
  if (middle > 0) {
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
    }
    // Only a status the wait returned counts: where SIGCHLD is ignored the middle process is
    // reaped unseen, the wait fails (once it is gone), and whether it started the watcher is not
    // known.
    watching = waited == middle && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!watching) e = waited == middle ? EAGAIN : errno;
    for (char c = 0; handed[0] >= 0;) {
      const ssize_t k = ::read(handed[0], &c, 1);
      if (k == 0 || (k < 0 && errno != EINTR)) break;
    }
  }
  if (!watching) {
    // A watcher that runs all the same, unknown to this process, stands down at this byte and
    // touches nothing. Written while this process still holds the reading end: no SIGPIPE.
    const char c = kStandDown;
    (void)!::write(pipe_fds[1], &c, 1);
    ::close(pipe_fds[1]);
    pipe_fds[1] = -1;
  }
  if (handed[0] >= 0) ::close(handed[0]);
  ::close(pipe_fds[0]);
  if (plan.pidfd >= 0) ::close(plan.pidfd);
  errno = e;
  return pipe_fds[1];
}

// After the new program did not start: leaves the record and, when the old program was put
// back (`restored`), starts it; returns when it was not, or could not be started.
void restarted_after_failure(const InstalledUpdate& u, bool restored, char* const* argv) {
  const std::string prog = u.program.string();
  if (!u.failure_record.empty())
    if (auto e = write_failure_record(u.failure_record, {u.versao, true, restored}))
      reinicio_log().warn("falha ao gravar o registro da atualização que não iniciou erro={}", *e);
  if (!restored) return;
  reinicio_log().info("versão anterior restaurada; reiniciando programa={}", prog);
  ::execv(prog.c_str(), argv);
  reinicio_log().warn("falha ao reiniciar erro={}", std::strerror(errno));
}

// No watcher would put the old program back if the new one failed: the new one is not started at
// all, the install is undone and the old program started again.
void undo_without_watcher(const InstalledUpdate& u, const Prepared& p) {
  reinicio_log().warn("sem vigia para a versão nova; a instalação é desfeita erro={}",
                      std::strerror(errno));
  if (::rename(p.prev.c_str(), p.prog.c_str()) == 0) {
    restarted_after_failure(u, true, p.args.data());
    return;
  }
  reinicio_log().warn(
      "falha ao desfazer a instalação; reiniciando com a versão nova sem vigia "
      "erro={}",
      std::strerror(errno));
  ::execv(p.prog.c_str(), p.args.data());
  reinicio_log().warn("falha ao iniciar a versão nova erro={}", std::strerror(errno));
}

// Replaces this process with the new program, which keeps `report`, the report pipe's writing
// end; when that fails, the watcher stands down and this process puts the old program back and
// starts it.
void exec_new_program(const InstalledUpdate& u, const Prepared& p, int report) {
  ::fcntl(report, F_SETFD, 0);
  reinicio_log().info("reiniciando com a versão nova programa={}", p.prog);
  ::execve(p.prog.c_str(), p.args.data(), p.envp.data());
  reinicio_log().warn("falha ao iniciar a versão nova erro={}", std::strerror(errno));
  const char c = kStandDown;
  (void)!::write(report, &c, 1);
  ::close(report);
  const bool restored = ::rename(p.prev.c_str(), p.prog.c_str()) == 0;
  if (!restored)
    reinicio_log().warn("falha ao restaurar a versão anterior erro={}", std::strerror(errno));
  restarted_after_failure(u, restored, p.args.data());
}

}  // namespace

void exec_installed(const InstalledUpdate& u, const char* const* argv, int kept_blocked) {
  Prepared p(u, argv);
  // The watcher is born with the ending signals blocked, so none is lost before it reads them;
  // the new program starts with none blocked but `kept_blocked`, whatever this thread had blocked.
  pthread_sigmask(SIG_SETMASK, &p.ending, nullptr);
  const int report = start_watcher(p, u.bound.count());
  sigset_t kept;
  sigemptyset(&kept);
  if (kept_blocked > 0) sigaddset(&kept, kept_blocked);
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  if (report < 0)
    undo_without_watcher(u, p);
  else
    exec_new_program(u, p, report);
}

void open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, the lower ones being open already.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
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
