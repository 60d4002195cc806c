// Text helpers for the host's SDP and ICE server URLs. Pure functions, no GStreamer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/signaling/messages.h"

namespace ondix::host {

// The largest data channel message the host's stack takes whole. Its SCTP socket starts handing
// a message over in pieces once 128 KiB of it are waiting, and the pieces would arrive as several
// messages; without the attribute the viewer would assume 64 KiB (RFC 8841).
inline constexpr std::size_t kOfferMaxMessageSize = 131072;

// The offer as the viewer must see it: every msid names the stream and track ids (the stack
// names the track after its transceiver), the video section carries an "a=msid:" line, and the
// data channel section says the largest message the host takes ("a=max-message-size:"), which
// the stack leaves out.
std::string munge_offer(std::string_view sdp, std::string_view stream_id,
                        std::string_view track_id);

// The mid of each m-line, in order (empty text where a section has none).
std::vector<std::string> sdp_mids(std::string_view sdp);
// The first "a=ice-ufrag:" value.
std::optional<std::string> sdp_ice_ufrag(std::string_view sdp);

// Whether the answer accepts the video section: an "m=video" line with a non-zero port whose
// formats include `payload_type`.
bool answer_accepts_video(std::string_view answer, std::uint8_t payload_type);

// The id the first video section gives the RTP header extension `uri` ("a=extmap:<id>[/<dir>]
// <uri>"), when it is one a one-byte header can carry (1..14); none otherwise.
std::optional<std::uint8_t> video_extmap_id(std::string_view sdp, std::string_view uri);

// Whether the connection address of an ICE candidate ("[a=]candidate:<foundation> <component>
// <transport> <priority> <address> <port> typ …") is an IPv4 or IPv6 address, not a name such as
// the "<uuid>.local" by which a browser hides its local addresses.
bool candidate_address_is_ip(std::string_view candidate);

// webrtcbin's forms of ICE servers.
struct StackIceServers {
  std::optional<std::string> stun;   // "stun://host:port" (the first STUN URL; the stack takes one)
  std::vector<std::string> turn;     // "turn://user:pass@host:port[?transport=tcp]"
  std::vector<std::string> skipped;  // URLs not handed to the stack (TLS, malformed), for a log
};
// "stun:host[:port]" and "turn:host[:port][?transport=udp|tcp]" with the server's credentials
// (percent-escaped). "turns:" is skipped: the stack's TLS does not check certificates.
StackIceServers stack_ice_servers(const std::vector<signaling::IceServer>& servers);

}  // namespace ondix::host
