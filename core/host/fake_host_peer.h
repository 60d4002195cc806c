// A `HostSession` without any network, for tests of the session logic: it records what the
// session logic sends and writes, and the test drives it by posting events and flipping its
// channels and fingerprint check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "core/host/host_session.h"

namespace ondix::host {

class FakeHostPeer final : public HostSession {
 public:
  // Builds the fake with its own event queue (capacity kHostEventCapacity) on `ex`.
  static std::shared_ptr<FakeHostPeer> create(boost::asio::any_io_executor ex);

  explicit FakeHostPeer(std::shared_ptr<HostEventQueue> events);
  std::shared_ptr<HostEventQueue> events() const { return events_; }

  // --- What the test controls ---
  // Queues an event as the peer connection would (without waiting; false when full or closed).
  bool post(HostEvent e);
  // Marks the channel open (or closed) and posts `ChannelOpen` (or `ChannelClosed`).
  void set_channel_open(DataChannelKind kind, bool open);
  void set_fingerprint_check(FingerprintCheck c);
  // Makes the next calls of an operation fail with `e`; nullopt restores success.
  void fail_offer(std::optional<HostSessionError> e);
  void fail_answer(std::optional<HostSessionError> e);
  void fail_video(std::optional<HostSessionError> e);
  // The offer `create_offer` returns (default: a minimal SDP with a SHA-256 fingerprint).
  void set_offer_sdp(std::string sdp);
  void set_statistics(std::optional<HostStats> stats);
  // What `data_channel_buffered_amount` answers (default 0).
  void set_buffered_amount(std::uint64_t amount);

  // --- What the test reads ---
  struct Recorded {
    std::vector<protocol::ControlMessage> control_sent;
    std::vector<std::pair<DataChannelKind, std::vector<std::uint8_t>>> binary_sent;
    std::vector<std::uint64_t> video_ticks;  // rtp_ticks of every frame written
    std::vector<std::size_t> video_sizes;
    std::vector<signaling::IceCandidate> remote_candidates;  // as applied (after the answer)
    std::optional<std::string> answer;
    int offers = 0;
    int close_calls = 0;
  };
  Recorded recorded() const;
  // Waits, at most `bound`, until `done` holds for the record; it is looked at again whenever a
  // channel message or the answer is recorded or the fake is closed. True when it held.
  bool wait_recorded(const std::function<bool(const Recorded&)>& done,
                     std::chrono::milliseconds bound) const;

  // --- HostSession ---
  Task<HostResult<std::string>> create_offer() override;
  Task<HostResult<>> set_answer(std::string sdp) override;
  Task<HostResult<>> add_remote_candidate(signaling::IceCandidate candidate) override;
  Task<HostResult<>> send_control_message(const protocol::ControlMessage& m) override;
  Task<HostResult<>> send_binary(DataChannelKind kind, std::vector<std::uint8_t> bytes) override;
  Task<HostResult<std::uint64_t>> data_channel_buffered_amount() override;
  bool channel_open(DataChannelKind kind) const override;
  std::optional<VideoBinding> video_binding() const override;
  ClockStep advance_video_clock(std::chrono::steady_clock::time_point captured_at) override;
  HostResult<> write_video_frame(std::span<const std::uint8_t> access_unit,
                                 std::uint64_t rtp_ticks) override;
  std::optional<std::string> local_fingerprint_text() const override;
  std::optional<std::string> remote_fingerprint_text() const override;
  std::optional<std::array<std::uint8_t, 32>> remote_certificate_sha256() const override;
  FingerprintCheck check_remote_fingerprint() const override;
  Task<std::optional<HostStats>> statistics() override;
  bool closed() const override;
  Task<HostResult<>> close() override;

 private:
  HostResult<> check_open() const;

  std::shared_ptr<HostEventQueue> events_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_cv_;
  std::uint64_t buffered_ = 0;
  Recorded rec_;
  bool open_[3] = {false, false, false};
  bool closed_ = false;
  FingerprintCheck fingerprint_ = FingerprintCheck::Match;
  std::optional<HostSessionError> fail_offer_, fail_answer_, fail_video_;
  std::string offer_sdp_;
  std::optional<HostStats> stats_;
  std::optional<std::string> local_fp_, remote_fp_;
  std::optional<VideoBinding> binding_;
  std::optional<std::vector<signaling::IceCandidate>> pending_ =
      std::vector<signaling::IceCandidate>{};
  std::optional<std::chrono::steady_clock::time_point> clock_origin_;
  std::uint64_t ticks_sent_ = 0;
};

}  // namespace ondix::host
