// A keyboard hook in memory for tests: the test types key events, the hook thread shows them to
// the procedure and the test gets each verdict back.
#pragma once

#include "input/keyboard_hook.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace ondix::input {

class FakeKeyboardHook final : public KeyboardHook {
 public:
  Result<void, std::string> run(const Procedure& procedure) override {
    std::unique_lock lock(m_);
    running_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !typed_.empty(); });
      if (quit_) break;
      const HookKeyEvent ev = typed_.front();
      typed_.pop_front();
      lock.unlock();
      const HookVerdict v = procedure(ev);
      lock.lock();
      verdicts_.push_back(v);
      cv_.notify_all();
    }
    running_ = false;
    ended_ = true;
    cv_.notify_all();
    return {};
  }

  std::optional<std::string> quit() override {
    std::lock_guard lock(m_);
    quit_ = true;
    cv_.notify_all();
    return std::nullopt;
  }

  // Shows `ev` to the procedure on the hook thread; its verdict, or none when the hook is not
  // running within `bound`.
  std::optional<HookVerdict> type(const HookKeyEvent& ev,
                                  std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, bound, [&] { return running_ || ended_; }) || ended_)
      return std::nullopt;
    const std::size_t before = verdicts_.size();
    typed_.push_back(ev);
    cv_.notify_all();
    if (!cv_.wait_for(lock, bound, [&] { return verdicts_.size() > before; })) return std::nullopt;
    return verdicts_.back();
  }

  bool ended() {
    std::lock_guard lock(m_);
    return ended_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<HookKeyEvent> typed_;
  std::deque<HookVerdict> verdicts_;
  bool running_ = false;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace ondix::input
