// What the server task waits for, on one queue: the user's "try again", the end of its back-off
// wait, and the events of the signaling client it runs. One queue means no wait is ever
// cancelled (a cancelled wait on the retry signal could swallow the user's next "try again").
//
// The events are bounded (a client's burst waits for room); a retry or a timer is a flag beside
// the queue, plus a wake-up entry when there is room. A full queue therefore never loses one:
// its entries are taken by the task, which looks at the flags before every entry. A retry comes
// before any queued event (it ends the client those events belong to).
//
// `retry`, `timer_fired` and `push_event` are safe from any thread; `next` has one caller, the
// server task.
#pragma once

#include "core/base/channels.h"
#include "core/base/runtime.h"
#include "core/signaling/client.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace ondix::app::sessao {

struct ServerInput {
  enum class Kind { Retry, Timer, Event, EventsEnded, Wake };
  Kind kind = Kind::Retry;
  std::uint64_t generation = 0;  // Timer: the wait; Event, EventsEnded: the client
  std::optional<signaling::SignalingEvent> event;
};

class ServerInputs {
 public:
  // The client's events wait for room beyond this many queued entries.
  static constexpr std::size_t kCapacity = 64;

  explicit ServerInputs(boost::asio::any_io_executor executor, std::size_t capacity = kCapacity);

  // At most one stored retry: several before the task looks count as one.
  void retry();
  // The back-off wait `wait` has ended; only the task's current wait is reported.
  void timer_fired(std::uint64_t wait);
  // An event (or the end of the events) of client `generation`; waits while the queue is full.
  // False when the queue was closed.
  rt::Task<bool> push_event(ServerInput input);
  // The next retry, or the next timer or event whose generation is `generation` (others are
  // dropped). A closed queue reads as a retry.
  rt::Task<ServerInput> next(std::uint64_t generation);

  void close() { queue_.close(); }

 private:
  void wake();

  rt::Queue<ServerInput> queue_;
  std::atomic<bool> retry_{false};
  std::atomic<std::uint64_t> fired_{0};  // the last wait whose timer ended; 0: none
};

}  // namespace ondix::app::sessao
