// The WebRTC side of one controlled session on the host: its channels, its video track and the
// one stream of events that everything the peer connection reports turns into.
//
// `HostSession` is an interface so that the session logic can run against `FakeHostPeer`
// (fake_host_peer.h) in tests; the real one is built by `create_host_peer_connection`
// (host_peer.h). Every operation is safe from any thread. The stack's callbacks never do work
// in place: they only post `HostEvent`s into the bounded queue (1024 items). The connection's
// own events wait for room there. What the peer sends on the channels never waits: the stack's
// reader serves every channel of the session, and held back, the rest would pile up inside the
// stack beyond any bound. So the channels' messages pass an intake of their own in front of the
// queue: "control" and "pointer" drop what finds theirs full (`kControlIntakeCapacity`, counted
// and logged once per episode), "file" loses nothing and ends the session with
// `ev::ChannelOverrun` when its bound (`kFileIntakeBytes`) is reached, which a peer that keeps
// to the file protocol's send window never does. The controller's input bypasses them once an
// `InputTap` is installed (see `InputTap`).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/channels.h"
#include "core/base/result.h"
#include "core/protocol/control_message.h"
#include "core/signaling/messages.h"

namespace ondix::host {

template <class T>
using Task = boost::asio::awaitable<T>;

enum class DataChannelKind : std::uint8_t { Control = 0, Pointer = 1, File = 2 };
// "control", "pointer", "file".
std::string_view channel_label(DataChannelKind kind);

enum class HostConnectionState : std::uint8_t {
  Connecting = 0,  // new, connecting
  Connected = 1,
  Disconnected = 2,
  Failed = 3,
  Closed = 4,
};

// --- Events, in their declared order ---
namespace ev {
struct LocalIceCandidate {
  signaling::IceCandidate candidate;
};
struct IceGatheringComplete {};
struct ConnectionState {
  HostConnectionState state = HostConnectionState::Connecting;
};
struct ChannelOpen {
  DataChannelKind kind = DataChannelKind::Control;
};
struct ChannelClosed {
  DataChannelKind kind = DataChannelKind::Control;
};
struct Control {
  protocol::ControlMessage message;
};
struct InvalidControl {
  std::string reason;  // the parse error's display text
};
struct PointerMove {
  std::uint32_t sequence = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};
struct FileBytes {
  std::vector<std::uint8_t> bytes;
};
struct FileBufferedLow {};
struct KeyframeRequest {};
// One transport-wide congestion feedback report of the viewer, in sequence order.
struct TransportFeedback {
  struct Packet {
    std::int64_t sent_ns = 0;                // when it left the host (the host's clock)
    std::optional<std::int64_t> arrived_ns;  // when it reached the viewer (its clock); none: lost
    std::uint32_t size = 0;                  // payload bytes
  };
  std::vector<Packet> packets;
};
// The peer sent on the channel more than its intake holds: a peer that outruns the channel's
// flow control. The session ends.
struct ChannelOverrun {
  DataChannelKind kind = DataChannelKind::File;
  std::uint64_t queued_bytes = 0;  // what the intake held
};
}  // namespace ev

using HostEvent = std::variant<ev::LocalIceCandidate, ev::IceGatheringComplete, ev::ConnectionState,
                               ev::ChannelOpen, ev::ChannelClosed, ev::Control, ev::InvalidControl,
                               ev::PointerMove, ev::FileBytes, ev::FileBufferedLow,
                               ev::KeyframeRequest, ev::TransportFeedback, ev::ChannelOverrun>;
using HostEventQueue = rt::Queue<HostEvent>;
inline constexpr std::size_t kHostEventCapacity = 1024;
// Messages of "control" and "pointer" held between the reader and the event queue.
inline constexpr std::size_t kControlIntakeCapacity = 256;
// Bytes of "file" held between the reader and the event queue (each message also counts the
// bookkeeping it takes). A sender that keeps to the file protocol's window has at most 256 KiB
// of blocks unreported (file_window.h), the bytes in flight and every queue on their way to the
// file service included. Only before the first report (sent once the service has taken 64 KiB)
// is it paced by its own buffered amount alone; what it sends then fills the event queue, the
// session loop's queue and the file service's inbox (over 2,500 messages, 40 MiB of full blocks)
// before this bound: it would have to run more than 56 MiB ahead of a service that has not yet
// taken its first four blocks.
inline constexpr std::size_t kFileIntakeBytes = 16 << 20;

struct HostSessionError {
  enum class Kind : std::uint8_t {
    WebRtc,
    NoRuntime,
    InvalidIceUrl,
    TurnTls,
    ChannelNotOpen,
    VideoNotNegotiated,
    OfferNotCreated,
    Json,
    Io,
    SessionClosed,
    FrameDropped,  // the video track's queue was full: the frame was not taken
  };
  Kind kind = Kind::WebRtc;
  std::string detail;  // the stack's text, the URL, the channel label, ...
  // The display text ("webrtc: …", "canal `control` não está aberto", "sessão encerrada", …).
  std::string text() const;
  bool operator==(const HostSessionError&) const = default;
};
template <class T = void>
using HostResult = Result<T, HostSessionError>;

// What the answer negotiated for the video: SSRC and payload type of the outgoing stream.
struct VideoBinding {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  bool operator==(const VideoBinding&) const = default;
};

// The session's video clock (shared by every frame sender of the session; a video restart keeps
// it). `advance` does the whole clock step for a frame captured at `captured_at`.
struct ClockStep {
  std::uint64_t gap = 0;    // ticks added by this frame (0 for the first frame)
  std::uint64_t ticks = 0;  // ticks since the first frame, i.e. this frame's RTP offset
};
// The clock step on explicit state (exact integer arithmetic): the first frame sets `origin`;
// later ones add the whole 90 kHz ticks since it that were not yet sent (never negative).
ClockStep step_video_clock(std::optional<std::chrono::steady_clock::time_point>& origin,
                           std::uint64_t& ticks_sent,
                           std::chrono::steady_clock::time_point captured_at);

// What the session loop's tick reads of the stack's statistics; empty when unknown.
struct HostStats {
  std::optional<bool> relay;            // either candidate of the selected pair is a relay one
  std::string protocol;                 // that candidate's transport ("udp", "tcp"), or empty
  std::optional<double> fraction_lost;  // of the first remote-inbound-rtp report (0..1)
  std::optional<double> round_trip_s;   // of that report
  // Of the video's outbound-rtp entry: the viewer's requests so far (cumulative).
  std::optional<std::uint64_t> nack_count, pli_count, fir_count;
};

// Outcome of comparing the peer's DTLS certificate with the answer's SHA-256 fingerprint.
enum class FingerprintCheck : std::uint8_t {
  Unavailable,  // no answer applied yet, or the DTLS handshake has not delivered a certificate
  Match,
  Mismatch,  // also: the answer has no usable SHA-256 fingerprint
};

// Takes the controller's input (`key`, `mouse.button` and `mouse.wheel` on "control", the
// packets of "pointer") where it is read off its channel, on the reader's thread, instead of the
// event queue. The stack's reader serves every channel of the session and cannot be held back
// without the rest of the channels' messages piling up inside the stack, beyond any bound: a
// tap never blocks, and drops (counted) what its own bound cannot hold.
class InputTap {
 public:
  virtual ~InputTap() = default;
  virtual void control(const protocol::ControlMessage& input) = 0;
  virtual void pointer(std::uint16_t x, std::uint16_t y) = 0;
};

// Whether a control message is the controller's input (what an installed tap takes).
bool is_controller_input(const protocol::ControlMessage& m);

class HostSession {
 public:
  virtual ~HostSession() = default;

  // --- Signalling (the start task and the session loop) ---
  // Creates the offer, sets it as the local description and returns its SDP; stores the
  // fingerprint line in `local_fingerprint_text`. Local candidates then arrive as events.
  virtual Task<HostResult<std::string>> create_offer() = 0;
  // Applies the controller's answer: remote description, `remote_fingerprint_text`, the video
  // binding, then the candidates that arrived before it.
  virtual Task<HostResult<>> set_answer(std::string sdp) = 0;
  // A remote candidate; held until the answer is applied when it arrives first. A candidate
  // with an empty text is the end of the remote candidates (ignored).
  virtual Task<HostResult<>> add_remote_candidate(signaling::IceCandidate candidate) = 0;

  // --- Data channels ---
  // The only way control messages leave the host; `ChannelNotOpen` while "control" is closed.
  virtual Task<HostResult<>> send_control_message(const protocol::ControlMessage& m) = 0;
  // One binary message (file blocks on `File`).
  virtual Task<HostResult<>> send_binary(DataChannelKind kind, std::vector<std::uint8_t> bytes) = 0;
  // Bytes queued on "file" and not yet handed to the transport.
  virtual Task<HostResult<std::uint64_t>> data_channel_buffered_amount() = 0;
  virtual bool channel_open(DataChannelKind kind) const = 0;

  // --- Video ---
  // None until the answer has been applied (or when it carried no H.264 video).
  virtual std::optional<VideoBinding> video_binding() const = 0;
  virtual ClockStep advance_video_clock(std::chrono::steady_clock::time_point captured_at) = 0;
  // Writes one H.264 access unit (Annex-B, as the encoder produced it) whose RTP timestamp is
  // the track's initial timestamp plus `rtp_ticks` (90 kHz). Never blocks on the network.
  // `SessionClosed` after close, `VideoNotNegotiated` before the answer, `FrameDropped` when the
  // track's queue is full (the frame is not sent; the stream needs a key frame to recover).
  virtual HostResult<> write_video_frame(std::span<const std::uint8_t> access_unit,
                                         std::uint64_t rtp_ticks) = 0;

  // The encoder's current target bitrate: the video's packets leave paced at a multiple of it, a
  // larger one while the estimate is `probing` for the path's rate (pacer.h). Called again
  // whenever it may have changed; cheap.
  virtual void set_video_target_kbps(std::uint32_t /*kbps*/, bool /*probing*/ = false) {}

  // --- DTLS fingerprints ---
  virtual std::optional<std::string> local_fingerprint_text() const = 0;
  virtual std::optional<std::string> remote_fingerprint_text() const = 0;
  // SHA-256 of the certificate the peer presented in the DTLS handshake (DER).
  virtual std::optional<std::array<std::uint8_t, 32>> remote_certificate_sha256() const = 0;
  // Compares it with the answer's "a=fingerprint:sha-256". Match is guaranteed to be decidable
  // (not Unavailable) once `ConnectionState{Connected}` or any `ChannelOpen` has been posted.
  virtual FingerprintCheck check_remote_fingerprint() const = 0;

  // The current statistics; nullopt when the stack gives none (closed, not connected yet).
  virtual Task<std::optional<HostStats>> statistics() = 0;

  // --- The controller's input ---
  // Installs the tap: from the call on, the controller's input read off the channels goes to it
  // and not to the event queue. Passing nullptr ends the session's input: once the call returns
  // the old tap is never called again, and input read later is dropped where it is read.
  // False when the session reads no input itself (the events carry it; the default).
  virtual bool set_input_tap(std::shared_ptr<InputTap> tap) {
    (void)tap;
    return false;
  }

  // --- The end of the session's reading ---
  // Drops what the channels' reader has queued and the event queue has not yet taken, and
  // everything the reader reads from then on (counted); the connection's own events still
  // come. For the end of a session, which must overtake whatever the peer has queued. Idempotent.
  virtual void end_reading() {}

  // --- Life ---
  virtual bool closed() const = 0;
  // Closes channels, peer connection and whatever the session was given to stop (the TURN
  // tunnels); posts `ConnectionState{Closed}` when the queue has room. Only the first call acts.
  virtual Task<HostResult<>> close() = 0;
};

}  // namespace ondix::host
