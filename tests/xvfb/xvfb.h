// A private X server for tests: Xvfb on a free display number, with monitors on demand.
//
//   auto server = ondix::testing::Xvfb::start({.width = 3840, .height = 1080});
//   server->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
//   auto capture = create_screen_capture(server->display_name());
//
// The server picks its display number itself (-displayfd) and is ready once it has written
// that number, so starting never sleeps. It runs with -noreset, so monitors set here survive
// clients coming and going. Destruction stops it (SIGTERM, then SIGKILL after a bound).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ondix::testing {

class Xvfb {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    // Further server arguments, e.g. {"-extension", "XTEST"}.
    std::vector<std::string> extra_args;
  };

  // One monitor in root-window coordinates.
  struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;
  };

  // Throws std::runtime_error when the server cannot be started within 20 s.
  static std::unique_ptr<Xvfb> start(Options options);
  static std::unique_ptr<Xvfb> start() { return start(Options{}); }
  static std::unique_ptr<Xvfb> start(int width, int height) {
    Options o;
    o.width = width;
    o.height = height;
    return start(std::move(o));
  }
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N".
  const std::string& display_name() const { return name_; }

  // Replaces the screen's monitors by `monitors`, listed by the server in this order (the
  // first one covers the screen's own output). Throws std::runtime_error on failure.
  void set_monitors(const std::vector<Monitor>& monitors);

  // Sets the resource database of the root window (e.g. "Xft.dpi:\t144\n").
  void set_resources(const std::string& resources);

 private:
  Xvfb() = default;
  int pid_ = -1;
  std::string name_;
  std::vector<std::string> monitor_names_;
};

}  // namespace ondix::testing
