// A window launcher that starts nothing: it records each launch and lets the test end a
// "process" with any status.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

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

    // Waits (bounded) until at least `n` launches happened; returns the n-th.
    std::optional<LaunchSpec> wait_launch(std::size_t n) {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; }))
        return std::nullopt;
      return launches[n - 1];
    }
  };

  explicit FakeWindowLauncher(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::variant<pid_t, std::string> launch(const LaunchSpec& launch_req) override {
    std::lock_guard lock(s_->mutex);
    if (s_->fail_with) return *s_->fail_with;
    s_->launches.push_back(launch_req);
    s_->changed.notify_all();
    return static_cast<pid_t>(1000 + s_->launches.size());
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
