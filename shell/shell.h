// The desktop shell: the event loop of the main thread, the bridge, the windows and the hooks
// through which the application is reached.
//
// Windows are Chromium `--app` windows, each known by its label. A window starts on its start
// address, with no secret on the browser's command line, and the shell sends it on to its page with
// a launch code over the DevTools connection it holds to every browser it starts
// (launch_navigator.h). A window is "open" while its page holds a bridge connection. A page that is
// being unloaded says so first ("fechando"); when the last connection of such a label goes and no
// new one comes within the close grace (a reload reconnects at once), the user closed it: the
// window-event hook sees `close_requested` (where the close may be refused) and then `destroyed`. A
// connection lost without that notice (the renderer crashed, the socket dropped, the page fell
// behind on its frames) is not a close: the page reconnects on its own, or is reloaded; the window
// only counts as closed once no browser process the shell started is left. A refused close keeps
// the window's record (it can be shown again, which opens it anew) but cannot keep the browser
// window itself. When no window record is left the shell exits with status 0; when the browser
// fails before any page of a window ever connected, that window is dropped and, if it was the last,
// the shell exits with `kNoWindowStatus`.
//
// Threads: `run` owns the calling thread (the main thread). Hooks, window events and the invoke
// handler are called there. Every other public operation may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/bridge_server.h"
#include "shell/devtools_pipe.h"
#include "shell/ipc.h"
#include "shell/launch_navigator.h"
#include "shell/page_message.h"
#include "shell/state_registry.h"
#include "shell/window_launcher.h"

namespace ondix::shell {

struct WindowOptions {
  std::string label;
  std::string page;  // "index.html"
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // not enforceable on a browser window; kept for the record
  std::optional<std::filesystem::path> data_dir;
  // The outer top-left corner in logical pixels; none: the window manager decides.
  std::optional<WindowPosition> position{};
};

// Takes a browser's DevTools connection (the shell's own, shared: see
// `Shell::set_debugging_pipe_handler`) with the browser's process id.
using DevToolsPipeHandler = std::function<void(pid_t, std::shared_ptr<DevToolsPipe>)>;

// Handed to the window-event hook with `close_requested`.
struct CloseControl {
  bool prevented = false;
  void prevent_close() { prevented = true; }
};

struct RunEvent {
  enum class Kind { exit_requested, exit };
  Kind kind;
  int code = 0;
};

class Shell {
 public:
  // The exit status when the last window could not be opened at all (no display, no browser).
  static constexpr int kNoWindowStatus = 1;

  struct Config {
    AssetTable assets;
    std::uint16_t preferred_port = 0;
    std::string version;
    std::chrono::milliseconds close_grace{1500};
  };
  using InvokeHandler = std::function<bool(IpcCall&)>;  // false: name not recognised
  using WindowEventHook =
      std::function<void(const std::string& label, const WindowEvent&, CloseControl&)>;
  using RunEventHandler = std::function<void(const RunEvent&)>;
  using SetupHook = std::function<std::optional<std::string>()>;  // an error text stops start-up

  Shell(Config config, std::unique_ptr<WindowLauncher> launcher);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  boost::asio::io_context& loop() { return loop_; }
  StateRegistry& state() { return *state_; }
  std::shared_ptr<StateRegistry> state_ptr() { return state_; }
  BridgeServer& bridge() { return *bridge_; }
  const std::string& version() const { return config_.version; }

  void set_invoke_handler(InvokeHandler h) { invoke_ = std::move(h); }
  void set_window_event_hook(WindowEventHook h) { window_hook_ = std::move(h); }
  void set_run_event_handler(RunEventHandler h) { run_handler_ = std::move(h); }
  void set_setup_hook(SetupHook h) { setup_ = std::move(h); }
  // Every browser the shell starts comes with a DevTools connection, which the shell uses to send
  // its windows to their pages; each one started from now on is also handed to `h` as it starts,
  // before its window is sent on. The connection is shared and runs on the shell's loop: `h`
  // listens through an event handler of its own (DevToolsPipe::add_event_handler), leaves the
  // connection open (it ends with the browser) and holds it no longer than the shell lives.
  void set_debugging_pipe_handler(DevToolsPipeHandler h);

  // Binds the bridge and runs the setup hook, then the event loop until `exit`. Returns the exit
  // status; a setup error is returned as its text instead.
  std::variant<int, std::string> run();
  // Opens the bridge without running the loop (tests drive `loop()` themselves).
  std::uint16_t start_bridge();
  // Asks the loop to end with `code`: the run-event handler sees `exit`, windows are closed.
  // Safe from any thread.
  void exit(int code);
  // Whether `exit` was asked for: a setup step that waits (bounded) gives up when it was, since
  // the loop that would end the program runs only once setup returns. Any thread.
  bool exit_requested() const { return exit_requested_.load(); }

  // Windows. Errors are texts.
  std::optional<std::string> open_window(const WindowOptions& options);
  bool has_window(const std::string& label) const;
  bool is_visible(const std::string& label) const;
  // Whether the window is open or still being opened (its page not connected yet): neither
  // hidden, nor closing, nor lost with its browser.
  bool is_shown(const std::string& label) const;
  // Closes the browser window but keeps its record, so `show` opens it again.
  std::optional<std::string> hide(const std::string& label);
  // Focuses an open window; opens a hidden or lost one again.
  std::optional<std::string> show(const std::string& label);
  // The same, and an open window is brought forward with the keyboard focus by its browser (what
  // its page cannot do), whatever window the person is in.
  std::optional<std::string> bring_forward(const std::string& label);
  // Closes the window and forgets it.
  std::optional<std::string> close(const std::string& label);

  // Events: to every window, or to one label.
  void emit_all(std::string_view event, const Json& payload);
  void emit_to(const std::string& label, std::string_view event, const Json& payload);
  // To the window `label` once its page is connected: at once when it is, else when the page that
  // is being opened (or reopened after `show`) connects. A request still held is dropped when the
  // window is hidden or closed. An error when there is no such window.
  std::optional<std::string> emit_when_open(const std::string& label, std::string_view event,
                                            const Json& payload);
  // To every window, with a payload already written as JSON text (its key order kept).
  void emit_all_text(std::string_view event, std::string_view payload_json);

 private:
  enum class WindowState { launching, open, gone };
  struct Window {
    WindowOptions options;
    WindowState state = WindowState::launching;
    int connections = 0;
    bool hidden = false;
    bool closing = false;  // we asked the page to close; forget it once it is gone
    bool forget = false;   // `close` rather than `hide`
    bool ever_connected = false;
    // Its connections, each with the page load that holds it and whether that page announced
    // that it is being unloaded.
    struct Page {
      std::string instance;
      bool leaving = false;
    };
    std::map<ConnectionId, Page> pages;
    // The page load whose connection was lost without a notice, while the window waits for it
    // to come back; a leaving notice of that load, arriving late, closes the window.
    std::optional<std::string> lost;
    pid_t pid = 0;
    std::uint64_t generation = 0;  // grace timers of an earlier disconnection are void
    std::vector<std::shared_ptr<const std::string>> held;  // events for its next page
  };

  std::optional<std::string> launch_locked(Window& w);
  std::optional<std::string> show_window(const std::string& label, bool activate);
  // Asks the browsers to bring the window of `label`'s page forward and give it the focus.
  void bring_forward_locked(const std::string& label);
  // The launch URL with a fresh code, and the window's size, when `start_url` is the start address
  // of a window that waits for its page (see LaunchCodeIssuer). On the loop.
  std::optional<WindowLaunch> launch_url_for(std::string_view start_url);
  void on_connected(ConnectionId id, const std::string& label, const std::string& instance);
  void on_disconnected(ConnectionId id, const std::string& label);
  void on_page_leaving(const std::string& label, const std::string& instance);
  void on_page_closing(const std::string& label);
  void close_after_grace_locked(const std::string& label, std::uint64_t generation);
  void on_window_gone(const std::string& label);  // on the loop
  void on_window_message(ConnectionId id, const std::string& label, const Json& msg);
  void on_child_exit(pid_t pid, int status);
  void on_window_failed(const std::string& label);
  void dispatch(IpcCall call);
  void deliver_window_event(const std::string& label, const WindowEvent& ev, CloseControl& cc);
  void finish_exit(int code);

  Config config_;
  boost::asio::io_context loop_;
  std::shared_ptr<StateRegistry> state_ = std::make_shared<StateRegistry>();
  std::shared_ptr<LaunchAuth> auth_;
  std::unique_ptr<BridgeServer> bridge_;
  std::unique_ptr<WindowLauncher> launcher_;
  InvokeHandler invoke_;
  WindowEventHook window_hook_;
  RunEventHandler run_handler_;
  SetupHook setup_;
  DevToolsPipeHandler debugging_pipe_;  // under mutex_
  mutable std::mutex mutex_;
  std::map<std::string, Window> windows_;
  std::set<pid_t> browsers_;                                    // started and not yet ended
  std::map<pid_t, std::weak_ptr<DevToolsPipe>> browser_pipes_;  // their DevTools connections
  std::optional<int> exit_code_;
  bool exiting_ = false;
  std::atomic<bool> exit_requested_{false};
};

// The port a profile prefers, stable across starts so that each window's local storage (kept per
// origin, port included) survives restarts.
std::uint16_t preferred_port_for_profile(const std::optional<std::string>& profile);

}  // namespace ondix::shell
