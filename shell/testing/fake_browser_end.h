// The browser's side of a DevTools connection (`--remote-debugging-pipe`) for the shell's tests,
// as far as the shell uses it: every command is answered with an empty result, except that
// Target.setDiscoverTargets also announces one page target showing the window's first URL,
// Target.attachToTarget gives a session ("sessao-<target>"), Page.navigate a frame, and
// Browser.getWindowForTarget window 7, at the size of a main window (880x640) unless the test
// gives it other bounds. Each command is handed to `on_command` as it comes, on the object's own
// thread, which reads the connection until the program closes it or the object goes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "shell/devtools_pipe.h"

namespace ondix::shell::testing {

class FakeBrowserEnd {
 public:
  static constexpr const char* kPageTarget = "pagina";

  // Takes `connection`, the browser's end; `first_url` is what the window shows at start.
  FakeBrowserEnd(int connection, std::string first_url, std::function<void(const Json&)> on_command)
      : fd_(connection), first_url_(std::move(first_url)), on_command_(std::move(on_command)) {
    reader_ = std::thread([this] { read_all(); });
  }
  ~FakeBrowserEnd() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  FakeBrowserEnd(const FakeBrowserEnd&) = delete;
  FakeBrowserEnd& operator=(const FakeBrowserEnd&) = delete;

  // Writes one message (an event) to the program.
  void send(const Json& message) {
    const std::string text = message.dump() + '\0';
    std::lock_guard lock(write_mutex_);
    for (std::size_t at = 0; at < text.size();) {
      const auto n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // The bounds that Browser.getWindowForTarget answers with from now on.
  void set_window_bounds(Json bounds) {
    std::lock_guard lock(state_mutex_);
    window_bounds_ = std::move(bounds);
  }

  // Waits (bounded) until `n` commands named `method` have been answered. The program reads each
  // of those answers before anything this end writes afterwards.
  bool wait_answered(const std::string& method, std::size_t n) {
    std::unique_lock lock(state_mutex_);
    return answered_changed_.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return answered_[method] >= n; });
  }

  // A target event with the page's info ("Target.targetCreated", "Target.targetInfoChanged").
  static Json page_event(const std::string& method, const std::string& target,
                         const std::string& url) {
    return {{"method", method},
            {"params",
             {{"targetInfo",
               {{"targetId", target},
                {"type", "page"},
                {"title", ""},
                {"url", url},
                {"attached", false},
                {"canAccessOpener", false}}}}}};
  }

 private:
  void read_all() {
    DevToolsReader reader;
    char buf[4096];
    for (;;) {
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (const auto& command : reader.feed({buf, static_cast<std::size_t>(n)})) answer(command);
    }
  }

  void answer(const Json& command) {
    if (on_command_) on_command_(command);
    const std::string method = command.value("method", "");
    Json result = Json::object();
    if (method == "Target.attachToTarget")
      result["sessionId"] = "sessao-" + command["params"].value("targetId", "");
    else if (method == "Page.navigate")
      result = {{"frameId", kPageTarget}, {"loaderId", "carga"}};
    else if (method == "Browser.getWindowForTarget") {
      std::lock_guard lock(state_mutex_);
      result = {{"windowId", 7}, {"bounds", window_bounds_}};
    }
    Json reply = {{"id", command.value("id", 0)}, {"result", result}};
    if (command.contains("sessionId")) reply["sessionId"] = command["sessionId"];
    send(reply);
    {
      std::lock_guard lock(state_mutex_);
      ++answered_[method];
    }
    answered_changed_.notify_all();
    if (method == "Target.setDiscoverTargets")
      send(page_event("Target.targetCreated", kPageTarget, first_url_));
  }

  int fd_;
  std::string first_url_;
  std::function<void(const Json&)> on_command_;
  std::mutex write_mutex_;
  std::mutex state_mutex_;
  std::condition_variable answered_changed_;
  Json window_bounds_ = {
      {"left", 0}, {"top", 0}, {"width", 880}, {"height", 640}, {"windowState", "normal"}};
  std::map<std::string, std::size_t> answered_;
  std::thread reader_;
};

}  // namespace ondix::shell::testing
