// The HTTP client over TLS against a loopback server whose certificate, made for the test, the
// client's configuration trusts: kept connections carry later requests without a new handshake.
#include "core/signaling/http_client.h"
#include "core/signaling/tls_context.h"
#include "core/signaling/tls_test_server.h"

#include "core/base/runtime.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace ondix::signaling {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testing::TestCertificate;

// Answers every request on a connection with "ok", keeping it open unless `close` is set.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& c, bool close) : close_(close) {
    SSL_CTX_use_certificate(context_.native_handle(), c.cert.get());
    SSL_CTX_use_PrivateKey(context_.native_handle(), c.key.get());
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  int handshakes() const { return handshakes_; }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [aec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context_);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    ++handshakes_;
    std::string buf;
    for (;;) {
      auto [rec, head] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buf), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      buf.erase(0, head);
      const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
                                 (close_ ? "Connection: close\r\n" : "") + "\r\nok";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(answer),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec || close_) co_return;
    }
  }

  bool close_;
  asio::io_context io_;
  asio::ssl::context context_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<int> handshakes_{0};
};

// A result has no empty state, which a future needs: it travels in an optional.
asio::awaitable<std::optional<Result<HttpAnswer, std::string>>> request_once(
    const ServerUrl& url, TlsConfigPtr tls, HttpConnectionPool& pool) {
  HttpRequest request;
  request.method = HttpMethod::Get;
  co_return co_await http_request(url, std::move(tls), request, &pool);
}

TEST(HttpClient, KeptTlsConnectionsSkipTheHandshake) {
  const TestCertificate certificate;
  auto tls = std::make_shared<TlsClientConfig>();
  tls->context.set_verify_mode(asio::ssl::verify_peer);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(tls->context.native_handle()), certificate.cert.get());
  for (const bool close : {false, true}) {
    TlsServer server(certificate, close);
    auto url = parse_server_url(server.url());
    ASSERT_TRUE(url.ok());
    rt::Runtime runtime(1, 1);
    {
      HttpConnectionPool pool;
      for (int i = 0; i < 3; ++i) {
        auto f =
            asio::co_spawn(runtime.executor(), request_once(*url, tls, pool), asio::use_future);
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        auto answer = *f.get();
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->body.value_or("<nenhum>"), "ok");
      }
      // A server that says it closes the connection gets a handshake per request.
      EXPECT_EQ(server.handshakes(), close ? 3 : 1) << close;
      EXPECT_EQ(pool.idle(), close ? 0u : 1u);
    }
  }
}

asio::awaitable<std::optional<Result<HttpAnswer, std::string>>> request_with(
    ServerUrl url, TlsConfigPtr tls, HttpRequest request, HttpConnectionPool& pool) {
  co_return co_await http_request(url, std::move(tls), request, &pool);
}

// A service that sends more than the answer asked for, all in one TCP send: the GET gets its
// own final answer (interim ones skipped), and the POST after it gets its own too, on a new
// connection unless nothing at all was left waiting and the answer let the connection stay open.
// What waits may be only the start of a TLS record, whose rest would come with the POST's answer.
TEST(HttpClient, AnAnswerLeftWaitingNeverReachesTheNextRequest) {
  using Server = testing::ScriptedTlsServer;
  const auto ok = [](std::string_view body) { return Server::answer(200, body); };
  const std::string interims =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  const auto continues = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "HTTP/1.1 100 Continue\r\n\r\n";
    return out;
  };
  struct Case {
    const char* name;
    Server::Reply first;
    unsigned status;  // 0: the GET fails
    std::string body;
    bool kept;  // the POST may travel on the GET's connection
  } cases[] = {
      {"só a resposta", {{ok("um")}}, 200, "um", true},
      {"duas respostas num registro", {{ok("um") + ok("falsa")}}, 200, "um", false},
      {"duas respostas em dois registros", {{ok("um"), ok("falsa")}}, 200, "um", false},
      {"resposta e alerta de fim", {{ok("um")}, true}, 200, "um", false},
      // The cut falls inside the next record's 5-byte header, right after it, inside its body.
      {"resposta e 3 bytes de outro registro",
       {{ok("um"), ok("falsa")}, false, 3},
       200,
       "um",
       false},
      {"resposta e 5 bytes de outro registro",
       {{ok("um"), ok("falsa")}, false, 5},
       200,
       "um",
       false},
      {"resposta e 9 bytes de outro registro",
       {{ok("um"), ok("falsa")}, false, 9},
       200,
       "um",
       false},
      {"100 Continue e a resposta", {{"HTTP/1.1 100 Continue\r\n\r\n", ok("um")}}, 200, "um", true},
      {"100 e 103 e a resposta num registro", {{interims + ok("um")}}, 200, "um", true},
      {"103 e duas respostas", {{interims, ok("um"), ok("falsa")}}, 200, "um", false},
      {"oito provisórias", {{continues(8) + ok("um")}}, 200, "um", true},
      {"nove provisórias", {{continues(9) + ok("um")}}, 0, "", false},
      {"101",
       {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n"}},
       101,
       "",
       false},
      {"HTTP/1.0", {{Server::answer(200, "um", "", "HTTP/1.0")}}, 200, "um", false},
      {"HTTP/1.0 keep-alive",
       {{Server::answer(200, "um", "Connection: keep-alive\r\n", "HTTP/1.0")}},
       200,
       "um",
       false},
      {"Connection: close",
       {{Server::answer(200, "um", "Connection: close\r\n")}},
       200,
       "um",
       false},
      {"Connection: close no segundo cabeçalho",
       {{Server::answer(200, "um", "Connection: keep-alive\r\nConnection: close\r\n")}},
       200,
       "um",
       false},
  };
  const TestCertificate certificate;
  auto tls = std::make_shared<TlsClientConfig>();
  tls->context.set_verify_mode(asio::ssl::verify_peer);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(tls->context.native_handle()), certificate.cert.get());
  rt::Runtime runtime(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(certificate, {c.first, {{ok("dois")}}});
    auto url = parse_server_url(server.url());
    ASSERT_TRUE(url.ok());
    HttpConnectionPool pool;
    const auto send = [&](HttpMethod method) -> std::optional<Result<HttpAnswer, std::string>> {
      HttpRequest request;
      request.method = method;
      if (method == HttpMethod::Post) request.json_body = R"({"n":2})";
      request.total_timeout = 10s;
      auto f = asio::co_spawn(runtime.executor(), request_with(*url, tls, request, pool),
                              asio::use_future);
      if (f.wait_for(20s) != std::future_status::ready) return std::nullopt;
      return f.get();
    };
    // Every case runs, whatever an earlier one found.
    auto first = send(HttpMethod::Get);
    auto second = send(HttpMethod::Post);
    if (!first || !second) {
      ADD_FAILURE() << "sem resposta a tempo";
      continue;
    }
    if (c.status == 0) {
      EXPECT_FALSE(first->ok());
    } else if (first->ok()) {
      EXPECT_EQ((*first)->status, c.status);
      EXPECT_EQ((*first)->body.value_or("<nenhum>"), c.body);
    } else {
      ADD_FAILURE() << first->error();
    }
    if (second->ok()) {
      EXPECT_EQ((*second)->status, 200u);
      EXPECT_EQ((*second)->body.value_or("<nenhum>"), "dois");
    } else {
      ADD_FAILURE() << second->error();
    }
    const auto seen = server.requests();
    if (seen.size() != 2u) {
      ADD_FAILURE() << seen.size() << " pedidos";
      continue;
    }
    EXPECT_TRUE(seen[1].text.starts_with("POST / HTTP/1.1\r\n"));
    EXPECT_TRUE(seen[1].text.ends_with(R"({"n":2})"));
    EXPECT_EQ(seen[1].connection, c.kept ? 1 : 2);
  }
}

}  // namespace
}  // namespace ondix::signaling
