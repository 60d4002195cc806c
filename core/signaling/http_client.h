// The program's one HTTP(S) client: a request with an optional JSON body to the service, answered
// in full. Device registration and the account client both use it.
//
// Without a pool each request goes on a new connection, closed after the answer. With a pool
// (`HttpConnectionPool`) a connection that a complete answer left open is kept for the next
// request to the same origin.
//
// Redirects are never followed (a 3xx is handed back like any other status). Headers and body of
// the request are held in buffers wiped when the request is released, since they may carry a
// bearer token or a password.
#pragma once

#include "core/base/result.h"
#include "core/signaling/server_url.h"
#include "core/signaling/ws_connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::signaling {

enum class HttpMethod { Get, Post, Put, Delete };

struct HttpAnswer {
  unsigned status = 0;
  std::optional<std::string> body;  // nullopt: the head arrived but the body could not be read
  std::optional<std::string> retry_after;  // the first Retry-After header's value
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Post;
  std::string_view authorization;             // the Authorization header's value; empty: none
  std::optional<std::string_view> json_body;  // sent with "Content-Type: application/json"
  std::string_view user_agent;                // empty: none
  // `connect_timeout` bounds resolution, TCP and TLS of a new connection; `total_timeout` the
  // whole request, the answer's body included.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration total_timeout = std::chrono::seconds(30);
  std::size_t body_limit = std::size_t{1} << 20;  // a longer answer body counts as unreadable
};

// Open connections kept between requests, per origin (scheme, host, port and TLS configuration).
// A connection serves one request at a time; it comes back to the pool only after a complete
// answer that lets it stay open (HTTP/1.1, no "Connection: close", the whole body read in time)
// with nothing behind it: a byte more at the socket or inside TLS, a TLS close alert among them,
// means the service is out of step and the connection is closed. At most `idle_per_host` idle
// connections are kept per origin (one more is closed); each is closed after `idle_timeout`
// without a request; all are closed when the pool is destroyed. A kept connection that the server
// has closed meanwhile is never used.
//
// Safe for concurrent use from the threads of one io_context, the one its requests run on.
// Destroying the pool closes its idle connections soon after; an io_context destroyed first
// closes them itself.
class HttpConnectionPool {
 public:
  struct Limits {
    std::size_t idle_per_host = 4;
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  };
  HttpConnectionPool() : HttpConnectionPool(Limits{}) {}
  explicit HttpConnectionPool(Limits limits);
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  // Idle connections kept now, every origin together.
  std::size_t idle() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Fails (with the layer's text) when the request cannot be sent or the answer's head does not
// arrive in time. Interim answers (1xx but 101) are skipped, up to a few, and the final one is
// handed back; a 101 is handed back as it is. With `pool`, a kept connection to the origin is used
// first; a GET, PUT or DELETE (requests that may be repeated without changing their effect) whose
// kept connection fails before the answer's first byte is sent again, once, on a new connection. A
// POST is never sent twice: it fails with the connection.
boost::asio::awaitable<Result<HttpAnswer, std::string>> http_request(
    const ServerUrl& url, TlsConfigPtr tls, const HttpRequest& request,
    HttpConnectionPool* pool = nullptr);

// A POST with a JSON body (device registration's form), on a new connection.
boost::asio::awaitable<Result<HttpAnswer, std::string>> http_post_json(
    const ServerUrl& url, TlsConfigPtr tls, std::string body,
    std::chrono::steady_clock::duration connect_timeout,
    std::chrono::steady_clock::duration total_timeout);

}  // namespace ondix::signaling
