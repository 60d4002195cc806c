// CONTRACT: the transport of the account client. One `AccountClient` per program run, shared by
// every account task through a shared_ptr; it is safe for concurrent use. Every call to the
// account service goes through `send_account_request`: URL built by `api_url` (base URL +
// "api/v1/" + path), "Authorization: Bearer <token>" only on authenticated requests, JSON body,
// 10 s to connect and 30 s for the whole exchange (the body included), answers up to
// `kAccountBodyLimit`. Connections are kept open between requests in the client's pool
// (http_client.h): a run of requests pays one connection, and one TLS handshake. Redirects are
// never followed: a 3xx is refused like any unexpected answer, so the token never travels to
// another address. A refused answer becomes an `AccountClientError` (errors.h); a `SessionExpired`
// also deletes the token (token_store.h).
//
// Coroutines run on the caller's executor (the asynchronous runtime); dropping one abandons its
// request. Credential-store calls go to the blocking pool given at creation. No lock is held
// across a request. Log target `ondix_core::conta`.
#pragma once

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/conta/errors.h"
#include "core/identity/identity.h"
#include "core/signaling/http_client.h"
#include "core/signaling/server_url.h"
#include "core/signaling/ws_connection.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::conta {

template <class T>
using Task = boost::asio::awaitable<T>;
using signaling::HttpMethod;
using signaling::ServerUrl;

// Largest answer body read; a longer one counts as a body that could not be read.
inline constexpr std::size_t kAccountBodyLimit = std::size_t{4} << 20;

struct AccountClientOptions {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration total_timeout = std::chrono::seconds(30);
  std::size_t body_limit = kAccountBodyLimit;
  signaling::HttpConnectionPool::Limits pool;
};

class AccountClient {
 public:
  // Use `account_http_client`.
  AccountClient(ServerUrl base_url, signaling::TlsConfigPtr tls,
                std::shared_ptr<identity::KeyStore> token_store, boost::asio::thread_pool& blocking,
                AccountClientOptions options);
  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;

  const ServerUrl& base_url() const { return base_url_; }
  const signaling::TlsConfigPtr& tls() const { return tls_; }
  const AccountClientOptions& options() const { return options_; }
  identity::KeyStore& token_store() const { return *token_store_; }
  boost::asio::thread_pool& blocking_pool() const { return *blocking_; }
  signaling::HttpConnectionPool& connections() { return connections_; }

  // The token slot (token_store.h): a plain lock held only for a check, a copy or a swap.
  struct Slot {
    std::mutex mutex;
    std::optional<SecretString> token;
  };
  Slot& slot() { return slot_; }

 private:
  ServerUrl base_url_;
  signaling::TlsConfigPtr tls_;  // null for a plain loopback base URL
  std::shared_ptr<identity::KeyStore> token_store_;
  boost::asio::thread_pool* blocking_;
  AccountClientOptions options_;
  Slot slot_;
  signaling::HttpConnectionPool connections_;
};

// `base_url` comes from `signaling::parse_server_url` (https, or http to a loopback host). The
// token slot starts empty; the stored token is read by `load_account_token`. Fails with `Tls`
// when the TLS configuration cannot be built.
Result<std::shared_ptr<AccountClient>, AccountClientError> account_http_client(
    const ServerUrl& base_url, std::shared_ptr<identity::KeyStore> token_store,
    boost::asio::thread_pool& blocking, AccountClientOptions options = {});

// Base URL + "api/v1/" + `path` with its leading "/" removed; a failure is kind `Url`.
Result<ServerUrl, AccountClientError> account_api_url(const AccountClient& client,
                                                      std::string_view path);

struct AccountRequest {
  HttpMethod method = HttpMethod::Get;
  ServerUrl url;
  std::optional<SecretString> body;  // compact JSON; sent with "Content-Type: application/json"
  bool authenticated = true;         // false only for auth/login, auth/register and auth/2fa
};

// A success answer (status 200..299). `body` nullopt: it could not be received whole.
struct AccountAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> body;
};

// Sends the request and waits for the whole answer. An authenticated request with no token
// returns `NoSession` without connecting. A transport failure or time limit is `Network`; a
// status outside 200..299 is decided by `map_account_error` from the status, the `code` of the
// body (when it reads as an account error) and the Retry-After header. The request body and the
// Authorization header are wiped once sent.
Task<Result<AccountAnswer, AccountClientError>> send_account_request(AccountClient& client,
                                                                     AccountRequest request);

// The body of a success answer read by `reader` (records.h); anything unreadable is
// `UnexpectedResponse` with the answer's status.
template <class T, class Reader>
Result<T, AccountClientError> read_account_json(const AccountAnswer& answer, Reader reader) {
  if (!answer.body) return err(AccountClientError::unexpected(answer.status));
  auto r = reader(std::string_view(*answer.body));
  if (!r) return err(AccountClientError::unexpected(answer.status));
  return std::move(*r);
}

// The e-mail for log records: trimmed, first character of the local part, "***@", the domain;
// "***" without "@".
std::string mask_email(std::string_view email);

}  // namespace ondix::conta
