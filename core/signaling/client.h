// The signaling client: one task that keeps this device logged in to the service.
//
// It connects and logs in, then multiplexes the WebSocket between the messages the program
// sends (a queue of 64 commands, each answered after its frame was written), the messages the
// service sends (events), a keep-alive ping and an idle watchdog; after a failure it reports
// why, waits a randomised exponential back-off and connects again. A refusal of the login with
// a code other than "unknown" stops it. The task runs on its own strand of the runtime; the
// handle and the event queue may be used from any thread.
#pragma once

#include "core/identity/identity.h"
#include "core/signaling/errors.h"
#include "core/signaling/server_url.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace ondix::signaling {

using Duration = std::chrono::steady_clock::duration;

// The timers are configuration so that tests can make them small.
struct SignalingConfig {
  ServerUrl server_url;
  Duration ping_interval = std::chrono::seconds(20);
  Duration idle_timeout = std::chrono::seconds(60);
  Duration connect_timeout = std::chrono::seconds(15);
  Duration auth_timeout = std::chrono::seconds(15);
  Duration backoff_base = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(60);
  // Bound of the orderly close when stopping while connected.
  Duration close_bound = std::chrono::seconds(2);
};

struct SignalingStatus {
  enum class Kind { Connecting, Connected, Disconnected, Reconnecting, Stopped };
  Kind kind;
  DeviceId device_id{};                 // Connected
  std::optional<SignalingError> error;  // Disconnected
  Duration delay{};                     // Reconnecting
  std::optional<AuthErrorCode> code;    // Stopped: the refusal's code, none when stopped on request
};

using SignalingEvent = std::variant<ServerMessage, SignalingStatus>;

struct SignalingStartError {
  enum class Kind { NotRegistered, Url, Tls };
  Kind kind;
  std::optional<ServerUrlError> url;
  std::string detail;
  std::string text() const;
};

// Randomised exponential back-off.
struct Backoff {
  Duration base;
  Duration max;
  std::uint32_t attempt = 0;
};
// 53 random bits from the system's cryptographic generator; nullopt when it fails.
std::optional<std::uint64_t> system_random53();
// min(base × 2^min(attempt, 20), max) × (0.5 + 0.5 u), u = random53 / 2^53 (0.5 when the
// generator fails); advances the attempt counter.
Duration next_backoff_delay(
    Backoff& b, const std::function<std::optional<std::uint64_t>()>& random53 = system_random53);

class ClientCore;

// The receiving end of the (unbounded) event queue. One reader.
class SignalingEvents {
 public:
  explicit SignalingEvents(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  // Events sent after the reader is gone are discarded; the client keeps running.
  ~SignalingEvents();
  SignalingEvents(const SignalingEvents&) = delete;
  SignalingEvents& operator=(const SignalingEvents&) = delete;
  // The next event; nullopt once the task has ended and every event was taken.
  boost::asio::awaitable<std::optional<SignalingEvent>> next();

 private:
  std::shared_ptr<ClientCore> core_;
};

class SignalingHandle {
 public:
  explicit SignalingHandle(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  // Dropping the handle stops the client as a stop request does.
  ~SignalingHandle();
  SignalingHandle(const SignalingHandle&) = delete;
  SignalingHandle& operator=(const SignalingHandle&) = delete;

  // Waits for room in the queue and then for the client's reply, which comes after the frame
  // was written. While not connected the reply is NotConnected at once; nothing is kept for a
  // later connection.
  boost::asio::awaitable<Result<void, SignalingSendError>> send(ClientMessage message);
  // Raises the stop signal and waits until the task has ended.
  static boost::asio::awaitable<void> shutdown(std::unique_ptr<SignalingHandle> handle);

 private:
  std::shared_ptr<ClientCore> core_;
};

struct SignalingClient {
  std::unique_ptr<SignalingHandle> handle;
  std::unique_ptr<SignalingEvents> events;
};

// Starts the client task on a strand of `executor` and returns at once.
Result<SignalingClient, SignalingStartError> spawn_signaling_client(
    boost::asio::any_io_executor executor, SignalingConfig config,
    std::shared_ptr<const identity::DeviceIdentity> identity);

}  // namespace ondix::signaling
