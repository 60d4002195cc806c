// Starting the browser windows of the UI.
//
// Each window is a Chromium `--app` window on the bridge's start address, which carries no secret:
// every local user can read a process's command line. Nothing secret goes on a browser's command
// line; the launch code reaches the window over the browser's DevTools pipe (launch_navigator.h).
// The browser binary is a constant; tests substitute a fake launcher (fake_window_launcher.h). The
// launcher is told when a process it started ends, so a browser that dies before its page ever
// connects is noticed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ondix::shell {

inline constexpr const char* kBrowserBinary = "chromium";
// The browser's standard output and error, in the window's data folder.
inline constexpr const char* kBrowserLogName = "navegador.log";
// How long a browser asked to end (SIGTERM) has before it is killed. Chromium closes its profile
// in well under a second when it heeds the request; one that has not ended after 3 s ignores it
// (wedged, or started with SIGTERM ignored) and would otherwise keep the program from ending,
// which must happen within about 10 s of the request, the exit's other bounded steps included.
inline constexpr std::chrono::milliseconds kBrowserEndBound{3000};

// Takes the program's end of a browser's DevTools pipe (`--remote-debugging-pipe`): one local
// stream socket whose other end is the browser's descriptors 3 (commands in) and 4 (answers out),
// owned by the receiver from then on. The browser closes itself once the connection is closed.
using DebuggingPipeHandler = std::function<void(pid_t, int connection)>;

struct WindowPosition {
  int x = 0, y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

struct LaunchSpec {
  std::string url;  // the window's first page; on the command line, so never a secret
  std::optional<std::filesystem::path> data_dir;
  int width = 0;  // 0: the browser's default
  int height = 0;
  // Set: the browser is started with a DevTools pipe, handed here once it runs.
  DebuggingPipeHandler debugging_pipe{};
  // Where the window opens, in logical pixels. A browser that hands its window to one already
  // running with the same data folder keeps that one's placement instead.
  std::optional<WindowPosition> position{};
};

class WindowLauncher {
 public:
  // Called with the process id and its wait status when a started process ends, on a thread of
  // the launcher's own; the receiver posts to its executor.
  using ExitCallback = std::function<void(pid_t, int status)>;

  virtual ~WindowLauncher() = default;
  // Starts one window. The process id, or an error text.
  virtual std::variant<pid_t, std::string> launch(const LaunchSpec& launch_req) = 0;
  // Ends every process still running that this launcher started and waits for them: SIGTERM,
  // then SIGKILL to those still running once the launcher's end bound has passed.
  virtual void terminate_all() = 0;
  virtual void set_exit_callback(ExitCallback cb) = 0;

  // `end_bound`: see kBrowserEndBound (tests give a shorter one).
  static std::unique_ptr<WindowLauncher> create_chromium(
      std::string binary = kBrowserBinary, std::chrono::milliseconds end_bound = kBrowserEndBound);
};

// The command line of one Chromium window (without the binary itself). `as_root` adds
// "--no-sandbox", which Chromium requires when run as root.
std::vector<std::string> chromium_arguments(const LaunchSpec& launch_req, bool as_root);

}  // namespace ondix::shell
