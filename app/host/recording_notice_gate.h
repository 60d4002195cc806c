// How fast the controller's "session.recording" notices reach the local user. The controller is
// outside input and may send them at any rate; every change is logged and pushed to every window,
// whose connections are dropped when they fall far enough behind. A few changes pass at once,
// then one per second: a change beyond that waits (the newest value wins) until the next tick
// has room for it, so what the user sees always ends at the controller's last word.
#pragma once

#include <chrono>
#include <optional>

namespace ondix::app::host {

class RecordingNoticeGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 4;
  static constexpr std::chrono::seconds kRefill{1};

  // The controller said `active` at `now`: the value to hand on now, or none (a repeat of what
  // was handed on last, or a change held for `due`).
  std::optional<bool> offer(bool active, Clock::time_point now);
  // A held change whose turn has come at `now`.
  std::optional<bool> due(Clock::time_point now);
  // The value handed on last (false before any).
  bool shown() const { return shown_; }
  // True once, the first time a change had to wait.
  bool take_first_hold();

 private:
  void refill(Clock::time_point now);

  bool shown_ = false;
  std::optional<bool> held_;
  int tokens_ = kBurst;
  std::optional<Clock::time_point> refilled_at_;
  bool hold_seen_ = false;
  bool hold_reported_ = false;
};

}  // namespace ondix::app::host
