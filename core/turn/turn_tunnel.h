// TURN over TCP and TLS for a WebRTC stack that speaks TURN over UDP only.
//
// `start_turn_tunnels` takes the ICE servers of a session and gives every TURN URL that needs
// TCP ("turn:…?transport=tcp") or TLS ("turns:…") a tunnel: a UDP socket on 127.0.0.1 that the
// stack is pointed at instead, bridged to a TCP or TLS stream to the real server. The first
// datagram from a UDP socket of this process fixes its peer (the stack's own socket); datagrams
// from any other address, before or after, are dropped, so no other local process can speak
// through the tunnel nor take it over by speaking first. The stream
// is opened by the first datagram, carries STUN and ChannelData messages with their stream
// framing, and when it ends (server close, error, time limit) the next datagram opens a new one.
// A lost tunnel looks to the stack like a lossy UDP path; nothing is reported otherwise.
//
// TLS: certificates are checked against the system trust store plus `extra_roots`, and against
// the URL's host (IP address or DNS name). TURN credentials are never logged.
//
// Threads: every tunnel runs on its own strand of the given executor; `TurnTunnels` may be
// stopped and destroyed from any thread.
#pragma once

#include "core/base/result.h"
#include "core/signaling/messages.h"
#include "core/turn/turn_url.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondix::turn {

struct TunnelOptions {
  // DER certificates trusted as anchors for TURN over TLS besides the system trust store.
  std::vector<std::vector<std::uint8_t>> extra_roots;
  std::chrono::milliseconds connect_timeout{10'000};    // name resolution and TCP connect
  std::chrono::milliseconds handshake_timeout{10'000};  // TLS handshake
  // Called on the tunnel's strand whenever one of its streams ends, with the tunnel's index and
  // the error text (empty for an orderly end). Must not block.
  std::function<void(std::size_t tunnel, const std::string& error)> on_stream_end;
};

struct TurnTunnelError {
  enum class Kind { InvalidIceUrl, TurnTls, Io };
  Kind kind;
  std::string detail;  // the URL, the TLS library's text, or the socket error
  // "URL de servidor ICE inválida: …", "configuração TLS do TURN: …" or "E/S: …".
  std::string text() const;
};

// Counters of one tunnel, for diagnostics and tests.
struct TunnelInfo {
  std::uint16_t local_port = 0;  // the UDP port on 127.0.0.1 the stack is pointed at
  std::string target;            // "host:port (tcp)" or "host:port (tls)"
  std::uint64_t streams_opened = 0;
  std::uint64_t foreign_dropped = 0;    // datagrams from an address other than the peer (or,
                                        // before it, from no socket of this process)
  std::uint64_t malformed_dropped = 0;  // datagrams that are not one STUN/ChannelData message
  std::uint64_t overflow_dropped = 0;   // datagrams dropped because the stream's queue was full
};

class TurnTunnels {
 public:
  // At most this many datagrams, and this many bytes, wait for a stream (also while it
  // connects); beyond that new datagrams are dropped, as UDP would.
  static constexpr std::size_t kMaxQueuedDatagrams = 512;
  static constexpr std::size_t kMaxQueuedBytes = 2 << 20;

  // Stops every tunnel. The executor's io_context must outlive this handle: closing happens on
  // the tunnels' strands.
  virtual ~TurnTunnels() = default;
  // Closes every UDP socket and stream; returns at once. Idempotent.
  virtual void stop() = 0;
  // After `stop`: waits until every socket is closed and no task of the tunnels is left, for at
  // most `bound`; true when that happened. Blocks: never call it on the executor's threads.
  virtual bool wait_stopped(std::chrono::milliseconds bound) = 0;
  virtual std::size_t size() const = 0;
  virtual TunnelInfo info(std::size_t tunnel) const = 0;
};

struct TunnelStart {
  // The servers with every tunnelled URL replaced by "turn:127.0.0.1:PORT?transport=udp";
  // an absent username or credential becomes empty text.
  std::vector<signaling::IceServer> ice_servers;
  WebrtcbinIce webrtcbin;  // `webrtcbin_ice(ice_servers)`
  std::unique_ptr<TurnTunnels> tunnels;
};

// Fails on a URL that cannot be parsed or tunnelled, more than 255 tunnelled URLs, a TLS host
// that is no valid server name (InvalidIceUrl), or a TLS configuration or extra root that
// cannot be set up (TurnTls), or a UDP socket that cannot be opened (Io). Opens the UDP sockets at
// once; streams open on first use.
Result<TunnelStart, TurnTunnelError> start_turn_tunnels(
    boost::asio::any_io_executor executor, const std::vector<signaling::IceServer>& servers,
    TunnelOptions options = {});

}  // namespace ondix::turn
