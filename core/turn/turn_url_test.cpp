#include "core/turn/turn_url.h"

#include <gtest/gtest.h>

namespace ondix::turn {
namespace {

struct UrlCase {
  std::string url;
  bool ok;
  std::string host;
  std::uint16_t port;
  std::optional<TunnelTransport> tunnel;
};

TEST(TurnUrl, ParsesAndClassifies) {
  using enum TunnelTransport;
  const UrlCase cases[] = {
      {"turn:192.0.2.10:3478?transport=tcp", true, "192.0.2.10", 3478, Tcp},
      {"turns:192.0.2.10", true, "192.0.2.10", 5349, Tls},
      {"turns:relay.example:443?transport=tcp", true, "relay.example", 443, Tls},
      {"TURN:Relay-A?TRANSPORT=TCP", true, "Relay-A", 3478, Tcp},
      {"turn:h?foo=1&Transport=TcP&transport=udp", true, "h", 3478, Tcp},
      {"turn:[2001:db8::1]:443?transport=tcp", true, "2001:db8::1", 443, Tcp},
      {"turn:[2001:db8::1]?transport=tcp", true, "2001:db8::1", 3478, Tcp},
      {"stun:192.0.2.10", true, "192.0.2.10", 3478, std::nullopt},
      {"stuns:192.0.2.10", true, "192.0.2.10", 5349, std::nullopt},
      {"turn:192.0.2.10?transport=udp", true, "192.0.2.10", 3478, std::nullopt},
      {"turn:192.0.2.10", true, "192.0.2.10", 3478, std::nullopt},
      {"turn:h:+443?transport=tcp", true, "h", 443, Tcp},
      {"turn:h:65535", true, "h", 65535, std::nullopt},
      {"turn:h:0", true, "h", 0, std::nullopt},
      // failures
      {"turn", false, "", 0, std::nullopt},
      {"turn:[2001:db8::1?transport=tcp", false, "", 0, std::nullopt},
      {"turn:[2001:db8::1]x", false, "", 0, std::nullopt},
      {"turn::3478", false, "", 0, std::nullopt},
      {"turn:", false, "", 0, std::nullopt},
      {"turn:[]:3478", false, "", 0, std::nullopt},
      {"turn:h:65536", false, "", 0, std::nullopt},
      {"turn:h:-1", false, "", 0, std::nullopt},
      {"turn:h:4a", false, "", 0, std::nullopt},
      {"turn:h:", false, "", 0, std::nullopt},
      {"turn:h:+", false, "", 0, std::nullopt},
      {"turn:h:++1", false, "", 0, std::nullopt},
      {"turns:192.0.2.10?transport=udp", false, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_ice_url(c.url);
    ASSERT_EQ(url.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(url.error(), c.url);
      continue;
    }
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->tunnel_transport(), c.tunnel);
  }
}

TEST(TurnUrl, TlsServerNames) {
  for (const char* good :
       {"relay.example", "relay.example.", "127.0.0.1", "2001:db8::1", "a_b-c.d", "localhost"})
    EXPECT_TRUE(valid_tls_server_name(good)) << good;
  const std::string long_label(64, 'a');
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view("a..b"),
        std::string_view("-a.b"), std::string_view("a-.b"), std::string_view("a b"),
        std::string_view("a/b"), std::string_view("ex%61mple"), std::string_view(long_label)})
    EXPECT_FALSE(valid_tls_server_name(bad)) << bad;
}

TEST(TurnUrl, WebrtcbinFormEscapesCredentials) {
  std::vector<signaling::IceServer> servers = {
      {{"stun:stun.example:3478", "stun:second.example"}, std::nullopt, std::nullopt},
      {{"turn:127.0.0.1:40000?transport=udp", "turn:relay.example",
        "turn:[2001:db8::1]:3479?transport=udp"},
       "user:1@a/b",
       "p%ss word&?"},
      {{"turns:skip.example", "bogus:x", "nocolon"}, "u", "p"},
  };
  auto ice = webrtcbin_ice(servers);
  EXPECT_EQ(ice.stun_server, "stun://stun.example:3478");
  const std::string creds = "user%3A1%40a%2Fb:p%25ss%20word%26%3F@";
  EXPECT_EQ(ice.turn_servers, (std::vector<std::string>{
                                  "turn://" + creds + "127.0.0.1:40000?transport=udp",
                                  "turn://" + creds + "relay.example:3478",
                                  "turn://" + creds + "[2001:db8::1]:3479?transport=udp",
                              }));
  EXPECT_EQ(percent_escape("Az09-._~"), "Az09-._~");
}

}  // namespace
}  // namespace ondix::turn
