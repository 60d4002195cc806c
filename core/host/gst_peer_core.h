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

namespace ondix::host {

std::uint32_t test_page_ssrc();

// Turns UPnP off in webrtcbin's ICE agent (its "ice-agent"; the libnice agent inside it).
// Returns false when the agent offers no such setting.
bool disable_upnp(GstObject* ice_agent);

// Encoded frames the video's appsrc holds before it refuses more.
inline constexpr guint64 kVideoQueueBuffers = 30;

// The RTP header extension by which the sender tells the receiver how long it may hold frames
// before showing them, and the id the offer gives it.
inline constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::uint8_t kPlayoutDelayOfferId = 6;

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
  // Gives the ICE sockets of the session's transports (video and data, bundled) a receive buffer
  // of kIceReceiveBuffer; applies once the local description has made the transports.
  void widen_ice_receive_buffers();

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
  GstWebRTCRTPTransceiver* transceiver = nullptr;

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
