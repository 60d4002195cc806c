/*
 * Plays a host session in memory: operations check the state that the test has set, then record
 * their arguments or return an error. One mutex guards the record, the channel flags and the
 * injected failures, and events are posted after it is released. The offer sets the local
 * fingerprint; the answer sets the remote one, makes video writable and releases the candidates
 * held until then. Closing is final, and operations that go through check_open() fail from then
 * on.
 */
#include "core/host/fake_host_peer.h"

#include "core/pake/sdp_fingerprint.h"

namespace ondix::host {

namespace {
// The fingerprint line matters: create_offer derives the local fingerprint from this text. It
// holds 32 bytes, the length of a SHA-256 digest.
constexpr const char* kFakeOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    "AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:"
    "AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA\r\n";

// The result indexes open_, which has three places, so the enum's values must stay within 0 to 2.
std::size_t index(DataChannelKind k) { return static_cast<std::size_t>(k); }
}  // namespace

std::shared_ptr<FakeHostPeer> FakeHostPeer::create(boost::asio::any_io_executor ex) {
  return std::make_shared<FakeHostPeer>(std::make_shared<HostEventQueue>(ex, kHostEventCapacity));
}

FakeHostPeer::FakeHostPeer(std::shared_ptr<HostEventQueue> events)
    : events_(std::move(events)), offer_sdp_(kFakeOffer) {}

bool FakeHostPeer::post(HostEvent e) { return events_->try_send(rt::error_code{}, std::move(e)); }

// The flag changes before the event is posted, so whoever receives the event already sees the new
// state in channel_open(). After close() the flag can still be set, but channel_open() keeps
// answering false.
void FakeHostPeer::set_channel_open(DataChannelKind kind, bool open) {
  {
    std::lock_guard lock(mutex_);
    open_[index(kind)] = open;
  }
  if (open)
    post(ev::ChannelOpen{kind});
  else
    post(ev::ChannelClosed{kind});
}

void FakeHostPeer::set_fingerprint_check(FingerprintCheck c) {
  std::lock_guard lock(mutex_);
  fingerprint_ = c;
}
void FakeHostPeer::fail_offer(std::optional<HostSessionError> e) {
  std::lock_guard lock(mutex_);
  fail_offer_ = std::move(e);
}
void FakeHostPeer::fail_answer(std::optional<HostSessionError> e) {
  std::lock_guard lock(mutex_);
  fail_answer_ = std::move(e);
}
void FakeHostPeer::fail_video(std::optional<HostSessionError> e) {
  std::lock_guard lock(mutex_);
  fail_video_ = std::move(e);
}
void FakeHostPeer::set_offer_sdp(std::string sdp) {
  std::lock_guard lock(mutex_);
  offer_sdp_ = std::move(sdp);
}

FakeHostPeer::Recorded FakeHostPeer::recorded() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the test can examine it while other threads go on recording.
  return rec_;
}

bool FakeHostPeer::wait_recorded(const std::function<bool(const Recorded&)>& done,
                                 std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held: it may read only the record passed to it, since calling
  // back into this object would lock the same mutex twice. It is also evaluated a last time when
  // the bound runs out.
  return recorded_cv_.wait_for(lock, bound, [&] { return done(rec_); });
}

void FakeHostPeer::set_buffered_amount(std::uint64_t amount) {
  std::lock_guard lock(mutex_);
  buffered_ = amount;
}

// Takes no lock itself: the caller must already hold mutex_.
HostResult<> FakeHostPeer::check_open() const {
  if (closed_) return err(HostSessionError{HostSessionError::Kind::SessionClosed, {}});
  return {};
}

Task<HostResult<std::string>> FakeHostPeer::create_offer() {
  // The lock may span the whole coroutine because nothing here awaits: it cannot suspend with the
  // mutex held and resume on another thread. The other coroutines of this class keep to the same
  // rule.
  std::lock_guard lock(mutex_);
  if (auto r = check_open(); !r) co_return err(r.error());
  // An injected failure returns before anything is recorded, so offers counts successful calls
  // only.
  if (fail_offer_) co_return err(*fail_offer_);
  ++rec_.offers;
  local_fp_ = pake::sdp_fingerprint_text(offer_sdp_);
  co_return offer_sdp_;
}

Task<HostResult<>> FakeHostPeer::set_answer(std::string sdp) {
  std::lock_guard lock(mutex_);
  if (auto r = check_open(); !r) co_return r;
  if (fail_answer_) co_return err(*fail_answer_);
  remote_fp_ = pake::sdp_fingerprint_text(sdp);
  rec_.answer = std::move(sdp);
  binding_ = VideoBinding{0x1235, 102};
  for (auto& c : *pending_) rec_.remote_candidates.push_back(std::move(c));
  pending_.reset();
  recorded_cv_.notify_all();
  co_return HostResult<>{};
}

Task<HostResult<>> FakeHostPeer::add_remote_candidate(signaling::IceCandidate candidate) {
  std::lock_guard lock(mutex_);
  if (auto r = check_open(); !r) co_return r;
  // An empty candidate is accepted but leaves no trace in the record.
  if (candidate.candidate.empty()) co_return HostResult<>{};
  // pending_ has a value only until the answer is applied; later candidates go straight to the
  // record.
  if (pending_)
    pending_->push_back(std::move(candidate));
  else
    rec_.remote_candidates.push_back(std::move(candidate));
  co_return HostResult<>{};
}

Task<HostResult<>> FakeHostPeer::send_control_message(const protocol::ControlMessage& m) {
  std::lock_guard lock(mutex_);
  // Tested before the channel flag, because close() clears the flags too: a send after closing
  // must report SessionClosed and not ChannelNotOpen.
  if (auto r = check_open(); !r) co_return r;
  if (!open_[index(DataChannelKind::Control)])
    co_return err(HostSessionError{HostSessionError::Kind::ChannelNotOpen, "control"});
  rec_.control_sent.push_back(m);
  recorded_cv_.notify_all();
  co_return HostResult<>{};
}

Task<HostResult<>> FakeHostPeer::send_binary(DataChannelKind kind,
                                             std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (auto r = check_open(); !r) co_return r;
  if (!open_[index(kind)])
    co_return err(
        HostSessionError{HostSessionError::Kind::ChannelNotOpen, std::string(channel_label(kind))});
  rec_.binary_sent.emplace_back(kind, std::move(bytes));
  recorded_cv_.notify_all();
  co_return HostResult<>{};
}

Task<HostResult<std::uint64_t>> FakeHostPeer::data_channel_buffered_amount() {
  std::lock_guard lock(mutex_);
  if (auto r = check_open(); !r) co_return err(r.error());
  co_return buffered_;
}

bool FakeHostPeer::channel_open(DataChannelKind kind) const {
  std::lock_guard lock(mutex_);
  return !closed_ && open_[index(kind)];
}

std::optional<VideoBinding> FakeHostPeer::video_binding() const {
  std::lock_guard lock(mutex_);
  return binding_;
}

ClockStep FakeHostPeer::advance_video_clock(std::chrono::steady_clock::time_point captured_at) {
  std::lock_guard lock(mutex_);
  // The origin and the tick count persist here from frame to frame and are handed over for the
  // step to work on. Neither closing nor a missing answer stops the clock.
  return step_video_clock(clock_origin_, ticks_sent_, captured_at);
}

HostResult<> FakeHostPeer::write_video_frame(std::span<const std::uint8_t> access_unit,
                                             std::uint64_t rtp_ticks) {
  std::lock_guard lock(mutex_);
  if (auto r = check_open(); !r) return r;
  // The order decides which error a test sees: closed first, then the injected failure, then the
  // missing answer. Only the frame's size is kept, not its bytes.
  if (fail_video_) return err(*fail_video_);
  if (!binding_) return err(HostSessionError{HostSessionError::Kind::VideoNotNegotiated, {}});
  rec_.video_ticks.push_back(rtp_ticks);
  rec_.video_sizes.push_back(access_unit.size());
  return {};
}

std::optional<std::string> FakeHostPeer::local_fingerprint_text() const {
  std::lock_guard lock(mutex_);
  return local_fp_;
}
std::optional<std::string> FakeHostPeer::remote_fingerprint_text() const {
  std::lock_guard lock(mutex_);
  return remote_fp_;
}
std::optional<std::array<std::uint8_t, 32>> FakeHostPeer::remote_certificate_sha256() const {
  // There is no DTLS handshake here, so no certificate to report.
  return std::nullopt;
}
FingerprintCheck FakeHostPeer::check_remote_fingerprint() const {
  std::lock_guard lock(mutex_);
  // Answers what the test chose; the two stored fingerprints are not compared.
  return fingerprint_;
}

void FakeHostPeer::set_statistics(std::optional<HostStats> stats) {
  std::lock_guard lock(mutex_);
  stats_ = std::move(stats);
}
Task<std::optional<HostStats>> FakeHostPeer::statistics() {
  std::lock_guard lock(mutex_);
  co_return stats_;
}

bool FakeHostPeer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Task<HostResult<>> FakeHostPeer::close() {
  {
    std::lock_guard lock(mutex_);
    // Each call is counted, but only the first one changes state and posts the Closed event. The
    // channel flags are cleared without ChannelClosed events.
    ++rec_.close_calls;
    recorded_cv_.notify_all();
    if (closed_) co_return HostResult<>{};
    closed_ = true;
    for (auto& o : open_) o = false;
  }
  post(ev::ConnectionState{HostConnectionState::Closed});
  co_return HostResult<>{};
}

}  // namespace ondix::host
