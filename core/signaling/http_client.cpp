// The HTTPS client over Beast; the only translation unit of the library with Beast's HTTP.
#include "core/signaling/http_client.h"

#include "core/base/secret.h"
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

#include <memory>

namespace ondix::signaling {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Zeroes every block before it is freed: request headers and bodies may hold a bearer token or a
// password, answers a new token.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using WipingFields = http::basic_fields<WipingAllocator<char>>;
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipingBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using WipingBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

http::verb verb_of(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get:
      return http::verb::get;
    case HttpMethod::Post:
      return http::verb::post;
    case HttpMethod::Put:
      return http::verb::put;
    case HttpMethod::Delete:
      return http::verb::delete_;
  }
  return http::verb::get;
}

std::string text_of(boost::system::error_code ec) {
  if (ec == beast::error::timeout) return "tempo esgotado";
  return ec.message();
}

template <class Stream>
asio::awaitable<Result<HttpAnswer, std::string>> exchange(Stream& stream, const ServerUrl& url,
                                                          const HttpRequest& pedido,
                                                          Clock::time_point total_deadline) {
  http::request<WipingBody, WipingFields> req{verb_of(pedido.method), url.target, 11};
  req.set(http::field::host, url.host_header);
  if (!pedido.user_agent.empty()) req.set(http::field::user_agent, pedido.user_agent);
  if (!pedido.authorization.empty()) req.set(http::field::authorization, pedido.authorization);
  if (pedido.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body().assign(pedido.json_body->data(), pedido.json_body->size());
  }
  req.prepare_payload();
  beast::get_lowest_layer(stream).expires_at(total_deadline);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return err(text_of(wec));
  WipingBuffer buffer;
  http::response_parser<WipingBody> parser;
  // The head is read whatever length it announces, so that the status is known; an announced
  // length over the limit then makes the body unreadable without reading it. Bodies of other
  // framings (chunked, until the end) are bounded while they are read.
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return err(text_of(hec));
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::retry_after); it != parser.get().end())
    answer.retry_after = std::string(it->value());
  if (const auto length = parser.content_length(); length && *length > pedido.body_limit) co_return answer;
  parser.body_limit(pedido.body_limit);
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // Running out of time is a failure of the exchange; any other fault leaves the body unread.
  if (bec == beast::error::timeout) co_return err(text_of(bec));
  if (!bec) answer.body.emplace(parser.get().body().data(), parser.get().body().size());
  co_return answer;
}

}  // namespace

asio::awaitable<Result<HttpAnswer, std::string>> http_request(const ServerUrl& url, TlsConfigPtr tls,
                                                              const HttpRequest& pedido) {
  auto ex = co_await asio::this_coro::executor;
  const auto now = Clock::now();
  const auto connect_deadline = std::min(now + pedido.connect_timeout, now + pedido.total_timeout);
  const auto total_deadline = now + pedido.total_timeout;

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
    co_return co_await exchange(stream, url, pedido, total_deadline);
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
  co_return co_await exchange(stream, url, pedido, total_deadline);
}

asio::awaitable<Result<HttpAnswer, std::string>> http_post_json(const ServerUrl& url, TlsConfigPtr tls, std::string body,
                                                                Clock::duration connect_timeout,
                                                                Clock::duration total_timeout) {
  HttpRequest pedido;
  pedido.method = HttpMethod::Post;
  pedido.json_body = body;
  pedido.user_agent = "ondix-viewer";
  pedido.connect_timeout = connect_timeout;
  pedido.total_timeout = total_timeout;
  co_return co_await http_request(url, std::move(tls), pedido);
}

}  // namespace ondix::signaling
