#include "core/host/sdp_text.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>

namespace ondix::host {

namespace {

// Splits into lines without their CR LF (or LF) ends.
std::vector<std::string_view> lines_of(std::string_view sdp) {
  // The views point into `sdp`, so they hold only as long as the caller's text does. A final line
  // without a line end is still returned.
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    auto n = sdp.find('\n');
    auto line = sdp.substr(0, n);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (n == std::string_view::npos) break;
    sdp.remove_prefix(n + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Keeps user names and credentials from breaking the URI they are put in: `a:b@c` becomes
// `a%3Ab%40c`. Works on bytes, so a multi-byte UTF-8 character gives several escapes.
std::string percent_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string munge_offer(std::string_view sdp, std::string_view stream_id,
                        std::string_view track_id) {
  const std::string msid = fmt::format("msid:{} {}", stream_id, track_id);
  std::string out;
  bool in_video = false;
  bool has_msid_line = false;
  bool in_data = false;
  bool has_max_message = false;
  // Adds what the section that just ended lacked. It has to run before the flags are reset for the
  // next `m=` line, and once more after the last line, which no `m=` follows.
  auto close_section = [&] {
    if (in_video && !has_msid_line) out += fmt::format("a={}\r\n", msid);
    if (in_data && !has_max_message)
      out += fmt::format("a=max-message-size:{}\r\n", kOfferMaxMessageSize);
  };
  for (auto line : lines_of(sdp)) {
    if (line.empty()) continue;
    if (starts_with(line, "m=")) {
      close_section();
      in_video = starts_with(line, "m=video");
      in_data = starts_with(line, "m=application") &&
                line.find("webrtc-datachannel") != std::string_view::npos;
      has_msid_line = false;
      has_max_message = false;
    }
    std::string l(line);
    if (in_video) {
      if (starts_with(line, "a=msid:")) {
        l = "a=" + msid;
        has_msid_line = true;
      } else if (starts_with(line, "a=ssrc:")) {
        auto p = l.find(" msid:");
        // Keeps the text up to and including the space: `a=ssrc:7 msid:x y` becomes `a=ssrc:7
        // msid:` plus the new ids. Other ssrc attributes, such as cname, pass unchanged.
        if (p != std::string::npos) l = l.substr(0, p + 1) + msid;
      }
    }
    if (in_data && starts_with(line, "a=max-message-size:")) has_max_message = true;
    out += l;
    out += "\r\n";
  }
  close_section();
  return out;
}

// Gives one entry per `m=` section in order, so an index here is the section's index; a section
// without a mid keeps an empty string.
std::vector<std::string> sdp_mids(std::string_view sdp) {
  std::vector<std::string> mids;
  for (auto line : lines_of(sdp)) {
    if (starts_with(line, "m="))
      mids.emplace_back();
    else if (starts_with(line, "a=mid:") && !mids.empty())
      mids.back() = std::string(line.substr(6));
  }
  return mids;
}

std::optional<std::string> sdp_ice_ufrag(std::string_view sdp) {
  for (auto line : lines_of(sdp))
    if (starts_with(line, "a=ice-ufrag:")) return std::string(line.substr(12));
  return std::nullopt;
}

bool answer_accepts_video(std::string_view answer, std::uint8_t payload_type) {
  const auto pt = std::to_string(payload_type);
  for (auto line : lines_of(answer)) {
    if (!starts_with(line, "m=video ")) continue;
    // m=video <port> <proto> <fmt>...
    std::vector<std::string_view> tok;
    // Without the `m=`, token 0 is the media type, 1 the port, 2 the protocol, and the payload
    // types start at 3. Port 0 means the section was rejected. Only the first video section
    // decides.
    std::string_view rest = line.substr(2);
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      tok.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (tok.size() < 4 || tok[1] == "0") return false;
    for (std::size_t i = 3; i < tok.size(); ++i)
      if (tok[i] == pt) return true;
    return false;
  }
  return false;
}

std::optional<std::uint8_t> video_extmap_id(std::string_view sdp, std::string_view uri) {
  bool in_video = false, seen_video = false;
  for (auto line : lines_of(sdp)) {
    if (starts_with(line, "m=")) {
      if (seen_video) break;
      in_video = seen_video = starts_with(line, "m=video ");
      continue;
    }
    if (!in_video || !starts_with(line, "a=extmap:")) continue;
    auto rest = line.substr(9);
    const auto sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    auto value = rest.substr(sp + 1);
    // `find` gives npos when nothing follows, and `substr` then keeps the whole value.
    value = value.substr(0, value.find(' '));  // extension attributes may follow the URI
    if (value != uri) continue;
    // The id may carry a direction, as in `3/recvonly`. A slash inside the URI lies after the
    // space, so the smaller position still ends the id.
    const auto id_text = rest.substr(0, std::min(sp, rest.find('/')));
    unsigned id = 0;
    if (id_text.empty() || id_text.size() > 2) return std::nullopt;
    for (char c : id_text) {
      if (c < '0' || c > '9') return std::nullopt;
      id = id * 10 + static_cast<unsigned>(c - '0');
    }
    // One-byte RTP header extensions can carry only ids 1 to 14.
    if (id < 1 || id > 14) return std::nullopt;
    return static_cast<std::uint8_t>(id);
  }
  return std::nullopt;
}

StackIceServers stack_ice_servers(const std::vector<signaling::IceServer>& servers) {
  StackIceServers out;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      std::string_view u = url;
      // The host text goes into the URI unescaped, so characters such as `@`, `/` or `?` that
      // would change how it splits are refused. Colons and brackets stay for ports and IPv6
      // literals.
      auto valid_host = [](std::string_view h) {
        if (h.empty()) return false;
        for (char c : h)
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
                c == '[' || c == ']'))
            return false;
        return true;
      };
      if (starts_with(u, "stun:")) {
        auto host = u.substr(5);
        if (!valid_host(host)) {
          out.skipped.push_back(url);
          continue;
        }
        // The first valid STUN server wins; later valid ones are dropped without being listed as
        // skipped. TURN servers are all kept.
        if (!out.stun) out.stun = fmt::format("stun://{}", host);
      } else if (starts_with(u, "turn:")) {
        auto rest = u.substr(5);
        std::string_view query;
        // The query is cut off first because `valid_host` refuses `?`. UDP needs no suffix, while
        // any other transport but TCP skips the URL.
        if (auto q = rest.find('?'); q != std::string_view::npos) {
          query = rest.substr(q + 1);
          rest = rest.substr(0, q);
        }
        std::string transport;
        if (query == "transport=tcp")
          transport = "?transport=tcp";
        else if (!query.empty() && query != "transport=udp") {
          out.skipped.push_back(url);
          continue;
        }
        if (!valid_host(rest)) {
          out.skipped.push_back(url);
          continue;
        }
        out.turn.push_back(fmt::format("turn://{}:{}@{}{}", percent_escape(s.username.value_or("")),
                                       percent_escape(s.credential.value_or("")), rest, transport));
      } else {
        out.skipped.push_back(url);
      }
    }
  }
  return out;
}

// Walks to the fifth blank-separated field, which is the address in an ICE candidate, and tries it
// as IPv4, then IPv6. A host name, such as an mDNS `.local` one, gives false, as do fewer than
// five fields.
bool candidate_address_is_ip(std::string_view candidate) {
  std::size_t at = 0;
  std::string_view field;
  for (int i = 0; i < 5; ++i) {
    at = candidate.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return false;
    const std::size_t end = std::min(candidate.find_first_of(" \t", at), candidate.size());
    field = candidate.substr(at, end - at);
    at = end;
  }
  // INET6_ADDRSTRLEN counts the terminating NUL, so a field this long cannot be an address.
  if (field.size() >= INET6_ADDRSTRLEN) return false;
  const std::string address(field);
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

}  // namespace ondix::host
