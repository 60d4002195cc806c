/*
 * Carries frames from one sender to one receiver through a channel both ends share. The sender
 * ends it with an empty item behind the frames already queued; the receiver ends it with a flag
 * and a close. `in_flight` counts frames only, so the slot beyond the capacity stays free for that
 * empty item.
 */
#include "app/host/frame_queue.h"

#include <atomic>

namespace ondix::app::host {

namespace detail {
// One more slot than frames, so the end marker always fits.
struct FrameChannel {
  explicit FrameChannel(boost::asio::any_io_executor ex) : queue(ex, kFrameQueueCapacity + 1) {}
  rt::Queue<std::optional<OutgoingFrame>> queue;
  std::atomic<int> in_flight{0};
  std::atomic<bool> receiver_gone{false};
};
}  // namespace detail

FrameSender::FrameSender(std::shared_ptr<detail::FrameChannel> channel)
    : channel_(std::move(channel)) {}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    // The old queue gets its end marker first, or its receiver would wait on for frames that
    // cannot come.
    finish();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

FrameSender::~FrameSender() { finish(); }

void FrameSender::finish() {
  if (!channel_) return;
  channel_->queue.try_send(boost::system::error_code{}, std::optional<OutgoingFrame>());
  channel_.reset();
}

FrameSender::Sent FrameSender::try_send(OutgoingFrame frame) {
  if (!channel_ || channel_->receiver_gone.load()) return Sent::receiver_gone;
  // Only this end adds frames, so the count can only fall between the check and the send.
  if (channel_->in_flight.load() >= kFrameQueueCapacity) return Sent::full;
  // Raised before the send: the receiver may take the frame at once, and its decrement must not
  // come first.
  channel_->in_flight.fetch_add(1);
  if (!channel_->queue.try_send(boost::system::error_code{},
                                std::optional<OutgoingFrame>(std::move(frame)))) {
    channel_->in_flight.fetch_sub(1);
    return channel_->receiver_gone.load() ? Sent::receiver_gone : Sent::full;
  }
  return Sent::queued;
}

bool FrameSender::receiver_gone() const { return !channel_ || channel_->receiver_gone.load(); }

FrameReceiver::FrameReceiver(std::shared_ptr<detail::FrameChannel> channel)
    : channel_(std::move(channel)) {}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
    ended_ = other.ended_;
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { release(); }

void FrameReceiver::release() {
  if (!channel_) return;
  // Set before the close, so a send that fails on the closed queue finds the flag.
  channel_->receiver_gone.store(true);
  channel_->queue.close();
  channel_.reset();
}

rt::Task<std::optional<OutgoingFrame>> FrameReceiver::receive() {
  if (ended_ || !channel_) co_return std::nullopt;
  // A copy of its own keeps the channel alive while the coroutine waits, even if the receiver
  // releases its pointer.
  auto channel = channel_;
  auto item = co_await rt::receive(channel->queue);
  if (!item || !*item) {
    ended_ = true;
    co_return std::nullopt;
  }
  channel->in_flight.fetch_sub(1);
  co_return std::move(*item);
}

std::pair<FrameSender, FrameReceiver> make_frame_queue(boost::asio::any_io_executor ex) {
  auto channel = std::make_shared<detail::FrameChannel>(ex);
  return {FrameSender(channel), FrameReceiver(channel)};
}

}  // namespace ondix::app::host
