// A wake-up hint for one waiting task: `wake` from any thread stores at most one permit; the
// waiter re-checks everything it watches after each wake, so a permit that is consumed twice
// or merged with another loses nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>

namespace ondix::signaling {

class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WakeSignal(boost::asio::any_io_executor ex);
  void wake();
  // True when woken, false when `deadline` passed first.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace ondix::signaling
