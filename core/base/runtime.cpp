#include "core/base/runtime.h"

#include <algorithm>

namespace ondix::rt {

namespace {
unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)),
      blocking_(blocking_threads != 0 ? blocking_threads : std::max(4u, cores())) {
  const unsigned n = async_threads != 0 ? async_threads : std::min(4u, cores());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::stop() {
  io_.stop();
  blocking_.stop();
}

void Runtime::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.join();
  guard_.reset();
}

}  // namespace ondix::rt
