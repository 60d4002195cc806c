// The loop of one controlled session, from the sent offer to the end: applies the controller's
// answer and candidates, follows the connection, gates every control message behind
// authentication, applies them afterwards, injects pointer moves, turns key-frame requests into
// the video's flag, sends cursor messages, runs the 3-second tick (media path, frame-rate
// adaptation, deadlines, a dead video's restart) and tears everything down in a fixed order.
#pragma once

#include "app/host/host_context.h"

namespace ondix::app::host {

// Time bounds of a session: connected within `connect_bound` of the loop's start, authenticated
// within `auth_bound` of the connection (no bound while the local user is being asked).
struct HostLoopBounds {
  std::chrono::nanoseconds tick = std::chrono::seconds(3);
  std::chrono::nanoseconds connect_bound = std::chrono::seconds(60);
  std::chrono::nanoseconds auth_bound = std::chrono::seconds(60);
};

// The controller's signals for a running host session, as the session core sends them. Bounded:
// the controller fills it through the service (candidates), so a flood is cut: a candidate that
// finds it full is dropped (the sink's `send` says false, the first drop is logged). The answer
// and the stop are never lost: the answer waits for room, the stop is also a flag.
class HostSignalQueue;
inline constexpr std::size_t kHostSignalQueueCapacity = 512;
std::shared_ptr<HostSignalQueue> make_host_signal_queue(boost::asio::any_io_executor ex);
std::shared_ptr<sessao::HostSignalSink> signal_sink(std::shared_ptr<HostSignalQueue> queue);
// Refuses every later signal (for a session that ends before its loop runs).
void close_host_signal_queue(HostSignalQueue& queue);
// The next controller signal in the queue, passing over the loop's other items; nullopt once it
// is closed and empty. The loop reads the queue itself: this is for tools and tests.
rt::Task<std::optional<sessao::HostSignal>> next_host_signal(HostSignalQueue& queue);

// Runs the session to its end, reports the end, and tears it down. Returns when done.
rt::Task<void> run_host_session(HostContext& ctx,
                                std::shared_ptr<ondix::host::HostEventQueue> events,
                                std::shared_ptr<HostSignalQueue> signals,
                                HostLoopBounds bounds = {});

}  // namespace ondix::app::host
