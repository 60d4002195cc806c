// Internal to ws_connection_plain.cpp and ws_connection_tls.cpp: the WebSocket connection over
// Beast, as a template over the stream type. Each stream type is instantiated in its own
// translation unit, which keeps the memory and time of each compilation bounded.
#pragma once

#include "core/signaling/ws_connection.h"

#include "core/signaling/tls_context.h"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <type_traits>

namespace ondix::signaling::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

inline constexpr std::string_view kTimeoutText = "tempo de conexão esgotado";

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The background reader and the control callback fill `frames_` through `push`; the owner empties
// it through `try_take` and `next_frame`. The fields have no lock because all of this runs on the
// one strand.
template <class Ws>
class Connection : public WsConnection, public std::enable_shared_from_this<Connection<Ws>> {
 public:
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

  Connection(asio::any_io_executor strand, TlsConfigPtr tls)
      : strand_(strand),
        tls_(std::move(tls)),
        resolver_(strand),
        own_wake_(strand),
        close_timer_(strand) {
    // The stream sits in an optional so that it can be built here: only the TLS stream takes a
    // context.
    if constexpr (kTls)
      ws_.emplace(strand, tls_->context);
    else
      ws_.emplace(strand);
  }

  asio::awaitable<std::optional<std::string>> connect(const ServerUrl& url,
                                                      Clock::duration timeout) override {
    // One deadline covers all the steps: with a limit of 10 s, a resolution that takes 3 s leaves
    // 7 s for TCP, TLS and the WebSocket handshake together. The resolver has no time limit of its
    // own, so it races a timer.
    const auto deadline = Clock::now() + timeout;
    auto self = this->shared_from_this();
    asio::steady_timer timer(strand_, deadline);
    auto resolved = co_await (
        resolver_.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (resolved.index() == 1)
      co_return std::string(aborted_ ? "conexão abandonada" : kTimeoutText);
    auto [rec, endpoints] = std::get<0>(resolved);
    // `abort` cancels the resolver, but a result may already be on its way. Testing the flag
    // before the error gives the abandonment text and keeps a socket from being opened after
    // `abort`.
    if (aborted_) co_return std::string("conexão abandonada");
    if (rec) co_return rec.message();

    auto& lowest = beast::get_lowest_layer(*ws_);
    // Holds for each operation below until `expires_never`.
    lowest.expires_at(deadline);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return failure(cec);
    error_code ignore;
    lowest.socket().set_option(tcp::no_delay(true), ignore);

    if constexpr (kTls) {
      auto& ssl = ws_->next_layer();
      // The name travels in the first handshake message, so it must be set before the handshake
      // starts.
      if (!SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str()))
        co_return std::string("falha ao configurar o nome do servidor (SNI)");
      // Peer verification alone checks the certificate chain; this callback also ties the
      // certificate to the host asked for.
      ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
      if (hec) co_return failure(hec);
    }

    ws_->read_message_max(kMaxMessageBytes);
    ws_->write_buffer_bytes(kBufferBytes);
    ws_->auto_fragment(false);
    // The WebSocket layer's own timers stay off: the deadline on the TCP stream bounds this
    // handshake, `close` brings its own bound, and an idle connection is not ended here.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    auto [wec] = co_await ws_->async_handshake(url.host_header, url.target,
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) co_return failure(wec);
    // Without this the connect deadline would later cut off reads on a working connection.
    lowest.expires_never();
    // The callback is stored inside the stream this object owns, so a shared pointer in it would
    // be a cycle that never frees the connection. Close frames are skipped because the reader
    // queues them with their code and reason.
    ws_->control_callback([weak = this->weak_from_this()](websocket::frame_type kind,
                                                          beast::string_view payload) {
      auto self = weak.lock();
      if (!self || kind == websocket::frame_type::close) return;
      self->push({kind == websocket::frame_type::ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong,
                  std::string(payload), std::nullopt});
    });
    asio::co_spawn(strand_, reader(self), asio::detached);
    co_return std::nullopt;
  }

  std::optional<WsFrame> try_take() override {
    if (frames_.empty()) return std::nullopt;
    WsFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  asio::awaitable<std::optional<WsFrame>> next_frame(Clock::time_point deadline) override {
    auto self = this->shared_from_this();
    for (;;) {
      if (auto f = try_take()) co_return f;
      // A wake may be left over from a frame already taken, hence the loop. The second look at the
      // queue returns a frame that arrived just as the deadline passed.
      if (!co_await own_wake_.wait_until(deadline) && frames_.empty()) co_return std::nullopt;
    }
  }

  void set_listener(std::shared_ptr<WakeSignal> listener) override {
    listener_ = std::move(listener);
  }

  // `text` is taken by value: the write buffer only points at it, and the coroutine keeps it alive
  // until the write ends.
  asio::awaitable<std::optional<std::string>> send_text(std::string text) override {
    auto self = this->shared_from_this();
    ws_->text(true);
    auto [ec, n] =
        co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> send_ping() override {
    auto self = this->shared_from_this();
    auto [ec] = co_await ws_->async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<void> close(Clock::duration bound) override {
    auto self = this->shared_from_this();
    const auto deadline = Clock::now() + bound;
    close_timer_.expires_at(deadline);
    // Bounds `async_close` itself, which could otherwise wait on a silent peer. Cancelling the
    // timer delivers an error here, so no abort follows from it.
    close_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->abort();
    });
    // After a successful close the loop waits for the reader to finish, waking on each queued
    // frame and checking again; a failed close goes straight to `abort`.
    auto [ec] =
        co_await ws_->async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
    while (!ec && !reader_done_ && Clock::now() < deadline) co_await own_wake_.wait_until(deadline);
    close_timer_.cancel();
    abort();
  }

  void abort() override {
    aborted_ = true;
    resolver_.cancel();
    // Errors are ignored because the socket may be unopened or already closed, as when the timer
    // in `close` fired before the call at its end.
    error_code ignore;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignore);
    sock.close(ignore);
    // Lets a waiter in `next_frame` or `close` check its condition again.
    own_wake_.wake();
  }

 private:
  std::string failure(error_code ec) const {
    // The timeout is tested first, so an expired deadline keeps its own text; after `abort` the
    // raw cancellation error is replaced by the abandonment text.
    if (ec == beast::error::timeout) return std::string(kTimeoutText);
    if (aborted_) return "conexão abandonada";
    return ec.message();
  }

  // The frame is queued before the wakes, so whoever wakes finds it.
  void push(WsFrame f) {
    frames_.push_back(std::move(f));
    own_wake_.wake();
    if (listener_) listener_->wake();
  }

  // The shared pointer in the coroutine keeps the connection alive while a read is pending, even
  // after the owner lets go; `abort` makes that read end.
  static asio::awaitable<void> reader(std::shared_ptr<Connection> self) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed) {
        // A Close frame with code 1000 gives 1000; one without a code gives nullopt.
        const auto& r = self->ws_->reason();
        std::optional<std::uint16_t> code;
        if (r.code != websocket::close_code::none) code = static_cast<std::uint16_t>(r.code);
        self->push({WsFrame::Kind::Close, std::string(r.reason.data(), r.reason.size()), code});
        break;
      }
      // The stream ended without a Close frame; for TLS that includes a peer that dropped TCP
      // without its close alert.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        self->push({WsFrame::Kind::End, {}, std::nullopt});
        break;
      }
      if (ec) {
        self->push({WsFrame::Kind::Error, ec.message(), std::nullopt});
        break;
      }
      self->push({self->ws_->got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                  beast::buffers_to_string(buffer.data()), std::nullopt});
    }
    // Set after the last frame is queued; `close` waits for it.
    self->reader_done_ = true;
    self->own_wake_.wake();
  }

  asio::any_io_executor strand_;
  TlsConfigPtr tls_;
  tcp::resolver resolver_;
  std::optional<Ws> ws_;
  std::deque<WsFrame> frames_;
  // Kept apart from `listener_`: a signal holds one permit, so two waiters on the same one could
  // take each other's wake.
  WakeSignal own_wake_;
  std::shared_ptr<WakeSignal> listener_;
  asio::steady_timer close_timer_;
  bool reader_done_ = false;
  bool aborted_ = false;
};

std::shared_ptr<WsConnection> make_plain_connection(boost::asio::any_io_executor strand);
std::shared_ptr<WsConnection> make_tls_connection(boost::asio::any_io_executor strand,
                                                  TlsConfigPtr tls);

}  // namespace ondix::signaling::detail
