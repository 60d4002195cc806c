#include "core/signaling/server_url.h"

#include <gtest/gtest.h>

namespace ondix::signaling {
namespace {

TEST(ServerUrl, AcceptedAndNormalised) {
  struct Case {
    const char* in;
    const char* base;
    const char* ws;
  } cases[] = {
      {"wss://sinal.example.com", "https://sinal.example.com/", "wss://sinal.example.com/ws"},
      {"https://sinal.example.com/base", "https://sinal.example.com/base/",
       "wss://sinal.example.com/base/ws"},
      {"https://sinal.example.com/api/?x=1#frag", "https://sinal.example.com/api/",
       "wss://sinal.example.com/api/ws"},
      {"HTTPS://sinal.example.com:8443/", "https://sinal.example.com:8443/",
       "wss://sinal.example.com:8443/ws"},
      {"http://localhost", "http://localhost/", "ws://localhost/ws"},
      {"http://LocalHost:8080/", "http://LocalHost:8080/", "ws://LocalHost:8080/ws"},
      {"ws://127.1.2.3:9/", "http://127.1.2.3:9/", "ws://127.1.2.3:9/ws"},
      {"http://[::1]:47800", "http://[::1]:47800/", "ws://[::1]:47800/ws"},
  };
  for (const auto& c : cases) {
    auto u = parse_server_url(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->text, c.base);
    auto ws = websocket_url(*u);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->text, c.ws);
  }
  auto v6 = websocket_url(*parse_server_url("http://[::1]:47800"));
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "47800");
  EXPECT_EQ(v6->target, "/ws");
  auto api = api_url(*parse_server_url("https://a.example/x/"), "devices");
  EXPECT_EQ(api->text, "https://a.example/x/api/v1/devices");
  EXPECT_EQ(api->port, "443");
  // Leading slashes of the path never climb out of the "api/v1/" prefix.
  for (const char* path : {"me/devices", "/me/devices", "//me/devices"}) {
    EXPECT_EQ(api_url(*parse_server_url("http://127.0.0.1:8080/"), path)->target,
              "/api/v1/me/devices")
        << path;
    EXPECT_EQ(api_url(*parse_server_url("https://a.example/x/"), path)->target,
              "/x/api/v1/me/devices")
        << path;
  }
}

TEST(ServerUrl, Refused) {
  struct Case {
    const char* in;
    ServerUrlError::Kind kind;
    const char* text;
  } cases[] = {
      {"http://192.168.0.10/", ServerUrlError::Kind::InsecureNotAllowed,
       "conexão sem TLS só é permitida em desenvolvimento"},
      {"http://localhost.example/", ServerUrlError::Kind::InsecureNotAllowed, nullptr},
      {"ws://10.0.0.1/", ServerUrlError::Kind::InsecureNotAllowed, nullptr},
      {"ftp://files.example/", ServerUrlError::Kind::UnsupportedScheme,
       "esquema não suportado: ftp (use https ou wss)"},
      {"sinal.example.com", ServerUrlError::Kind::Invalid, nullptr},
      {"", ServerUrlError::Kind::Invalid, nullptr},
      {"https:///path", ServerUrlError::Kind::Invalid, nullptr},
      {"https:relative", ServerUrlError::Kind::Invalid, nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_server_url(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().kind, c.kind) << c.in;
    if (c.text) {
      EXPECT_EQ(u.error().text(), c.text);
    }
    if (c.kind == ServerUrlError::Kind::Invalid) {
      EXPECT_EQ(u.error().text().rfind("URL inválida: ", 0), 0u);
    }
  }
}

TEST(ServerUrl, PasswordMaskedForLogs) {
  EXPECT_EQ(mask_url_password("https://ana:segredo@sinal.example.com/"),
            "https://ana:***@sinal.example.com/");
  EXPECT_EQ(mask_url_password("https://sinal.example.com/"), "https://sinal.example.com/");
  EXPECT_EQ(mask_url_password("https://ana:se gredo@x/ "), "https://***@x/ ");
  auto u = parse_server_url("https://ana:segredo@sinal.example.com");
  ASSERT_TRUE(u);
  EXPECT_EQ(mask_url_password(u->text).find("segredo"), std::string::npos);
  // A refused URL's error text is logged as it stands: never with the password.
  for (const char* refused :
       {"https://ana:segredo@/x", "wss://ana:segredo@:8443/", "http://ana:segredo@"}) {
    auto r = parse_server_url(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().text().find("segredo"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("ana:***@"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace ondix::signaling
