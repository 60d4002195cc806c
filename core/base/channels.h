// Queues and signals between tasks and threads.
//
// - `Queue<T>`: a bounded multi-producer queue (Asio's concurrent channel). Where a queue drops on
//   overflow, the newest item is dropped and a warning is logged: use `push_or_warn`. Note that
//   `close()` discards what is still buffered: to end a consumer after it drained the queue,
//   send an end marker instead.
// - `OneShot<T>`: one reply from one sender to one receiver; a sender dropped without sending
//   reads as "no reply" at the receiver.
// - `Notify`: wakes one waiter; a notification with nobody waiting is stored as one permit
//   (more notifications before the wait still store just one).
// - `Broadcast<T>`: every value to every current subscriber; a subscriber whose buffer is full
//   misses that value and learns how many it missed.
// - `Watch<T>`: the latest value of something; receivers wait for a change and read the newest.
//
// All of these are safe to use from any thread; waits are coroutines on the caller's executor.
#pragma once

#include <spdlog/logger.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ondix::rt {

namespace asio = boost::asio;
using boost::system::error_code;

template <class T>
class Queue : public asio::experimental::concurrent_channel<void(error_code, T)> {
 public:
  using asio::experimental::concurrent_channel<void(error_code, T)>::concurrent_channel;
};

// Sends without waiting; when the queue is full (or closed) the value is dropped and
// `warning` is logged. Returns whether the value was queued.
template <class T, class V>
bool push_or_warn(Queue<T>& queue, V&& value, spdlog::logger& log, std::string_view warning) {
  if (queue.try_send(error_code{}, T(std::forward<V>(value)))) return true;
  log.warn("{}", warning);
  return false;
}

// Receives the next value; nullopt once the queue is closed or the wait is cancelled.
template <class T>
asio::awaitable<std::optional<T>> receive(Queue<T>& queue) {
  auto [ec, value] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<T>(std::move(value));
}

// ---------------------------------------------------------------------------------------------

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      abandon();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneShotSender() { abandon(); }

  // Delivers the reply. False when the receiver is gone or a reply was already sent.
  bool send(T value) {
    if (!channel_) return false;
    auto ch = std::move(channel_);
    return ch->try_send(error_code{}, std::move(value));
  }
  bool valid() const { return channel_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot(asio::any_io_executor);
  explicit OneShotSender(std::shared_ptr<Queue<T>> ch) : channel_(std::move(ch)) {}
  void abandon() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<Queue<T>> channel_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (channel_) channel_->close();
  }

  // The reply, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> receive() {
    auto ch = channel_;
    co_return co_await rt::receive(*ch);
  }
  // Without waiting: the reply if it has arrived.
  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_->try_receive([&](error_code ec, T value) {
      if (!ec) out.emplace(std::move(value));
    });
    return out;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot(asio::any_io_executor);
  explicit OneShotReceiver(std::shared_ptr<Queue<T>> ch) : channel_(std::move(ch)) {}
  std::shared_ptr<Queue<T>> channel_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(asio::any_io_executor ex) {
  auto ch = std::make_shared<Queue<T>>(ex, 1);
  return {OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

// ---------------------------------------------------------------------------------------------

class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : channel_(ex, 1) {}
  // Wakes the waiter, or stores one permit for the next wait.
  void notify_one() { channel_.try_send(error_code{}); }
  // Returns when notified (at once when a permit is stored, consuming it). Returns early when
  // `close` was called. Do not cancel a pending wait (for example by racing it against a timer
  // with `||`): a notification that arrives as the wait is cancelled is lost with it. Route
  // notifications and timers through one queue instead.
  asio::awaitable<void> notified() {
    co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  void close() { channel_.close(); }

 private:
  asio::experimental::concurrent_channel<void(error_code)> channel_;
};

// ---------------------------------------------------------------------------------------------

template <class T>
class Broadcast {
 public:
  struct Received {
    std::optional<T> value;    // nullopt: the broadcast was closed and everything sent was read
    std::uint64_t missed = 0;  // values this subscriber lost to a full buffer before this one
  };

  class Receiver {
   public:
    Receiver() = default;
    asio::awaitable<Received> recv() {
      auto sub = sub_;
      Received r;
      // Values sent before `close` are still delivered; the end marker may have found the buffer
      // full, so the closed flag is checked once the buffer is empty.
      std::optional<std::optional<T>> item;
      sub->queue.try_receive([&](error_code ec, std::optional<T> v) {
        if (!ec) item.emplace(std::move(v));
      });
      if (!item && !sub->closed.load()) item = co_await rt::receive(sub->queue);
      if (item && *item) r.value = std::move(**item);
      r.missed = sub->missed.exchange(0);
      co_return r;
    }

   private:
    friend class Broadcast;
    struct Sub {
      Sub(asio::any_io_executor ex, std::size_t cap) : queue(ex, cap) {}
      Queue<std::optional<T>> queue;
      std::atomic<std::uint64_t> missed{0};
      std::atomic<bool> closed{false};
    };
    std::shared_ptr<Sub> sub_;
  };

  Broadcast(asio::any_io_executor ex, std::size_t capacity) : ex_(ex), capacity_(capacity) {}

  Receiver subscribe() {
    Receiver r;
    r.sub_ = std::make_shared<typename Receiver::Sub>(ex_, capacity_);
    std::lock_guard lock(mutex_);
    if (closed_)
      r.sub_->closed = true;
    else
      subs_.push_back(r.sub_);
    return r;
  }

  // Hands a copy to every live subscriber; returns how many received it.
  std::size_t send(const T& value) {
    std::lock_guard lock(mutex_);
    std::size_t delivered = 0;
    for (auto it = subs_.begin(); it != subs_.end();) {
      auto sub = it->lock();
      if (!sub) {
        it = subs_.erase(it);
        continue;
      }
      if (sub->queue.try_send(error_code{}, std::optional<T>(value)))
        ++delivered;
      else
        sub->missed.fetch_add(1);
      ++it;
    }
    return delivered;
  }

  // Subscribers read what is already queued, then learn that the broadcast ended.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& w : subs_)
      if (auto sub = w.lock()) {
        sub->closed = true;
        sub->queue.try_send(error_code{}, std::optional<T>());
      }
    subs_.clear();
  }

 private:
  asio::any_io_executor ex_;
  std::size_t capacity_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<typename Receiver::Sub>> subs_;
};

// ---------------------------------------------------------------------------------------------

template <class T>
class Watch {
  struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Notify>> waiters;
  };

 public:
  class Receiver {
   public:
    // The current value; marks it as seen.
    T borrow_and_mark() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    // Waits until the value changes after the last one seen, then returns it (marked as seen).
    // nullopt once the watch is closed.
    asio::awaitable<std::optional<T>> changed() {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->version != seen_) {
            seen_ = state_->version;
            co_return std::optional<T>(state_->value);
          }
          if (state_->closed) co_return std::nullopt;
        }
        co_await notify_->notified();
      }
    }

   private:
    friend class Watch;
    std::shared_ptr<State> state_;
    std::shared_ptr<Notify> notify_;
    std::uint64_t seen_ = 0;
  };

  Watch(asio::any_io_executor ex, T initial) : ex_(ex), state_(std::make_shared<State>()) {
    state_->value = std::move(initial);
  }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      collect(wake);
    }
    for (auto& n : wake) n->notify_one();
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  Receiver subscribe() {
    Receiver r;
    r.state_ = state_;
    r.notify_ = std::make_shared<Notify>(ex_);
    std::lock_guard lock(state_->mutex);
    r.seen_ = state_->version;
    state_->waiters.push_back(r.notify_);
    return r;
  }

  void close() {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      collect(wake);
    }
    for (auto& n : wake) n->notify_one();
  }

 private:
  void collect(std::vector<std::shared_ptr<Notify>>& out) {
    for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
      if (auto n = it->lock()) {
        out.push_back(std::move(n));
        ++it;
      } else {
        it = state_->waiters.erase(it);
      }
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace ondix::rt
