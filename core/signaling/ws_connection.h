// One WebSocket connection to the service (plain or TLS), behind plain types.
//
// Every member is called on the connection's executor, a strand, which the owner shares. Once
// connected, a reader runs in the background and queues every frame and event (text, binary,
// ping, pong, close, end of stream, read error); the owner takes them with `try_take` or
// `next_frame` and is woken through its listener. Pings from the service are answered by the
// WebSocket layer itself while reading. `abort` drops the socket at once, ending every pending
// operation; destroying the owner's reference after that is safe at any point.
#pragma once

#include "core/base/result.h"
#include "core/signaling/server_url.h"
#include "core/signaling/wake.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ondix::signaling {

// The TLS client configuration: TLS 1.2 and 1.3 only, server certificates verified against the
// system trust store and the URL's host name, no client certificate. Built anew by each user.
struct TlsClientConfig;
using TlsConfigPtr = std::shared_ptr<TlsClientConfig>;
Result<TlsConfigPtr, std::string> build_tls_client_config();

// WebSocket limits of the signaling connection.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr std::size_t kBufferBytes = 128 * 1024;

struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close, End, Error };
  Kind kind;
  std::string data;  // payload; Close: the reason; Error: the layer's text
  std::optional<std::uint16_t> close_code;
};

class WsConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // `tls` null: plain connection.
  static std::shared_ptr<WsConnection> create(boost::asio::any_io_executor strand,
                                              TlsConfigPtr tls);
  virtual ~WsConnection() = default;

  // Name resolution, TCP (no-delay), TLS, WebSocket handshake, all under one time limit.
  // Returns the error text; "tempo de conexão esgotado" when the limit was reached.
  virtual boost::asio::awaitable<std::optional<std::string>> connect(const ServerUrl& url,
                                                                     Clock::duration timeout) = 0;
  virtual std::optional<WsFrame> try_take() = 0;
  // The next frame, or nullopt when `deadline` passed first.
  virtual boost::asio::awaitable<std::optional<WsFrame>> next_frame(Clock::time_point deadline) = 0;
  // Also woken for every frame queued from now on.
  virtual void set_listener(std::shared_ptr<WakeSignal> listener) = 0;
  // One text frame; the error text on failure.
  virtual boost::asio::awaitable<std::optional<std::string>> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> send_ping() = 0;
  // Orderly close: a Close frame without code, then frames are discarded until the stream
  // ends; abandoned (socket dropped) after `bound`.
  virtual boost::asio::awaitable<void> close(Clock::duration bound) = 0;
  virtual void abort() = 0;
};

}  // namespace ondix::signaling
