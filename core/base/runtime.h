// The asynchronous runtime and the blocking pool.
//
// One io_context run by a small pool of threads is "the asynchronous runtime": every task,
// timer and socket of the program runs there. Blocking work (disk I/O, hashing, Argon2id, key
// loading, child processes) goes to a separate thread pool through `run_blocking`, which resumes
// the calling coroutine on its own executor when the job is done.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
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
  // How long `join` waits for a blocking job that is still running.
  static constexpr std::chrono::milliseconds kBlockingJoinBound{3000};

  // Zero picks a default from the machine's core count.
  explicit Runtime(unsigned async_threads = 0, unsigned blocking_threads = 0);
  // Stops both pools and joins their threads (as `join`); work not yet run is dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }
  asio::thread_pool& blocking_pool() { return *blocking_; }

  // Asks the runtime to stop; returns at once. Safe from any thread, also from inside a task.
  void stop();
  // Waits until every runtime thread has ended, and for the blocking pool's threads at most
  // `blocking_bound`: a job that blocks longer (a credential store waiting for a prompt no one
  // sees, a child process) must not hold the program's exit. Such a pool is abandoned with the
  // io_context its jobs report to, both left alive until the process ends, so the job may still
  // finish safely; false tells the caller that this happened. Not from a runtime thread; call
  // after `stop`.
  bool join(std::chrono::milliseconds blocking_bound = kBlockingJoinBound);

 private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
};

namespace detail {
// Posts `job` to the pool; the handler runs on its own associated executor with the job's
// outcome.
template <class R, class F, class Handler>
void post_blocking(asio::thread_pool& pool, F job, Handler handler) {
  asio::post(pool, [job = std::move(job), handler = std::move(handler)]() mutable {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        value.emplace(true);
      } else {
        value.emplace(job());
      }
    } catch (...) {
      error = std::current_exception();
    }
    auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
  });
}
}  // namespace detail

// Runs `job` on the blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by the job is rethrown in the caller.
//
// g++ 12 destroys a lambda temporary that owns resources twice when it appears inside a co_await
// expression (a double free). So a job whose destruction does anything must be named first and
// passed as an lvalue, which `run_blocking` then moves from:
//
//   auto job = [keys = std::move(keys)] { return derive(keys); };
//   auto out = co_await rt::run_blocking(pool, job);  // `job` is consumed
//
// A job that captures only references or pointers may be written in place.
template <class Job, class F = std::decay_t<Job>>
Task<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, Job&& job) {
  static_assert(std::is_lvalue_reference_v<Job> || std::is_trivially_destructible_v<F>,
                "name the job and pass it as an lvalue (see the comment above)");
  using R = std::invoke_result_t<F&>;
  using Slot = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  F owned(std::move(job));
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
          [&pool](auto handler, F job) {
            detail::post_blocking<R>(pool, std::move(job), std::move(handler));
          },
          asio::use_awaitable, std::move(owned));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace ondix::rt
