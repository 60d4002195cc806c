// The HTTPS client over Beast; the only translation unit of the library with Beast's HTTP.
#include "core/signaling/http_client.h"

#include "core/signaling/tls_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

namespace ondix::signaling {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodyLimit = 1 << 20;

std::string text_of(boost::system::error_code ec) {
  if (ec == beast::error::timeout) return "tempo esgotado";
  return ec.message();
}

template <class Stream>
asio::awaitable<Result<HttpAnswer, std::string>> exchange(Stream& stream, const ServerUrl& url, std::string body,
                                                          Clock::time_point total_deadline) {
  http::request<http::string_body> req{http::verb::post, url.target, 11};
  req.set(http::field::host, url.host_header);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::user_agent, "ondix-viewer");
  req.body() = std::move(body);
  req.prepare_payload();
  beast::get_lowest_layer(stream).expires_at(total_deadline);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return err(text_of(wec));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return err(text_of(hec));
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (!bec) answer.body = std::move(parser.get().body());
  co_return answer;
}

}  // namespace

asio::awaitable<Result<HttpAnswer, std::string>> http_post_json(const ServerUrl& url, TlsConfigPtr tls, std::string body,
                                                                Clock::duration connect_timeout,
                                                                Clock::duration total_timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto now = Clock::now();
  const auto connect_deadline = std::min(now + connect_timeout, now + total_timeout);
  const auto total_deadline = now + total_timeout;

  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, connect_deadline);
  auto resolved = co_await (resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() == 1) co_return err(std::string("tempo esgotado"));
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return err(rec.message());

  if (!url.tls()) {
    beast::tcp_stream stream(ex);
    stream.expires_at(connect_deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return err(text_of(cec));
    co_return co_await exchange(stream, url, std::move(body), total_deadline);
  }
  if (!tls) co_return err(std::string("TLS não configurado"));
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls->context);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(connect_deadline);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return err(text_of(cec));
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    co_return err(std::string("falha ao configurar o nome do servidor (SNI)"));
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return err(text_of(hec));
  co_return co_await exchange(stream, url, std::move(body), total_deadline);
}

}  // namespace ondix::signaling
