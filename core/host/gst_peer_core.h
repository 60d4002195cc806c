// Internal to core/host: the state that GStreamer's callbacks share with the session object.
// Only the GStreamer sources include this header.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/host/host_peer.h"
#include "core/host/keyframe_limiter.h"
#include "core/host/pacer.h"

namespace ondix::host {

std::uint32_t test_page_ssrc();

// Turns UPnP off in webrtcbin's ICE agent (its "ice-agent"; the libnice agent inside it).
// Returns false when the agent offers no such setting.
bool disable_upnp(GstObject* ice_agent);

// Encoded frames the video's appsrc holds before it refuses more.
inline constexpr guint64 kVideoQueueBuffers = 30;

// The pacing queue's bound: the producer is held (and the appsrc refuses whole frames) only
// when the pacer's backlog clearing cannot keep up, far above any sane target.
inline constexpr guint kPaceQueueBytes = 2u << 20;
// How much of the sent video the retransmission history keeps, in RTP time: the span of capture
// times between the oldest packet kept and the newest one sent. A frame's packets leave over as
// long as the pacer takes to send it (a picture that hardly compresses takes a second or more on
// a narrow path, a backlog up to its two seconds), so the packets of the frame that has just
// left carry capture times that far behind the next frame's: a history of a few hundred
// milliseconds dropped them as the next frame began, and every loss in them (one in two such
// frames at half a percent) left the viewer unable to decode until a key frame came. The
// history also holds at most the 500 packets webrtcbin gives it; what the viewer has given up on
// is answered by neither, and a resend from before the last key frame is dropped anyway.
inline constexpr guint kRtxHistoryMs = 3000;

// The RTP header extension by which the sender tells the receiver how long it may hold frames
// before showing them, and the id the offer gives it.
inline constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::uint8_t kPlayoutDelayOfferId = 6;
// Transport-wide sequence numbers, by which the viewer reports when each packet arrived (its
// congestion feedback); GStreamer's payloader writes the extension, its RTP session numbers the
// packets and turns the viewer's reports into "RTPTWCCPackets" events sent upstream.
inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::uint8_t kTransportCcOfferId = 3;

struct Core {
  Core(boost::asio::any_io_executor ex, std::shared_ptr<HostEventQueue> events);

  // Builds and starts the pipeline; `self` is the shared owner handed to the callbacks.
  HostResult<> build(const HostPeerOptions& options, std::shared_ptr<Core> self);
  // Stops the pipeline and releases every GStreamer object; releases waiting callbacks.
  void teardown();

  // The connection's own events, from GStreamer's threads: waits while the staging list holds
  // kStagingCapacity of them (dropped once closed).
  void post_wait(HostEvent e);
  // Drops the event when the staging list holds kStagingCapacity of the connection's events.
  void post_nowait(HostEvent e);
  // A message read off "control" or "pointer": never waits, dropped (counted) when the intake
  // is full or the reading has ended.
  void post_message(HostEvent e);
  // A message read off "file": never waits; a full intake ends the session (`ChannelOverrun`).
  void post_file(std::vector<std::uint8_t> bytes);
  // On "file"'s low mark; one at a time is staged (the service reads the amount itself).
  void post_buffered_low();
  // `HostSession::end_reading`; logs the drops of the session's messages, if any.
  void end_reading();
  void count_read_after_end();
  bool reading_ended() const { return reading_stopped.load(std::memory_order_relaxed); }
  void close_staging();
  static boost::asio::awaitable<void> pump(std::shared_ptr<Core> self);

  // The controller's input read off a channel, to the tap (see `InputTap`). False while no tap
  // was installed: the input then goes to the events. Never blocks.
  bool take_input(const protocol::ControlMessage& m);
  bool take_pointer(std::uint16_t x, std::uint16_t y);
  // `set_input_tap`: nullptr ends the input for good.
  void set_input_tap(std::shared_ptr<InputTap> tap);

  void register_open(DataChannelKind kind, bool open);
  void capture_remote_certificate();
  // The answer did not take the transport-wide sequence numbers: the packets stop carrying them.
  // Without the viewer's reports the RTP session would keep every packet it numbered, waiting for
  // a report that never comes.
  void drop_transport_cc();
  // Gives the ICE sockets of the session's transports (video and data, bundled) a receive buffer
  // of kIceReceiveBuffer; applies once the local description has made the transports.
  void widen_ice_receive_buffers();

  // The controller asked for a key frame (GStreamer's thread): posts `KeyframeRequest` now or
  // when the limiter allows it.
  void keyframe_asked();
  void keyframe_due();
  void apply_keyframe_decision(const KeyframeLimiter::Decision& d);

  boost::asio::any_io_executor ex;
  std::shared_ptr<HostEventQueue> events;

  // Staging between GStreamer's threads and the event queue, in the order things happened; each
  // entry is counted against the bound of its kind.
  enum class Intake : std::uint8_t { Connection, Message, File };
  struct Staged {
    HostEvent event;
    Intake intake = Intake::Connection;
    std::size_t charge = 0;  // File: the bytes counted against kFileIntakeBytes
  };
  std::mutex staging_mutex;
  std::condition_variable staging_room;
  std::deque<Staged> staging;
  std::size_t staged_connection = 0;
  std::size_t staged_messages = 0;
  std::size_t staged_file_bytes = 0;
  bool buffered_low_staged = false;
  bool staging_closed = false;
  // Drops of "control" and "pointer" messages. An episode starts with the first drop and ends
  // once a message is taken into an intake at most half full with no drop for a second: a flood
  // that keeps the intake full, or fills it again as soon as the loop has emptied it, is one
  // episode, not one per message the loop takes.
  bool message_overflowed = false;
  std::chrono::steady_clock::time_point last_drop;
  std::uint64_t episode_dropped = 0;
  std::uint64_t dropped_full = 0;
  std::uint64_t dropped_at_end = 0;  // staged, or read later, when the reading ended
  bool file_overrun = false;         // reported: "file" is read no more
  rt::Notify pump_notify;
  std::atomic<bool> reading_stopped{false};

  // The input tap. The reader holds `tap_mutex` while it calls the tap, so that removing it
  // waits for a call in progress and nothing reaches it afterwards.
  std::mutex tap_mutex;
  std::shared_ptr<InputTap> input_tap;
  bool input_tapped = false;  // a tap was installed: input never goes to the events again

  // GStreamer objects (owned; released by `teardown`).
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* payloader = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  GstElement* pace_queue = nullptr;  // owned by the pipeline
  std::weak_ptr<Core> weak_self;

  // Pacing, in the pacing queue's thread (pacer.h). The rate is set by the session's owner.
  std::atomic<std::uint64_t> pacing_bps{pacing_rate_bps(12000)};
  std::mutex pace_mutex;
  std::condition_variable pace_wake;
  bool pace_stopping = false;  // behind pace_mutex
  Pacer pacer;                 // behind pace_mutex
  // Bytes of the list the queue last handed on that the pacer has not let go (pacing thread).
  std::uint64_t pace_in_hand = 0;
  // The first sequence number of the last key frame that began to leave (-1: none yet), and its
  // RTP time (the packets of one key frame share it).
  std::atomic<std::int32_t> key_seq{-1};
  // Retransmissions granted (the retransmission sender's thread): a share of the pacing rate.
  std::mutex rtx_mutex;
  RetransmitBudget rtx_budget;                // behind rtx_mutex
  std::optional<std::uint32_t> key_rtp_time;  // pacing thread only

  // Key-frame requests (keyframe_limiter.h), behind `key_mutex`.
  std::mutex key_mutex;
  KeyframeLimiter key_limiter;
  GstClockID key_timer = nullptr;
  bool key_stopped = false;

  bool test_page = false;
  std::uint32_t ssrc = 0;
  std::atomic<bool> gathered{false};
  rt::Notify gathered_notify;
  std::atomic<bool> connected_watch_value{false};
  // The playout-delay extension's id in the answer; 0 while it is not agreed (nothing is added).
  std::atomic<std::uint8_t> playout_delay_id{0};

  struct Slot {
    GstWebRTCDataChannel* channel = nullptr;
    bool opened = false;
    bool ended = false;
    std::optional<std::uint32_t> last_sequence;
  };

  // Everything below is behind `state_mutex`, held for a copy or a small update only.
  std::mutex state_mutex;
  Slot slots[3];
  bool open_channels[3] = {false, false, false};
  std::vector<std::string> local_mids;
  std::optional<std::string> local_ufrag;
  std::optional<std::string> local_fingerprint;
  std::optional<std::string> remote_fingerprint;
  std::optional<std::string> answer_sdp;
  std::vector<std::string> remote_mids;
  std::optional<VideoBinding> binding;
  std::optional<std::vector<signaling::IceCandidate>> pending =
      std::vector<signaling::IceCandidate>{};
  std::optional<std::array<std::uint8_t, 32>> remote_cert_sha256;
  std::optional<std::chrono::steady_clock::time_point> clock_origin;
  std::uint64_t ticks_sent = 0;
  // Running time of the video clock's origin, in nanoseconds (negative: before the pipeline).
  std::optional<std::int64_t> pts_base;
};

inline HostSessionError webrtc_error(std::string text) {
  return HostSessionError{HostSessionError::Kind::WebRtc, std::move(text)};
}

}  // namespace ondix::host
