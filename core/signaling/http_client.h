// One HTTP(S) POST with a JSON body to the service: the transport of device registration.
#pragma once

#include "core/base/result.h"
#include "core/signaling/server_url.h"
#include "core/signaling/ws_connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace ondix::signaling {

struct HttpAnswer {
  unsigned status = 0;
  std::optional<std::string> body;  // nullopt: the head arrived but the body could not be read
};

// Fails (with the layer's text) when the request cannot be sent or the answer's head does not
// arrive. `connect_timeout` bounds resolution, TCP and TLS; `total_timeout` the whole request.
boost::asio::awaitable<Result<HttpAnswer, std::string>> http_post_json(
    const ServerUrl& url, TlsConfigPtr tls, std::string body, std::chrono::steady_clock::duration connect_timeout,
    std::chrono::steady_clock::duration total_timeout);

}  // namespace ondix::signaling
