// The server task: checks the server URL, loads the device identity, registers the device when
// it has no ID, publishes the identity, starts the signaling client and feeds its events to the
// application (server messages to the state machine, connection changes to the server status).
// On failure it shows why, waits (back-off or `ox_tentar_novamente`) and starts over.
//
// What it drives is reached through `ServerBackend`, so the task runs against the real identity
// store, registration client and signaling client (make_server_backend) or against a fake.
#pragma once

#include "app/sessao/app_state.h"
#include "core/signaling/client.h"

#include <variant>

namespace ondix::app::sessao {

// A refused or failed registration, as much of it as the retry rule needs.
struct RegistrationFailure {
  // ClientUnavailable: the registration client could not be built (re-registration only; the
  // registration maps that failure to Network or Other itself).
  enum class Kind {
    KeyAlreadyRegistered,
    Refused,
    UnexpectedResponse,
    Network,
    ClientUnavailable,
    Other
  };
  Kind kind = Kind::Other;
  std::uint16_t http_status = 0;  // Refused, UnexpectedResponse
  std::string code;               // Refused: the ApiErrorCode's wire name
  std::string text;               // display text for the log
};

class SignalingEventSource {
 public:
  virtual ~SignalingEventSource() = default;
  // The next event; nullopt once the client has ended and every event was taken. Cancelling the
  // wait loses nothing the task still needs.
  virtual rt::Task<std::optional<signaling::SignalingEvent>> next() = 0;
};

struct SignalingSession {
  std::shared_ptr<SignalingLink> link;
  std::unique_ptr<SignalingEventSource> events;
};

class ServerBackend {
 public:
  virtual ~ServerBackend() = default;
  // Parses the configured server URL; the error text when it is invalid.
  virtual std::optional<std::string> check_server_url() = 0;
  // Loads (and with `replace_key` replaces the key of) the identity on the blocking pool; the
  // error's display text on failure. A thrown exception is a failed job.
  virtual rt::Task<std::variant<identity::DeviceIdentity, std::string>> load_identity(
      bool replace_key) = 0;
  // On success the identity holds its device ID (saved to its record).
  virtual rt::Task<std::optional<RegistrationFailure>> register_device(
      identity::DeviceIdentity& id) = 0;
  // After `unknown_device`: clears the stored ID and registers the same key again.
  virtual rt::Task<std::optional<RegistrationFailure>> reregister_device(
      identity::DeviceIdentity& id) = 0;
  virtual std::variant<SignalingSession, std::string> spawn_signaling(
      std::shared_ptr<const identity::DeviceIdentity> id) = 0;
};

// Runs until the program ends (or at once after an invalid server URL).
rt::Task<void> run_server_task(std::shared_ptr<AppState> app,
                               std::shared_ptr<ServerBackend> backend);

// The signaling client of core/signaling behind the session core's interfaces.
std::variant<SignalingSession, std::string> spawn_real_signaling(
    boost::asio::any_io_executor executor, signaling::SignalingConfig config,
    std::shared_ptr<const identity::DeviceIdentity> id);

}  // namespace ondix::app::sessao
