// The HTTP client over TLS against a loopback server whose certificate, made for the test, the
// client's configuration trusts: kept connections carry later requests without a new handshake.
#include "core/signaling/http_client.h"
#include "core/signaling/tls_context.h"

#include "core/base/runtime.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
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

// A key and a certificate for 127.0.0.1, valid from an hour ago for a day.
struct TestCertificate {
  TestCertificate() {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
  struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct FreeCert {
    void operator()(X509* c) const { X509_free(c); }
  };
  std::unique_ptr<EVP_PKEY, FreeKey> key;
  std::unique_ptr<X509, FreeCert> cert;
};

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

}  // namespace
}  // namespace ondix::signaling
