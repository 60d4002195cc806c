// The frame queue between the video thread and the task that sends its frames: first in, first
// out, at most two frames. The thread never waits on it: a frame that finds the queue full is
// discarded (the newest, not the old ones) and counted by the caller.
//
// The thread holds the only sending end; dropping it ends the queue for the receiver once the
// frames already queued are taken. Dropping the receiving end tells the thread at its next
// hand-off that nobody takes frames any more.
#pragma once

#include "app/host/video_control.h"
#include "core/base/channels.h"
#include "core/base/runtime.h"

#include <memory>
#include <optional>
#include <utility>

namespace ondix::app::host {

namespace detail {
struct FrameChannel;
}

inline constexpr int kFrameQueueCapacity = 2;

class FrameSender {
 public:
  enum class Sent { queued, full, receiver_gone };

  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<detail::FrameChannel> channel);
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& other) noexcept;
  ~FrameSender();

  // Never waits.
  Sent try_send(OutgoingFrame frame);
  bool receiver_gone() const;

 private:
  void finish();
  std::shared_ptr<detail::FrameChannel> channel_;
};

class FrameReceiver {
 public:
  FrameReceiver() = default;
  explicit FrameReceiver(std::shared_ptr<detail::FrameChannel> channel);
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& other) noexcept;
  ~FrameReceiver();

  // The next frame, waiting while the queue is empty; nullopt once the sender is gone and every
  // queued frame was taken (and on every later call).
  rt::Task<std::optional<OutgoingFrame>> receive();
  bool valid() const { return channel_ != nullptr; }

 private:
  void release();
  std::shared_ptr<detail::FrameChannel> channel_;
  bool ended_ = false;
};

std::pair<FrameSender, FrameReceiver> make_frame_queue(boost::asio::any_io_executor ex);

}  // namespace ondix::app::host
