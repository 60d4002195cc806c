#include "app/desktop/reinicio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.h"

extern char** environ;

namespace ondix::app {

namespace {

spdlog::logger& reinicio_log() { return log::get("ondix_viewer::app::atualizacao"); }

constexpr char kGoodStart = 'k';
constexpr char kStandDown = 'x';

std::atomic<int> g_report{-1};

// The watcher, in a child of a process that may have had other threads: only calls that are
// safe after such a fork until the exec. Holds nothing of the parent's but the pipe and the
// standard streams, so no socket or file of the old program outlives it here.
[[noreturn]] void watch(int in, int out, const char* program, const char* anterior,
                        char* const* argv) {
  ::close(out);
  if (in > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(in - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(in + 1), ~0u, 0u);
  char c = 0;
  ssize_t n;
  do n = ::read(in, &c, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) {
    if (c == kGoodStart) ::unlink(anterior);
    ::_exit(0);
  }
  ::close(in);
  if (::rename(anterior, program) != 0) ::_exit(1);
  ::execv(program, argv);
  ::_exit(127);
}

}  // namespace

void exec_installed(const std::filesystem::path& program, const std::filesystem::path& anterior,
                    const char* const* argv) {
  const std::string prog = program.string(), prev = anterior.string();
  std::vector<char*> args;
  for (const char* const* a = argv; *a != nullptr; ++a) args.push_back(const_cast<char*>(*a));
  args.push_back(nullptr);
  // The new program starts with no signal blocked, whatever this thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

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
    // Two forks, so the watcher belongs to no process that will wait for it.
    middle = ::fork();
    if (middle == 0) {
      if (::fork() != 0) ::_exit(0);
      watch(pipe_fds[0], pipe_fds[1], prog.c_str(), prev.c_str(), args.data());
    }
    if (middle > 0) {
      int status = 0;
      while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(pipe_fds[0]);
  }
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
  const char c = kGoodStart;
  (void)!::write(fd, &c, 1);
  ::close(fd);
}

}  // namespace ondix::app
