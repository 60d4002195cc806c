// A counting semaphore whose waiters are coroutines: `acquire` suspends the caller until a
// permit is free and resumes it on its own executor. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>

#include "core/base/runtime.h"

namespace ondix::arquivos {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(unsigned permits) : free_(permits) {}

  rt::Task<void> acquire() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (free_ > 0) {
            --free_;
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([shared] {
            auto ex = boost::asio::get_associated_executor(*shared);
            boost::asio::post(ex, std::move(*shared));
          });
        },
        boost::asio::use_awaitable);
  }
  // Takes a permit only when one is free at once (it never queues).
  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // the permit passes straight to the waiter
  }

 private:
  std::mutex mutex_;
  unsigned free_;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace ondix::arquivos
