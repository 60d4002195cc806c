#include "app/sessao/server_inputs.h"

#include <boost/asio/as_tuple.hpp>

namespace ondix::app::sessao {
namespace asio = boost::asio;

ServerInputs::ServerInputs(asio::any_io_executor executor, std::size_t capacity)
    : queue_(executor, capacity) {}

void ServerInputs::wake() {
  // When the queue is full the wake-up is not needed: the task has entries to take and looks at
  // the flags before each.
  ServerInput in;
  in.kind = ServerInput::Kind::Wake;
  queue_.try_send(boost::system::error_code{}, std::move(in));
}

void ServerInputs::retry() {
  // The flag is set before the wake-up, so a task that misses the flag finds the wake-up.
  retry_.store(true);
  wake();
}

void ServerInputs::timer_fired(std::uint64_t wait) {
  fired_.store(wait);
  wake();
}

rt::Task<bool> ServerInputs::push_event(ServerInput input) {
  auto [ec] = co_await queue_.async_send(boost::system::error_code{}, std::move(input),
                                         asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

rt::Task<ServerInput> ServerInputs::next(std::uint64_t generation) {
  for (;;) {
    if (retry_.exchange(false)) co_return ServerInput{};
    std::uint64_t fired = generation;
    if (generation != 0 && fired_.compare_exchange_strong(fired, 0)) {
      ServerInput in;
      in.kind = ServerInput::Kind::Timer;
      in.generation = generation;
      co_return in;
    }
    auto in = co_await rt::receive(queue_);
    if (!in) co_return ServerInput{};
    if (in->kind == ServerInput::Kind::Wake) continue;
    if (in->generation == generation) co_return std::move(*in);
  }
}

}  // namespace ondix::app::sessao
