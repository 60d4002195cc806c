// Shared by the host peer tests: a runtime, a host session on loopback connected to a
// `ReceivingPeer`, and a log of the session's events with bounded waits.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "core/base/runtime.h"
#include "core/host/host_peer.h"
#include "tests/host_peer/receiving_peer.h"

namespace ondix::host::testing {

// Runs a task on `ex` and waits for its result (bounded: a hung task fails the test). The bound
// is above the session's own bounds on webrtcbin (an offer waits on two operations), so a slow
// operation fails with the session's own error, not here.
template <class T>
T sync(boost::asio::any_io_executor ex, Task<T> task) {
  auto f = boost::asio::co_spawn(
      ex,
      [t = std::move(task)]() mutable -> Task<std::optional<T>> {
        co_return co_await std::move(t);
      },
      boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(90)) != std::future_status::ready)
    throw std::runtime_error("tarefa não terminou em 90 s");
  return std::move(*f.get());
}

// Reads every event of a session's queue into a list the test can wait on.
class EventLog {
 public:
  EventLog(boost::asio::any_io_executor ex, std::shared_ptr<HostEventQueue> q,
           std::function<void(const HostEvent&)> tap = {})
      : state_(std::make_shared<State>()) {
    state_->tap = std::move(tap);
    boost::asio::co_spawn(ex, run(state_, std::move(q)), boost::asio::detached);
  }
  // Waits until `pred` holds for the list of events so far; false after `limit`.
  bool wait(std::function<bool(const std::vector<HostEvent>&)> pred,
            std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return pred(state_->events); });
  }
  template <class E>
  std::size_t count() {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (auto& e : state_->events) n += std::holds_alternative<E>(e);
    return n;
  }
  template <class E>
  bool wait_for(std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait(
        [&](const std::vector<HostEvent>& v) {
          std::size_t k = 0;
          for (auto& e : v) k += std::holds_alternative<E>(e);
          return k >= n;
        },
        limit);
  }
  std::vector<HostEvent> events() {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<HostEvent> events;
    std::function<void(const HostEvent&)> tap;
  };
  static Task<void> run(std::shared_ptr<State> s, std::shared_ptr<HostEventQueue> q) {
    for (;;) {
      auto e = co_await rt::receive(*q);
      if (!e) co_return;
      if (s->tap) s->tap(*e);
      {
        std::lock_guard lock(s->mutex);
        s->events.push_back(std::move(*e));
      }
      s->cv.notify_all();
    }
  }
  std::shared_ptr<State> state_;
};

}  // namespace ondix::host::testing
