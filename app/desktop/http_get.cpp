// The only translation unit of the desktop pieces with Beast.
#include "app/desktop/http_get.h"

#include <openssl/ssl.h>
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
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>

#include "core/signaling/tls_context.h"

namespace ondix::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Target {
  bool tls = false;
  std::string host, port, path, host_header;
};

bool loopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  boost::system::error_code ec;
  asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

// Checks the address before any network work; on failure it returns none and leaves the reason in
// `error`. The absolute-URI grammar has no fragment, so an address with a # part is refused as
// invalid.
std::optional<Target> target_of(const std::string& url, std::string& error) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) {
    error = "endereço inválido: " + url;
    return std::nullopt;
  }
  Target t;
  const auto scheme = u->scheme();
  if (scheme == "https")
    t.tls = true;
  else if (scheme != "http") {
    error = "esquema não suportado: " + std::string(scheme);
    return std::nullopt;
  }
  t.host = u->host_address();
  if (t.host.empty()) {
    error = "endereço sem servidor: " + url;
    return std::nullopt;
  }
  if (!t.tls && !loopback(t.host)) {
    error = "http sem TLS só em endereço local";
    return std::nullopt;
  }
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  // Unlike `host`, which goes to the resolver and the certificate check, this keeps the brackets
  // of an IPv6 address and a port written in the URL, as the Host header needs.
  t.host_header = std::string(u->encoded_host_and_port());
  return t;
}

// A service that sends more interim answers than this before the final one is not answering.
constexpr int kMaxInterimAnswers = 8;

std::string text_of(boost::system::error_code ec) {
  if (ec == beast::error::timeout) return "tempo esgotado";
  if (ec == http::error::partial_message) return "resposta incompleta";
  return ec.message();
}

// Runs the request over a stream that is already connected, plain or TLS. Timeouts are set on the
// lowest layer because that is where the TCP stream keeps them.
template <class Stream>
asio::awaitable<std::optional<std::string>> exchange(Stream& stream, const Target& t,
                                                     HttpGetOptions& o) {
  auto& lowest = beast::get_lowest_layer(stream);
  http::request<http::empty_body> req{http::verb::get, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::accept, o.accept);
  req.set(http::field::user_agent, "ondix-viewer");
  // Replaces the connect deadline, which is still armed on the stream and would otherwise cut off
  // a long download.
  lowest.expires_after(o.idle_timeout);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return text_of(wec);
  // Outlives the individual parsers: one read may bring several answers, and the bytes beyond the
  // current header wait here for the next parser or for the body.
  beast::flat_buffer buffer;
  // Interim answers (100 Continue, 103 Early Hints) come before the final one on the same
  // connection and have no body: each is read and set aside, a fresh parser taking the next.
  // A 101 is final: we never ask for an upgrade, so it is an answer the caller refuses.
  std::optional<http::response_parser<http::buffer_body>> head;
  for (int interim = 0;; ++interim) {
    // `interim` counts the answers already set aside. After eight of them the loop may still read
    // a ninth answer, which can be the final one; if that is interim too, the count reaches 9 and
    // the request ends before `on_head` is called.
    if (interim > kMaxInterimAnswers) co_return std::string("respostas provisórias demais");
    head.emplace();
    // Without this the parser would apply Beast's own default limit for responses and fail on
    // larger downloads.
    head->body_limit(boost::none);  // the caller bounds the body
    lowest.expires_after(o.idle_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, *head,
                                                      asio::as_tuple(asio::use_awaitable));
    if (hec) co_return text_of(hec);
    const unsigned status = head->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& parser = *head;
  std::optional<std::uint64_t> length;
  // The value counts only when digits fill it to the end and it fits 64 bits; otherwise `length`
  // stays empty. It only informs `on_head`, as the parser itself decides where the body ends.
  if (auto it = parser.get().find(http::field::content_length); it != parser.get().end()) {
    const auto v = it->value();
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) length = n;
  }
  // Runs before any of the body is handed over, so the caller can refuse by status or size. Both
  // callbacks are called unchecked and must be set.
  if (auto e = o.on_head(parser.get().result_int(), length)) co_return e;
  std::array<char, 64 * 1024> block;
  // An answer without a body is done right after its header, so `on_body` is not called for it.
  while (!parser.is_done()) {
    // The parser moves the pointer and lowers the size as it writes, so both are reset on each
    // round. If 65531 of the 65536 bytes are still free afterwards, 5 arrived.
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    lowest.expires_after(o.idle_timeout);
    auto [rec, rn] =
        co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    const std::size_t got = block.size() - parser.get().body().size;
    // Bytes are delivered before the error is looked at, since a read can fill part of the block
    // and still report one.
    if (got > 0)
      if (auto e = o.on_body(std::span<const char>(block.data(), got))) co_return e;
    // Means that the block is full, not that the read failed; the next round offers it again, so
    // `on_body` must be done with the bytes when it returns.
    if (rec == http::error::need_buffer) continue;
    if (rec) co_return text_of(rec);
  }
  co_return std::nullopt;
}

}  // namespace

// The address and options are taken by value so that they live in the coroutine's frame across
// each suspension; `exchange` works on references into it.
asio::awaitable<std::optional<std::string>> http_get(std::string url, HttpGetOptions o) {
  std::string error;
  auto t = target_of(url, error);
  if (!t) co_return error;
  auto ex = co_await asio::this_coro::executor;
  // One deadline is shared by all the connection steps: if resolution takes 4 of 10 seconds, TCP
  // and TLS have 6 left.
  const auto deadline = std::chrono::steady_clock::now() + o.connect_timeout;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // The first to finish cancels the other, and index 1 means the timer won. With `as_tuple` a
  // failed resolution does not throw but finishes at index 0, which is why its error code is
  // checked next.
  auto resolved =
      co_await (resolver.async_resolve(t->host, t->port, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() == 1) co_return std::string("tempo esgotado");
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return rec.message();
  if (!t->tls) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return text_of(cec);
    co_return co_await exchange(stream, *t, o);
  }
  auto tls = signaling::build_tls_client_config();
  if (!tls) co_return tls.error();
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls.value()->context);
  auto& lowest = beast::get_lowest_layer(stream);
  // Set on the TCP layer, it covers the connect and also the handshake, which reads and writes
  // through that layer.
  lowest.expires_at(deadline);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return text_of(cec);
  // The server name and the verify callback must both be in place before the handshake, which
  // sends the one and calls the other.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), t->host.c_str()))
    co_return std::string("falha ao configurar o nome do servidor (SNI)");
  stream.set_verify_callback(asio::ssl::host_name_verification(t->host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return text_of(hec);
  co_return co_await exchange(stream, *t, o);
}

}  // namespace ondix::app
