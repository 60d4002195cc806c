// Builds the host's peer connection for one controlled session (GStreamer webrtcbin): one
// H.264 video track "ondix-tela"/"ondix-video" (payload type 102, profile-level-id 42e01f,
// packetization-mode 1), the data channels "control", "pointer" (unordered, no retransmits) and
// "file", ICE servers (STUN and TURN over UDP), relay-only policy and the probed bind address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/host/host_session.h"

namespace ondix::host {

struct HostPeerOptions {
  // The ICE servers of session.ready, with TURN over TCP/TLS already replaced by the loopback
  // UDP URLs of the tunnel (turn_tunnel.h). "turns:" URLs left here are skipped with a warning:
  // the stack's own TLS would not check the server's certificate.
  std::vector<signaling::IceServer> ice_servers;
  // Local IP addresses (text, no port) to gather on. Empty: the address of the interface on the
  // default route (`local_ip_probe`), or 127.0.0.1 without one.
  std::vector<std::string> bind_addresses;
  bool relay_only = false;
  // Run once when the session closes or is released (stops the TURN tunnels). May be empty.
  std::function<void()> on_close;
  // The streaming test page's variant: no data channels, no ICE servers, no RTCP feedback (no
  // key-frame requests reach the session), and `create_offer` returns only once ICE gathering is
  // complete (at most 5 s), with every candidate in the SDP.
  bool test_page = false;
};

// The kernel receive buffer asked for the session's ICE sockets (the kernel caps it at
// net.core.rmem_max). With the system's default (208 KiB) the acknowledgements of a file moving at
// full speed, and any burst the peer sends, overflow it whenever the stack's receiving thread is
// late: each one lost stalls the sender, whose SCTP stack sends new data only when one arrives.
inline constexpr int kIceReceiveBuffer = 4 << 20;

struct CreatedHostSession {
  std::shared_ptr<HostSession> session;
  // The receiving end of the session's events (capacity kHostEventCapacity); the session loop
  // is its only consumer.
  std::shared_ptr<HostEventQueue> events;
};

// Builds and starts the peer connection; returns once it is ready for `create_offer`. The queue
// lives on `ex`. Failures: `WebRtc` with the stack's text (relay-only without any TURN server
// included).
Task<HostResult<CreatedHostSession>> create_host_peer_connection(boost::asio::any_io_executor ex,
                                                                 HostPeerOptions options);

// The local IP of the interface that leads to the public internet (no datagram is sent), or
// "127.0.0.1".
std::string local_ip_probe();

// SSRC from the wall clock: always odd; 0x31849571 before 1970.
std::uint32_t video_ssrc_from_clock();

}  // namespace ondix::host
