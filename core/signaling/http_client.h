// The program's one HTTP(S) client: a request with an optional JSON body to the service, on a new
// connection, answered in full. Device registration and the account client both use it.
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
  std::string_view authorization;  // the Authorization header's value; empty: none
  std::optional<std::string_view> json_body;  // sent with "Content-Type: application/json"
  std::string_view user_agent;     // empty: none
  // `connect_timeout` bounds resolution, TCP and TLS; `total_timeout` the whole request, the
  // answer's body included.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration total_timeout = std::chrono::seconds(30);
  std::size_t body_limit = std::size_t{1} << 20;  // a longer answer body counts as unreadable
};

// Fails (with the layer's text) when the request cannot be sent or the answer's head does not
// arrive in time.
boost::asio::awaitable<Result<HttpAnswer, std::string>> http_request(const ServerUrl& url, TlsConfigPtr tls,
                                                                     const HttpRequest& request);

// A POST with a JSON body (device registration's form).
boost::asio::awaitable<Result<HttpAnswer, std::string>> http_post_json(
    const ServerUrl& url, TlsConfigPtr tls, std::string body, std::chrono::steady_clock::duration connect_timeout,
    std::chrono::steady_clock::duration total_timeout);

}  // namespace ondix::signaling
