// For tests: an InjectorBackend that records what reaches the desktop, with the time, and can
// hold the input thread inside the press of one key (a compositor that answers slowly), or take
// a fixed time for every event (a compositor's pace). Safe to inspect from any thread.
#pragma once

#include "input/tracking_injector.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ondix::input {

// Something a thread waits at while it is closed.
class InjectorGate {
 public:
  void close() {
    std::lock_guard l(m_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
  }
  bool wait_until_blocked(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, bound, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

struct GatedInjectorLog {
  using Clock = std::chrono::steady_clock;
  // The press of this key (evdev) waits at `gate`.
  static constexpr std::uint16_t kHeldEvdev = 60;  // F2 (USB usage 0x3B)

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<InjectorEvent, Clock::time_point>> events;
  std::optional<Clock::time_point> destroyed_at;
  InjectorGate gate;
  std::atomic<std::int64_t> per_event_us{0};  // time taken by every event

  std::vector<InjectorEvent> plain() {
    std::lock_guard l(m);
    std::vector<InjectorEvent> out;
    for (const auto& [e, t] : events) out.push_back(e);
    return out;
  }
  bool destroyed() {
    std::lock_guard l(m);
    return destroyed_at.has_value();
  }
  bool wait_destroyed(std::chrono::milliseconds bound) {
    std::unique_lock l(m);
    return cv.wait_for(l, bound, [&] { return destroyed_at.has_value(); });
  }
  // Waits until `n` events reached the desktop.
  bool wait_events(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock l(m);
    return cv.wait_for(l, bound, [&] { return events.size() >= n; });
  }
};

class GatedInjectorBackend final : public InjectorBackend {
 public:
  GatedInjectorBackend(std::shared_ptr<GatedInjectorLog> log, OutputRect rect)
      : log_(std::move(log)), rect_(rect) {}
  ~GatedInjectorBackend() override {
    {
      std::lock_guard l(log_->m);
      log_->destroyed_at = GatedInjectorLog::Clock::now();
    }
    log_->cv.notify_all();
  }
  ondix::Result<std::map<DisplayId, OutputRect>, InputError> list_output_rects() override {
    return std::map<DisplayId, OutputRect>{{DisplayId{0}, rect_}};
  }
  InputResult send(std::span<const InjectorEvent> events) override {
    for (const auto& e : events) {
      if (e == InjectorEvent{KeyEvent{GatedInjectorLog::kHeldEvdev, true}}) log_->gate.pass();
      if (const auto us = log_->per_event_us.load(); us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
      {
        std::lock_guard l(log_->m);
        log_->events.emplace_back(e, GatedInjectorLog::Clock::now());
      }
      log_->cv.notify_all();
    }
    return {};
  }

 private:
  std::shared_ptr<GatedInjectorLog> log_;
  OutputRect rect_;
};

}  // namespace ondix::input
