// Keeps what the encoder puts out within the video's target rate over time, by holding back the
// encoding of pictures while the frames already sent are over budget.
//
// The encoder's own rate control works within a frame: a picture that hardly compresses (noise,
// a full-screen video, a page of fine text scrolling) comes out far above the target's share
// even at its coarsest setting. Sent one after another, such frames put out several times the
// path's rate, the packets queue at the bottleneck and are lost there, and no frame arrives
// whole. Spacing them out instead (a lower frame rate for that content) lets each one through.
// Frames within their share never wait.
//
// Pure: the video thread asks before each encoding and reports what it encoded. One thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ondix::app::host {

class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `allowance`: how far ahead of the target the frames sent may run before the next picture
  // waits; a burst of change within it goes at the full frame rate. Once pictures wait, they go
  // again only when the frames sent are back within `kResume` of the allowance, and then one
  // after another until the allowance is spent again. A picture that waited shows several
  // changes at once and is large (a page scrolled by five lines is coded almost anew, where one
  // line is a cheap shift): let through the moment the budget allowed it, it would spend the
  // allowance alone and every later picture would wait as long again, holding a scrolling page
  // at a few frames a second on a path that carries thirty of its one-line steps.
  explicit FrameBudget(std::chrono::milliseconds allowance = std::chrono::milliseconds(1000))
      : allowance_(allowance) {}

  static constexpr double kResume = 0.6;

  // Whether a picture may be encoded at `now`, the target being `kbps`.
  bool may_encode(Clock::time_point now, std::uint32_t kbps);
  // A frame of `bytes` was encoded at `now`, under the target last given to `may_encode`.
  void spent(Clock::time_point now, std::size_t bytes);

 private:
  void pay(Clock::time_point now);

  std::chrono::milliseconds allowance_;
  // What the frames sent still owe, two ways: in bits, paid at the target of the moment, and in
  // the time they take at the targets they were made under, paid as time passes. A picture waits
  // only while both are over the allowance: a target that rises pays the bits off sooner, and one
  // that falls after a large frame has left (the estimate's answer to that very frame) does not
  // stretch its wait to what it would take at the new rate.
  double debt_bits_ = 0;
  double debt_s_ = 0;
  bool holding_ = false;  // pictures wait until the frames sent are back within kResume
  std::uint32_t kbps_ = 0;
  Clock::time_point paid_at_{};
};

}  // namespace ondix::app::host
