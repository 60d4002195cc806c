// ICE server URLs as the signaling service hands them out, and the forms the host needs of them.
//
// Pure text handling: no sockets, safe from any thread.
#pragma once

#include "core/base/result.h"
#include "core/signaling/messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::turn {

enum class TunnelTransport { Tcp, Tls };

// One ICE server URL taken apart ("turn:host:port?transport=tcp", "turns:[::1]", "stun:host").
struct IceUrl {
  std::string scheme;                    // ASCII-lowercased
  std::string host;                      // case kept; an IPv6 literal without its brackets
  std::uint16_t port = 0;                // the URL's port, else the scheme's default
  std::optional<std::string> transport;  // the first "transport" query value, ASCII-lowercased

  // A TURN server the WebRTC stack can only reach over UDP must go through a tunnel: "turns"
  // (TLS), or "turn" with transport=tcp.
  bool tunnelled() const;
  std::optional<TunnelTransport> tunnel_transport() const;
  // "host:port", the IPv6 literal in brackets.
  std::string host_port() const;
};

// Fails with the URL itself as the error text: no ':', '[' without ']', empty host, a port that
// is not an optional '+' and decimal digits up to 65535, or a "turns" URL whose transport is
// not "tcp".
Result<IceUrl, std::string> parse_ice_url(std::string_view url);

// True for a name a TLS client can check a certificate against: an IP literal or a DNS name of
// labels of letters, digits, '-' and '_' (at most 63 each, 253 in all, an optional final dot).
bool valid_tls_server_name(std::string_view host);
bool is_ip_literal(std::string_view host);

// Percent-escapes everything but the unreserved characters of a URL (letters, digits, "-._~"),
// so a user name or password can stand in the user-info part of a URL.
std::string percent_escape(std::string_view text);

// The ICE servers in the form webrtcbin takes them: one "stun://host:port" for `stun-server`
// and "turn://user:pass@host:port[?transport=…]" for `add-turn-server`, user and password
// percent-escaped. Holds TURN credentials: never log it.
struct WebrtcbinIce {
  std::optional<std::string> stun_server;  // the first "stun:" URL
  std::vector<std::string> turn_servers;   // every "turn:" URL in order
};
// Converts a list in which no URL needs a tunnel any more (the list `start_turn_tunnels` gives).
// URLs that webrtcbin cannot use ("stuns:", unknown schemes, a second STUN server) are left out.
WebrtcbinIce webrtcbin_ice(const std::vector<signaling::IceServer>& servers);

}  // namespace ondix::turn
