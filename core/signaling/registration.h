// Device registration: the device's public key sent to the service for a nine-digit ID.
// Log target ondix_core::identity. Nothing here retries; the caller decides.
#pragma once

#include "core/identity/identity.h"
#include "core/signaling/server_url.h"
#include "core/signaling/ws_connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::signaling {

enum class ApiErrorCode { InvalidRequest, AlreadyRegistered, RateLimited, Internal, Unknown };
std::string_view api_error_code_to_string(ApiErrorCode code);  // "rate_limited", …
std::string_view api_error_code_display(ApiErrorCode code);    // RateLimited, …

struct RegistrationError {
  enum class Kind {
    Identity,
    KeyAlreadyRegistered,
    Refused,
    UnexpectedResponse,
    Network,
    Tls,
    ServerUrl
  };
  Kind kind;
  std::optional<identity::IdentityError> identity;
  std::uint16_t status = 0;                   // Refused, UnexpectedResponse
  ApiErrorCode code = ApiErrorCode::Unknown;  // Refused
  std::string detail;                         // Network, Tls, ServerUrl (its whole text)
  std::string text() const;
};

struct RegistrationClient {
  ServerUrl base_url;
  TlsConfigPtr tls;  // null for a plain loopback server
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration total_timeout = std::chrono::seconds(30);
};

Result<RegistrationClient, RegistrationError> build_api_http_client(const ServerUrl& base_url);

// {"public_key","name","os","version"}, compact; `os` is "linux" on this build.
std::string serialize_register_device_body(const identity::DeviceIdentity& identity,
                                           std::string_view version);

// What an answer means: the ID, or the error. `body` nullopt: it could not be read.
Result<identity::DeviceId, RegistrationError> classify_registration_answer(
    unsigned status, const std::optional<std::string>& body);

// Returns the identity's ID at once when it has one. On success the ID is put into the
// identity and the record saved (a failed save is `Identity`, with the ID kept in memory).
boost::asio::awaitable<Result<identity::DeviceId, RegistrationError>> register_device(
    const RegistrationClient& client, identity::DeviceIdentity& identity,
    identity::DeviceRecordStore& records, std::string_view version);
// Registers the same key again after the service stopped knowing the device ID.
boost::asio::awaitable<Result<identity::DeviceId, RegistrationError>> reregister_device(
    const RegistrationClient& client, identity::DeviceIdentity& identity,
    identity::DeviceRecordStore& records, std::string_view version);

}  // namespace ondix::signaling
