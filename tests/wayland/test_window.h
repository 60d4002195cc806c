// The Wayland-native test window (test_window.py) driven from a C++ test that runs inside the
// headless GNOME session (gnome_session.py).
//
//   auto window = ondix::testing::WaylandTestWindow::start({.color = "00ff00"});
//   window->set_color("0000ff");   // returns once the window says the new colour is drawn
//   window->wait_for("key a");     // the event lines test_window.py documents
//
// Destruction ends the window (it quits when its standard input closes; SIGKILL after a bound).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ondix::testing {

class WaylandTestWindow {
 public:
  struct Options {
    std::string color = "ff0000";
    std::string background = "202020";
    // X, Y, W, H in monitor pixels; empty: the middle half of the monitor.
    std::string rect;
  };
  static constexpr std::chrono::seconds kBound{20};

  // Starts the window and waits for its "ready" line. Throws std::runtime_error on failure.
  static std::unique_ptr<WaylandTestWindow> start(Options options);
  ~WaylandTestWindow();
  WaylandTestWindow(const WaylandTestWindow&) = delete;
  WaylandTestWindow& operator=(const WaylandTestWindow&) = delete;

  // Repaints the rectangle and waits until the window says it is drawn. Throws on timeout.
  void set_color(const std::string& rrggbb);
  // Waits (at most `bound`) for an event line starting with `prefix`; the lines before it are
  // consumed. Returns the line, or an empty string on timeout.
  std::string wait_for(const std::string& prefix, std::chrono::milliseconds bound = kBound);
  // Every line received so far that was not consumed by `wait_for`, and those arriving within
  // `bound` until a line starts with `until` (empty: none waited for).
  std::vector<std::string> lines_until(const std::string& until, std::chrono::milliseconds bound);

 private:
  WaylandTestWindow() = default;
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

}  // namespace ondix::testing
