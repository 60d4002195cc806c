// The real program for the account tests: started with its own folders, profile and service
// address, a stand-in browser that reports each window's launch address through a pipe, and
// a page connection over the program's bridge that calls commands and records every frame.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondix::testing::conta {

using namespace std::chrono_literals;
inline constexpr auto kBound = 30s;

// One run of the program. Its output (standard output and error) is read all the time, so a busy
// log never blocks it.
class Program {
 public:
  // `folder` holds the data, cache and configuration folders and the stand-in browser; a second
  // run over the same folder and profile is the same installation started again.
  Program(const std::string& folder, const std::string& profile, const std::string& server);
  ~Program();  // ends it (SIGTERM, then SIGKILL past a bound)

  // Waits (bounded) for a line holding `needle`; returns the line.
  std::optional<std::string> wait_line(const std::string& needle,
                                       std::chrono::milliseconds bound = kBound);
  // The launch address of the next window the program opens (bounded).
  std::optional<std::string> next_window(std::chrono::milliseconds bound = kBound);
  // Ends the program and waits for it; its exit status, or -1.
  int stop();
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int windows_ = -1;  // the pipe of launch addresses
  std::string windows_text_;
  std::thread reader_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string output_;
  bool closed_ = false;
};

struct Frame {
  std::string text;  // the whole frame as received
};

// A page of the program's main window: the launch code traded for the bridge's cookie, then the
// WebSocket of the window "main".
class Page {
 public:
  explicit Page(const std::string& launch_url);
  ~Page();

  // Calls a command; returns the answer frame's value as text: `ok` (the raw text after "ok":)
  // or the rejection under `err`. Throws on a missing answer.
  struct Answer {
    bool ok = false;
    std::string text;  // the value exactly as the program wrote it
    nlohmann::json value() const { return nlohmann::json::parse(text); }
  };
  Answer invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                std::chrono::milliseconds bound = kBound);
  // The payloads of the named event received so far, as written by the program, in order.
  std::vector<std::string> events(const std::string& name) const;
  // Waits (bounded) until `count` events of `name` have arrived.
  bool wait_events(const std::string& name, std::size_t count,
                   std::chrono::milliseconds bound = kBound);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::testing::conta
