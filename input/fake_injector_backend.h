// A scriptable InjectorBackend for tests: records every batch, serves fixed rectangles and
// fails on request. Safe to inspect from another thread than the injector's.
#pragma once

#include "input/tracking_injector.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace ondix::input {

struct FakeBackendLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<InjectorEvent>> batches;
  int list_calls = 0;
  int destroyed = 0;  // backends destroyed so far
  std::map<DisplayId, OutputRect> rects;
  std::optional<InputError> send_error;  // every send fails with this when set

  // All events sent so far, in order.
  std::vector<InjectorEvent> events() {
    std::lock_guard lock(mutex);
    std::vector<InjectorEvent> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // Waits (at most `bound`) until `done` holds under the lock.
  template <class Pred>
  bool wait_for(Pred done, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, bound, [&] { return done(*this); });
  }
};

class FakeInjectorBackend final : public InjectorBackend {
 public:
  explicit FakeInjectorBackend(std::shared_ptr<FakeBackendLog> log) : log_(std::move(log)) {}
  ~FakeInjectorBackend() override {
    std::lock_guard lock(log_->mutex);
    ++log_->destroyed;
    log_->cv.notify_all();
  }
  ondix::Result<std::map<DisplayId, OutputRect>, InputError> list_output_rects() override {
    std::lock_guard lock(log_->mutex);
    ++log_->list_calls;
    return log_->rects;
  }
  InputResult send(std::span<const InjectorEvent> events) override {
    std::lock_guard lock(log_->mutex);
    log_->batches.emplace_back(events.begin(), events.end());
    log_->cv.notify_all();
    if (log_->send_error) return ondix::err(*log_->send_error);
    return {};
  }

 private:
  std::shared_ptr<FakeBackendLog> log_;
};

}  // namespace ondix::input
