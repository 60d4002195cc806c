/*
 * Turns a channel with a single slot into a wake-up flag that a coroutine can wait on until a
 * deadline.
 */
#include "core/signaling/wake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ondix::signaling {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

WakeSignal::WakeSignal(asio::any_io_executor ex) : channel_(ex, 1) {}

// With the slot full the send fails and its result is dropped, so wakes before the next wait merge
// into one.
void WakeSignal::wake() { channel_.try_send(boost::system::error_code{}); }

asio::awaitable<bool> WakeSignal::wait_until(Clock::time_point deadline) {
  // A stored permit wins even when the deadline has already passed.
  if (channel_.try_receive([](boost::system::error_code) {})) co_return true;
  if (Clock::now() >= deadline) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (channel_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}

}  // namespace ondix::signaling
