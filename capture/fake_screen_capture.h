// A scripted ScreenCapture for tests of its users (video thread, input thread): serves a fixed
// display list and queued frame results; records the calls it receives.
#pragma once

#include "capture/screen_capture.h"

#include <deque>
#include <vector>

namespace ondix::capture {

class FakeScreenCapture final : public ScreenCapture {
 public:
  using FrameResult = ondix::Result<std::optional<CapturedFrame>, CaptureError>;

  std::vector<Display> displays;
  std::optional<CaptureError> list_error;
  std::optional<CaptureError> start_error;
  // Results of the next `next_frame` calls, in order; empty: none (nothing new).
  std::deque<FrameResult> frames;
  std::optional<CursorState> cursor;

  // What was called.
  std::optional<DisplayId> started;
  int starts = 0, stops = 0;
  std::vector<bool> compose_calls;
  std::vector<std::chrono::nanoseconds> timeouts;

  ondix::Result<std::vector<Display>, CaptureError> list_displays() override {
    if (list_error) return ondix::err(*list_error);
    return displays;
  }
  ondix::Result<void, CaptureError> start_duplication(DisplayId display) override {
    ++starts;
    started.reset();
    if (start_error) return ondix::err(*start_error);
    started = display;
    return {};
  }
  FrameResult next_frame(std::chrono::nanoseconds timeout) override {
    timeouts.push_back(timeout);
    if (!started) return ondix::err(CaptureError::not_started());
    if (frames.empty()) return std::optional<CapturedFrame>{};
    FrameResult r = std::move(frames.front());
    frames.pop_front();
    return r;
  }
  void stop_duplication() override {
    ++stops;
    started.reset();
  }
  void set_compose_cursor(bool on) override { compose_calls.push_back(on); }
  std::optional<CursorState> cursor_state() override {
    if (!started) return std::nullopt;
    return cursor;
  }
};

}  // namespace ondix::capture
