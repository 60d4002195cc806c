/*
 * Runs a private Xvfb server as a child process and configures it over short-lived X connections.
 * The server picks its own display number and reports it through a pipe; start returns once that
 * number is complete, and the name built from it is what later connections open. Monitor and
 * resource changes each open their own connection and synchronise before closing it, so they are
 * in effect on return. Destruction terminates the process and reaps it.
 */
#include "tests/xvfb/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ondix::testing {

namespace {

constexpr auto kStartBound = std::chrono::seconds(20);
constexpr int kStopBoundMs = 5000;

// Reads errno, so it must be called before anything else can change it.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error("Xvfb: " + what + ": " + std::strerror(errno));
}

struct DisplayHandle {
  ::Display* d;
  // When this throws, the destructor does not run, so XCloseDisplay is never given a null display.
  explicit DisplayHandle(const std::string& name) : d(XOpenDisplay(name.c_str())) {
    if (!d) throw std::runtime_error("Xvfb: XOpenDisplay " + name + " falhou");
  }
  ~DisplayHandle() { XCloseDisplay(d); }
};

// Xlib's error handler is process-wide and takes no user data, hence a global. It holds the latest
// error code, with 0 meaning none.
int g_last_error = 0;
int record_error(::Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(Options options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw failure("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the write end as fd 3 without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) +
                             "x" + std::to_string(options.depth);
  // The -noreset option keeps the server from resetting when its last client disconnects; without
  // it, monitors and resources would be lost as each short connection closes.
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen",  "0",
                                   screen,          "-nolisten",  "tcp", "-noreset", "+extension",
                                   "RANDR"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // These pointers refer to the strings in args, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a server that dies early shows up as end of file in the
  // read loop instead of a full timeout.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns its error code rather than setting errno. It is stored after the close,
    // which could overwrite it.
    errno = rc;
    throw failure("posix_spawn");
  }
  // From here the object owns the process, so every throw below also ends the server.
  auto server = std::unique_ptr<Xvfb>(new Xvfb());
  server->pid_ = pid;

  // Ready when the display number followed by a newline has been written.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  // The number can arrive in pieces: "9" may be the start of "99\n". Only the newline proves it
  // complete, and the name then becomes ":99".
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      close(fds[0]);
      throw std::runtime_error("Xvfb: não ficou pronto a tempo");
    }
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      close(fds[0]);
      throw std::runtime_error("Xvfb: terminou antes de ficar pronto");
    }
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  number.pop_back();
  server->name_ = ":" + number;
  return server;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  // A process descriptor becomes readable when the process exits, which gives the wait a time
  // limit that plain waitpid lacks.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  kill(pid_, SIGTERM);
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    if (poll(&pfd, 1, kStopBoundMs) <= 0) kill(pid_, SIGKILL);
    close(pidfd);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
}

void Xvfb::set_monitors(const std::vector<Monitor>& monitors) {
  DisplayHandle dh(name_);
  ::Display* d = dh.d;
  const Window root = DefaultRootWindow(d);
  // Xlib's default handler ends the program on a protocol error; this one records the code so that
  // it can be thrown as an exception afterwards.
  auto previous = XSetErrorHandler(record_error);
  g_last_error = 0;
  // Removes only the monitors set by an earlier call, so each call replaces the layout instead of
  // adding to it.
  for (const auto& name : monitor_names_)
    XRRDeleteMonitor(d, root, XInternAtom(d, name.c_str(), False));
  monitor_names_.clear();
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  RROutput output = (res && res->noutput > 0) ? res->outputs[0] : None;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    std::string name = "ONDIX-" + std::to_string(i);
    // The second argument reserves room for outputs: one for the first monitor if the screen has
    // an output, none for the others.
    XRRMonitorInfo* info = XRRAllocateMonitor(d, i == 0 && output != None ? 1 : 0);
    info->name = XInternAtom(d, name.c_str(), False);
    info->primary = i == 0;
    info->automatic = False;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    // 96 dpi, so that physical sizes stay plausible.
    info->mwidth = m.width * 254 / 960;
    // Multiplying before dividing keeps the precision: 1080 pixels give 274320 / 960, cut to 285
    // mm.
    info->mheight = m.height * 254 / 960;
    // The first monitor takes the screen's output, which hides the server's own monitor.
    if (i == 0 && output != None) info->outputs[0] = output;
    XRRSetMonitor(d, root, info);
    XRRFreeMonitors(info);
    monitor_names_.push_back(name);
  }
  if (res) XRRFreeScreenResources(res);
  // Requests are buffered and their errors arrive later. Waiting for the server here delivers them
  // while record_error is still installed, so it must come before the handler is restored.
  XSync(d, False);
  XSetErrorHandler(previous);
  if (g_last_error != 0)
    throw std::runtime_error("Xvfb: XRRSetMonitor falhou código " + std::to_string(g_last_error));
}

void Xvfb::set_resources(const std::string& resources) {
  DisplayHandle dh(name_);
  // Replaces the whole property rather than appending, so earlier resources do not survive. With
  // format 8 the length counts bytes.
  XChangeProperty(dh.d, DefaultRootWindow(dh.d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XSync(dh.d, False);
}

}  // namespace ondix::testing
