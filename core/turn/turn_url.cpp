#include "core/turn/turn_url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace ondix::turn {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool IceUrl::tunnelled() const { return tunnel_transport().has_value(); }

std::optional<TunnelTransport> IceUrl::tunnel_transport() const {
  if (scheme == "turns") return TunnelTransport::Tls;
  if (scheme.starts_with("turn") && transport == "tcp") return TunnelTransport::Tcp;
  return std::nullopt;
}

std::string IceUrl::host_port() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Result<IceUrl, std::string> parse_ice_url(std::string_view url) {
  auto fail = [&] { return err(std::string(url)); };
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return fail();
  IceUrl out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);

  std::string_view host_port = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    host_port = rest.substr(0, q);
    std::string_view query = rest.substr(q + 1);
    while (!out.transport) {
      auto amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && equals_ignoring_case(piece.substr(0, eq), "transport"))
        out.transport = lower(piece.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  const bool secure = out.scheme == "turns" || out.scheme == "stuns";
  std::optional<std::uint16_t> port = secure ? 5349 : 3478;
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail();
    out.host = std::string(host_port.substr(1, close - 1));
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      // Anything after the bracket other than ":port" is not a port.
      if (after.front() != ':') return fail();
      port = parse_port(after.substr(1));
    }
  } else if (auto last = host_port.rfind(':'); last != std::string_view::npos) {
    out.host = std::string(host_port.substr(0, last));
    port = parse_port(host_port.substr(last + 1));
  } else {
    out.host = std::string(host_port);
  }
  if (!port || out.host.empty()) return fail();
  out.port = *port;
  if (out.scheme == "turns" && out.transport && *out.transport != "tcp") return fail();
  return out;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool valid_tls_server_name(std::string_view host) {
  if (is_ip_literal(host)) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    auto dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::string percent_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

WebrtcbinIce webrtcbin_ice(const std::vector<signaling::IceServer>& servers) {
  WebrtcbinIce out;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parse_ice_url(text);
      if (!url) continue;
      if (url->scheme == "stun") {
        if (!out.stun_server) out.stun_server = "stun://" + url->host_port();
      } else if (url->scheme == "turn") {
        std::string entry = "turn://" + percent_escape(server.username.value_or("")) + ":" +
                            percent_escape(server.credential.value_or("")) + "@" + url->host_port();
        if (url->transport) entry += "?transport=" + percent_escape(*url->transport);
        out.turn_servers.push_back(std::move(entry));
      }
    }
  }
  return out;
}

}  // namespace ondix::turn
