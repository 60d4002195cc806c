#include "core/base/runtime.h"

#include "core/base/log.h"

#include <algorithm>
#include <future>
#include <mutex>

namespace ondix::rt {

namespace {

unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

// A pool whose job did not end in time and the io_context its jobs resume on. Kept reachable
// until the process ends, never destroyed: destroying either would wait for the job or free what
// it is about to use.
struct Abandoned {
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::thread_pool> pool;
};

void keep_until_exit(Abandoned a) {
  static std::mutex m;
  static auto* kept = new std::vector<Abandoned>();
  std::lock_guard lock(m);
  kept->push_back(std::move(a));
}

}  // namespace

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads)
    : io_(std::make_unique<asio::io_context>()),
      guard_(asio::make_work_guard(*io_)),
      blocking_(std::make_unique<asio::thread_pool>(
          blocking_threads != 0 ? blocking_threads : std::max(4u, cores()))) {
  const unsigned n = async_threads != 0 ? async_threads : std::min(4u, cores());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::stop() {
  io_->stop();
  blocking_->stop();
}

bool Runtime::join(std::chrono::milliseconds blocking_bound) {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  guard_.reset();
  // asio::thread_pool::join cannot be bounded: it runs on a thread of its own, which is left
  // behind with the pool when the bound passes.
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread joiner([pool = blocking_.get(), joined] {
    pool->join();
    joined->set_value();
  });
  if (done.wait_for(blocking_bound) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  joiner.detach();
  log::get("ondix_core::runtime")
      .warn("tarefa bloqueante não terminou em {} ms; encerrando sem ela", blocking_bound.count());
  // A fresh, stopped context and pool keep the accessors valid for the rest of this object's
  // life.
  auto idle = std::make_unique<asio::thread_pool>(1);
  idle->stop();
  idle->join();
  auto io = std::exchange(io_, std::make_unique<asio::io_context>());
  io_->stop();
  keep_until_exit(Abandoned{std::move(io), std::exchange(blocking_, std::move(idle))});
  return false;
}

}  // namespace ondix::rt
