// The HTTP(S) client: the request written by hand, the answer read by Beast's HTTP parser fed
// from the connection; the only translation unit of the library with Beast's HTTP. Plain and TLS
// connections sit behind one small interface, so the exchange itself is compiled once.
#include "core/signaling/http_client.h"

#include "core/base/secret.h"
#include "core/signaling/tls_context.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace ondix::signaling {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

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
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipingBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using WipingBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;
using AnswerParser = http::response_parser<WipingBody>;
using IoResult = std::tuple<error_code, std::size_t>;

constexpr std::size_t kReadChunk = 16 * 1024;
// Interim answers skipped before the final one; more end the exchange.
constexpr int kInterimAnswers = 8;

std::string_view method_text(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

std::string text_of(error_code ec) {
  if (ec == beast::error::timeout) return "tempo esgotado";
  return ec.message();
}

// One open connection, plain or TLS. Reads and writes are bounded by the time set on `tcp()`.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer into) = 0;
  virtual asio::awaitable<IoResult> write(asio::const_buffer data) = 0;
  virtual beast::tcp_stream& tcp() = 0;

  // Nothing waiting to be read, in any layer, and not closed by the server: fit for another
  // request. An idle connection has nothing to say; bytes there (a TLS close alert, stray data, an
  // answer nobody asked for) end it too. Bytes may be consumed; the connection is then unfit.
  virtual bool idle_and_open() = 0;

 protected:
  // The raw socket alone: no byte waiting and no end of stream.
  bool socket_idle() {
    char byte;
    const auto n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(const asio::any_io_executor& ex) : stream_(ex) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer into) override {
    co_return co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<IoResult> write(asio::const_buffer data) override {
    co_return co_await asio::async_write(stream_, data, asio::as_tuple(asio::use_awaitable));
  }
  beast::tcp_stream& tcp() override { return stream_; }
  bool idle_and_open() override { return socket_idle(); }

 private:
  beast::tcp_stream stream_;
};

class TlsConnection final : public Connection {
 public:
  TlsConnection(const asio::any_io_executor& ex, TlsConfigPtr tls)
      : tls_(std::move(tls)), stream_(ex, tls_->context) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer into) override {
    co_return co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<IoResult> write(asio::const_buffer data) override {
    co_return co_await asio::async_write(stream_, data, asio::as_tuple(asio::use_awaitable));
  }
  beast::tcp_stream& tcp() override { return stream_.next_layer(); }
  asio::ssl::stream<beast::tcp_stream>& stream() { return stream_; }

  // Bytes already off the socket may wait inside the TLS layer (Asio's input buffer, the BIO pair
  // and OpenSSL's record buffer, none of which a peek at the socket sees): a read that must not
  // wait asks every layer at once. It completes with "would block" when no whole record is there;
  // a record that only carries TLS housekeeping (a session ticket) is taken in on the way. The
  // start of a record, which OpenSSL keeps while it waits for the rest, is seen apart: its bytes
  // by SSL_has_pending(), a header alone (OpenSSL 3.0 counts it there no more) by the read state,
  // which is "RH" only between records.
  bool idle_and_open() override {
    auto& socket = stream_.next_layer().socket();
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    char byte;
    stream_.read_some(asio::buffer(&byte, 1), ec);
    SSL* ssl = stream_.native_handle();
    const bool idle = ec == asio::error::would_block && !SSL_has_pending(ssl) &&
                      std::string_view(SSL_rstate_string(ssl)) == "RH";
    error_code ignored;
    socket.non_blocking(false, ignored);
    return idle;
  }

 private:
  TlsConfigPtr tls_;  // the context outlives the stream
  asio::ssl::stream<beast::tcp_stream> stream_;
};

// Name resolution, TCP and, for https, TLS with the host's name checked, all by `deadline`.
asio::awaitable<Result<std::unique_ptr<Connection>, std::string>> open_connection(
    const ServerUrl& url, const TlsConfigPtr& tls, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // A resolution has no time limit of its own: a timer cancels it. The timer's handler shares the
  // resolver, so it may run after this frame is gone.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([resolver](error_code ec) {
    if (!ec) resolver->cancel();
  });
  auto [rec, endpoints] =
      co_await resolver->async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (rec == asio::error::operation_aborted) co_return err(std::string("tempo esgotado"));
  if (rec) co_return err(rec.message());

  std::unique_ptr<Connection> conn;
  TlsConnection* secure = nullptr;
  if (url.tls()) {
    if (!tls) co_return err(std::string("TLS não configurado"));
    auto made = std::make_unique<TlsConnection>(ex, tls);
    secure = made.get();
    conn = std::move(made);
  } else {
    conn = std::make_unique<PlainConnection>(ex);
  }
  conn->tcp().expires_at(deadline);
  auto [cec, ep] =
      co_await conn->tcp().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return err(text_of(cec));
  if (secure) {
    if (!SSL_set_tlsext_host_name(secure->stream().native_handle(), url.host.c_str()))
      co_return err(std::string("falha ao configurar o nome do servidor (SNI)"));
    secure->stream().set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [hec] = co_await secure->stream().async_handshake(asio::ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
    if (hec) co_return err(text_of(hec));
  }
  co_return conn;
}

// The request line, headers and body, in one wiped buffer.
WipingString write_request(const ServerUrl& url, const HttpRequest& pedido) {
  const auto method = method_text(pedido.method);
  const std::size_t body = pedido.json_body ? pedido.json_body->size() : 0;
  WipingString out;
  out.reserve(160 + method.size() + url.target.size() + url.host_header.size() +
              pedido.user_agent.size() + pedido.authorization.size() + body);
  const auto header = [&](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  out.append(method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
  header("Host", url.host_header);
  if (!pedido.user_agent.empty()) header("User-Agent", pedido.user_agent);
  if (!pedido.authorization.empty()) header("Authorization", pedido.authorization);
  if (pedido.json_body) header("Content-Type", "application/json");
  // A length for every body, and for an empty one where the method expects a body.
  if (pedido.json_body || pedido.method == HttpMethod::Post || pedido.method == HttpMethod::Put)
    header("Content-Length", std::to_string(body));
  out.append("\r\n");
  if (pedido.json_body) out.append(*pedido.json_body);
  return out;
}

// Feeds the parser from the connection until the head (`head_only`) or the whole answer is in.
asio::awaitable<error_code> read_answer(Connection& conn, WipingBuffer& buffer,
                                        AnswerParser& parser, bool head_only) {
  for (;;) {
    if (head_only ? parser.is_header_done() : parser.is_done()) co_return error_code{};
    if (buffer.size() > 0) {
      error_code ec;
      const auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    auto [rec, n] = co_await conn.read_some(buffer.prepare(kReadChunk));
    if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) {
      // An answer whose body runs until the connection ends is complete here.
      if (!parser.got_some()) co_return rec;
      error_code ec;
      parser.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
    buffer.commit(n);
  }
}

struct Exchange {
  std::optional<Result<HttpAnswer, std::string>> result;
  bool reusable = false;  // the connection may carry another request
  bool silent = false;    // it failed before the first byte of an answer
};

asio::awaitable<Exchange> exchange(Connection& conn, const ServerUrl& url,
                                   const HttpRequest& pedido, Clock::time_point total_deadline) {
  Exchange out;
  conn.tcp().expires_at(total_deadline);
  {
    const auto request = write_request(url, pedido);
    auto [wec, wn] = co_await conn.write(asio::buffer(request));
    if (wec) {
      out.result = err(text_of(wec));
      out.silent = wec != beast::error::timeout;
      co_return out;
    }
  }
  WipingBuffer buffer;  // bytes past one answer's end are the start of the next
  std::optional<AnswerParser> parsing;
  bool answered = false;  // some byte of an answer, interim or final, has arrived
  // Interim answers (1xx) are skipped, each on a parser of its own, up to a bound; 101 ends the
  // exchange, since the connection would speak another protocol after it.
  for (int interim = 0;; ++interim) {
    if (interim > kInterimAnswers) {
      out.result = err(std::string("respostas provisórias demais"));
      co_return out;
    }
    auto& p = parsing.emplace();
    // The head is read whatever length it announces, so that the status is known; an announced
    // length over the limit then makes the body unreadable without reading it. Bodies of other
    // framings (chunked, until the end) are bounded while they are read.
    p.body_limit(boost::none);
    const auto hec = co_await read_answer(conn, buffer, p, true);
    answered = answered || p.got_some();
    if (hec) {
      out.result = err(text_of(hec));
      out.silent = hec != beast::error::timeout && !answered;
      co_return out;
    }
    const auto status = p.get().result_int();
    if (status / 100 != 1 || status == 101) break;
  }
  auto& parser = *parsing;
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::retry_after); it != parser.get().end())
    answer.retry_after = std::string(it->value());
  if (const auto length = parser.content_length(); length && *length > pedido.body_limit) {
    out.result = std::move(answer);
    co_return out;
  }
  parser.body_limit(pedido.body_limit);
  parser.eager(true);
  const auto bec = co_await read_answer(conn, buffer, parser, false);
  // Running out of time is a failure of the exchange; any other fault leaves the body unread.
  if (bec == beast::error::timeout) {
    out.result = err(text_of(bec));
    co_return out;
  }
  if (!bec) answer.body.emplace(parser.get().body().data(), parser.get().body().size());
  // Kept only after a whole HTTP/1.1 answer that lets the connection stay open (every Connection
  // header counted) with nothing at all behind it.
  out.reusable = !bec && answer.status >= 200 && parser.get().version() == 11 &&
                 parser.keep_alive() && buffer.size() == 0 && Clock::now() < total_deadline &&
                 conn.idle_and_open();
  out.result = std::move(answer);
  co_return out;
}

std::string origin_of(const ServerUrl& url, const TlsConfigPtr& tls) {
  std::string key = url.tls() ? "https://" : "http://";
  key.append(url.host).append(":").append(url.port);
  if (url.tls())
    key.append("#").append(std::to_string(reinterpret_cast<std::uintptr_t>(tls.get())));
  return key;
}

}  // namespace

// -- the pool
// ----------------------------------------------------------------------------------------

// An idle connection belongs to its idle timer's pending wait (the handler holds it), so that an
// io_context destroyed first destroys it with its other work; the pool only points to it.
struct HttpConnectionPool::Impl : std::enable_shared_from_this<Impl> {
  struct Idle {
    Idle(std::string o, std::unique_ptr<Connection> c)
        : origin(std::move(o)), conn(std::move(c)), timer(conn->tcp().get_executor()) {}
    std::string origin;
    std::unique_ptr<Connection> conn;  // null once taken, expired or closed; under the pool's mutex
    asio::steady_timer timer;
  };

  explicit Impl(Limits l) : limits(l) {}

  // The newest kept connection to `origin` that is still open; those found closed are dropped.
  std::unique_ptr<Connection> take(const std::string& origin) {
    std::vector<std::unique_ptr<Connection>> closed;
    std::lock_guard lock(mutex);
    for (auto i = idle.size(); i-- > 0;) {
      auto entry = idle[i].lock();
      if (!entry || entry->origin != origin) continue;
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      entry->timer.cancel();
      if (!entry->conn) continue;
      if (entry->conn->idle_and_open()) return std::move(entry->conn);
      closed.push_back(std::move(entry->conn));
    }
    return nullptr;
  }

  void give_back(std::string origin, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    prune();
    const auto kept = std::count_if(idle.begin(), idle.end(), [&](const std::weak_ptr<Idle>& w) {
      auto e = w.lock();
      return e && e->origin == origin;
    });
    if (static_cast<std::size_t>(kept) >= limits.idle_per_host) return;  // closed on return
    conn->tcp().expires_never();
    auto entry = std::make_shared<Idle>(std::move(origin), std::move(conn));
    entry->timer.expires_after(limits.idle_timeout);
    entry->timer.async_wait([entry, weak = weak_from_this()](error_code ec) {
      if (ec) return;  // taken, or the pool closed it
      std::unique_ptr<Connection> ending;
      if (auto pool = weak.lock()) {
        std::lock_guard lock(pool->mutex);
        ending = std::move(entry->conn);
        pool->prune();
      }
    });
    idle.push_back(entry);
  }

  // Every idle connection closed now.
  void close_all() {
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard lock(mutex);
    for (auto& w : idle)
      if (auto e = w.lock()) {
        e->timer.cancel();
        if (e->conn) closing.push_back(std::move(e->conn));
      }
    idle.clear();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(idle.begin(), idle.end(), [](const std::weak_ptr<Idle>& w) {
          auto e = w.lock();
          return e && e->conn;
        }));
  }

  // Called with the mutex held.
  void prune() {
    std::erase_if(idle, [](const std::weak_ptr<Idle>& w) {
      auto e = w.lock();
      return !e || !e->conn;
    });
  }

  Limits limits;
  mutable std::mutex mutex;
  std::vector<std::weak_ptr<Idle>> idle;  // oldest first
};

HttpConnectionPool::HttpConnectionPool(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}
HttpConnectionPool::~HttpConnectionPool() { impl_->close_all(); }
std::size_t HttpConnectionPool::idle() const { return impl_->count(); }

// -- requests
// ----------------------------------------------------------------------------------------

asio::awaitable<Result<HttpAnswer, std::string>> http_request(const ServerUrl& url,
                                                              TlsConfigPtr tls,
                                                              const HttpRequest& pedido,
                                                              HttpConnectionPool* pool) {
  const auto total_deadline = Clock::now() + pedido.total_timeout;
  const std::string origin = pool ? origin_of(url, tls) : std::string();
  const bool repeatable = pedido.method != HttpMethod::Post;
  for (bool again = false;; again = true) {
    std::unique_ptr<Connection> conn;
    if (pool && !again) conn = pool->impl().take(origin);
    const bool kept = conn != nullptr;
    if (!conn) {
      auto opened = co_await open_connection(
          url, tls, std::min(Clock::now() + pedido.connect_timeout, total_deadline));
      if (!opened) co_return err(std::move(opened.error()));
      conn = std::move(*opened);
    }
    auto done = co_await exchange(*conn, url, pedido, total_deadline);
    // A kept connection the server closed just as it was taken: the request never reached it.
    if (kept && done.silent && repeatable && Clock::now() < total_deadline) continue;
    if (pool && done.reusable) pool->impl().give_back(origin, std::move(conn));
    co_return std::move(*done.result);
  }
}

asio::awaitable<Result<HttpAnswer, std::string>> http_post_json(const ServerUrl& url,
                                                                TlsConfigPtr tls, std::string body,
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
