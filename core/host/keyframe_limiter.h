// What the host does with the controller's key-frame requests (PLI, FIR) and with
// retransmission requests once a key frame has left.
//
// A receiver that lost part of a frame asks for a key frame, and asks again while the picture
// stays broken. Answering each request with a new key frame on a congested path sends a stream of
// the largest frames there are, each one lost in part and asked for again: the picture never
// recovers. So at most one asked-for key frame is in flight at a time: a request within
// `min_interval` of the last key frame that left (or was asked of the encoder) waits until that
// interval is over, and every request that arrives meanwhile joins it. A key frame that leaves
// after a request (a refresh, a dropped frame's recovery) answers it.
//
// Pure: time comes in as arguments. The glue holds a lock around every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace ondix::host {

// Round trip plus a few frames on the paths a session meets, with room for the key frame itself
// to arrive: a second request sooner than this is about the same loss.
inline constexpr std::chrono::milliseconds kKeyframeMinInterval{500};

class KeyframeLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    // Ask the encoder for a key frame now.
    bool now = false;
    // Call `due` at this time (a request was deferred and no timer for it runs yet).
    std::optional<Clock::time_point> wake_at;
    bool operator==(const Decision&) const = default;
  };

  explicit KeyframeLimiter(std::chrono::nanoseconds min_interval = kKeyframeMinInterval)
      : min_interval_(min_interval) {}

  // The controller asked for a key frame at `now`.
  Decision request(Clock::time_point now);
  // The wake-up time of a deferred request came: grants it, or asks for a later wake-up when a
  // key frame left meanwhile, or nothing when one already answered it.
  Decision due(Clock::time_point now);
  // A key frame began to leave at `at`, asked for or not.
  void key_frame_sent(Clock::time_point at);

  bool pending() const { return pending_since_.has_value(); }

 private:
  std::chrono::nanoseconds min_interval_;
  std::optional<Clock::time_point> last_key_;
  std::optional<Clock::time_point> pending_since_;
  bool timer_set_ = false;
};

// Whether an H.264 RTP payload (packetization mode 1) begins a key frame: an IDR slice, or the
// parameter sets the payloader puts before one, alone, aggregated (STAP-A) or as the first
// fragment (FU-A).
bool starts_key_frame(std::span<const std::uint8_t> payload);

// RTP sequence number order across the wrap: `a` comes before `b`.
constexpr bool seq_before(std::uint16_t a, std::uint16_t b) {
  return a != b && static_cast<std::uint16_t>(b - a) < 0x8000;
}

}  // namespace ondix::host
