// The asynchronous runtime and the blocking pool.
//
// One io_context run by a small pool of threads is "the asynchronous runtime": every task,
// timer and socket of the program runs there. Blocking work (disk I/O, hashing, Argon2id, key
// loading, child processes) goes to a separate thread pool through `run_blocking`, which resumes
// the calling coroutine on its own executor when the job is done.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace ondix::rt {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // Zero picks a default from the machine's core count.
  explicit Runtime(unsigned async_threads = 0, unsigned blocking_threads = 0);
  // Stops both pools and joins their threads; work not yet run is dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Asks the runtime to stop; returns at once. Safe from any thread, also from inside a task.
  void stop();
  // Waits until every runtime thread has ended. Not from a runtime thread.
  void join();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Runs `job` on the blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by the job is rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.get_executor(),
      [job = std::move(job)]() mutable -> Task<R> {
        if constexpr (std::is_void_v<R>) {
          job();
          co_return;
        } else {
          co_return job();
        }
      },
      asio::use_awaitable);
}

}  // namespace ondix::rt
