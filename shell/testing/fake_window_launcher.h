// A window launcher that starts nothing: it records each launch and lets the test end a
// "process" with any status. A launch that asks for a DevTools connection gets one whose other
// end a FakeBrowserEnd speaks, as a browser that shows its window would; with `handed_over` set,
// the connection ends at once instead, as that of a browser that hands its window to the one
// already running.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/testing/fake_browser_end.h"
#include "shell/window_launcher.h"

namespace ondix::shell::testing {

class FakeWindowLauncher final : public WindowLauncher {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LaunchSpec> launches;
    std::optional<std::string> fail_with;
    ExitCallback on_exit;
    int terminated = 0;
    bool handed_over = false;
    // Every command the browsers received, in order, each with "browser": its launch's number.
    std::vector<Json> commands;
    // The URL of every Page.navigate, in order.
    std::vector<std::string> navigations;
    // The browser ends, by launch (none for a launch without one).
    std::vector<std::unique_ptr<FakeBrowserEnd>> browsers;

    // Waits (bounded) until at least `n` launches happened; returns the n-th.
    std::optional<LaunchSpec> wait_launch(std::size_t n) {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; }))
        return std::nullopt;
      return launches[n - 1];
    }
    // Waits (bounded) for the n-th navigation a browser was asked for; returns its URL.
    std::optional<std::string> wait_navigation(std::size_t n) {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return navigations.size() >= n; }))
        return std::nullopt;
      return navigations[n - 1];
    }
    // Waits (bounded) for the n-th command named `method`; returns it.
    std::optional<Json> wait_command(const std::string& method, std::size_t n = 1) {
      std::unique_lock lock(mutex);
      std::optional<Json> found;
      changed.wait_for(lock, std::chrono::seconds(10), [&] {
        std::size_t seen = 0;
        for (const auto& c : commands)
          if (c.value("method", "") == method && ++seen == n) found = c;
        return found.has_value();
      });
      return found;
    }
  };

  explicit FakeWindowLauncher(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::variant<pid_t, std::string> launch(const LaunchSpec& launch_req) override {
    int connection = -1;
    pid_t pid = 0;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->fail_with) return *s_->fail_with;
      s_->launches.push_back(launch_req);
      const std::size_t number = s_->launches.size();
      pid = static_cast<pid_t>(1000 + number);
      std::unique_ptr<FakeBrowserEnd> browser;
      int pair[2];
      if (launch_req.debugging_pipe &&
          ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        connection = pair[0];
        if (s_->handed_over)
          ::close(pair[1]);
        else
          browser = std::make_unique<FakeBrowserEnd>(
              pair[1], launch_req.url, [s = s_.get(), number](const Json& command) {
                std::lock_guard lock(s->mutex);
                s->commands.push_back(command);
                s->commands.back()["browser"] = number;
                if (command.value("method", "") == "Page.navigate")
                  s->navigations.push_back(command["params"].value("url", ""));
                s->changed.notify_all();
              });
      }
      s_->browsers.push_back(std::move(browser));
      s_->changed.notify_all();
    }
    if (connection >= 0) launch_req.debugging_pipe(pid, connection);
    return pid;
  }
  void terminate_all() override {
    std::lock_guard lock(s_->mutex);
    ++s_->terminated;
  }
  void set_exit_callback(ExitCallback cb) override {
    std::lock_guard lock(s_->mutex);
    s_->on_exit = std::move(cb);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace ondix::shell::testing
