/*
 * Runs a real turnserver process for the life of one object. The constructor writes keys,
 * certificates and a configuration into a temporary directory, starts the server with its output
 * on a pipe and waits for both ports; a thread then empties the pipe. The destructor undoes this
 * in an order that matters: server, thread, pipe, directory.
 */
#include "core/turn/coturn_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace ondix::turn::testing {
namespace {

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

}  // namespace

// The port is left at 0, so the kernel picks one at `bind` and `getsockname` reads it back.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Coturn::Coturn() {
  // `mkdtemp` replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/ondix-coturn-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const std::string d = dir_.string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "'/CN=Ondix Test CA'"
      " -keyout " +
      d + "/ca.key -out " + d + "/ca.pem");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
      " -keyout " +
      d + "/server.key -out " + d + "/server.csr");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  run("openssl x509 -in " + d + "/ca.pem -outform DER -out " + d + "/ca.der");
  std::ifstream der(dir_ / "ca.der", std::ios::binary);
  ca_der_.assign(std::istreambuf_iterator<char>(der), {});

  port_ = free_port();
  tls_port_ = free_port();
  while (tls_port_ == port_) tls_port_ = free_port();
  // The masks keep the start within 16384 to 32767, so adding 200 cannot pass 65535. Port 45000
  // becomes 12232, then 28616, giving the range 28616 to 28816.
  const std::uint16_t relay = (free_port() & 0x7FFF) | 0x4000;
  std::ofstream(dir_ / "turnserver.conf")
      << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\n"
      << "listening-port=" << port_ << "\ntls-listening-port=" << tls_port_ << "\n"
      << "min-port=" << relay << "\nmax-port=" << relay + 200 << "\n"
      << "cert=" << d << "/server.pem\npkey=" << d << "/server.key\n"
      << "no-dtls\nlt-cred-mech\nuser=" << kUser << ":" << kPassword << "\nrealm=ondix.test\n"
      << "no-cli\nallow-loopback-peers\nrelay-threads=1\nno-software-attribute\n"
      << "log-file=stdout\nsimple-log\nuserdb=" << d << "/turndb\npidfile=" << d
      << "/turnserver.pid\n";

  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the server; the copies made as its
  // outputs 1 and 2 stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  const std::string conf = (dir_ / "turnserver.conf").string();
  const char* argv[] = {"turnserver", "-c", conf.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "turnserver", &actions, nullptr, const_cast<char**>(argv), environ);
  // The parent then closes its write end too; otherwise reading the log would never report the end
  // after the server exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  log_fd_ = out[0];
  if (rc != 0) throw std::runtime_error("turnserver did not start");
  pid_ = pid;

  // Each new log line is the event to check again on; the whole start is bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A constructor that throws gets no destructor call, so the child is ended and reaped here.
  auto fail = [&](const char* what) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(log_fd_);
    throw std::runtime_error(what);
  };
  char sink[4096];
  while (!(accepts(port_) && accepts(tls_port_))) {
    if (std::chrono::steady_clock::now() > deadline) fail("turnserver did not listen");
    pollfd p{log_fd_, POLLIN, 0};
    // A silent server is still checked about every 50 ms. A read of 0 bytes means its output has
    // closed.
    if (::poll(&p, 1, 50) == 1 && ::read(log_fd_, sink, sizeof sink) == 0) fail("turnserver ended");
  }
  // The server blocks once its log pipe is full: keep reading it until it ends.
  drain_ = std::thread([fd = log_fd_] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
}

Coturn::~Coturn() {
  // The guard matters: `kill` with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The thread returns once the pipe ends, so the join comes after the server has gone, and the
  // descriptor is closed only when nobody reads it.
  if (drain_.joinable()) drain_.join();
  if (log_fd_ >= 0) ::close(log_fd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace ondix::turn::testing
