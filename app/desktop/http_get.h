// One HTTP(S) GET whose body is handed over as it arrives: the updater's transport.
//
// Plain http only for a loopback host. Resolution, TCP and TLS must finish within
// `connect_timeout`; after that every read must bring bytes within `idle_timeout`, so a stalled
// server ends the request however long the body is. TLS checks the certificate against the
// system's trust store and the host name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace ondix::app {

struct HttpGetOptions {
  std::string accept;
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  // Called once with the answer's status and its Content-Length (none when absent or not a
  // decimal number); an error text ends the request.
  std::function<std::optional<std::string>(unsigned status, std::optional<std::uint64_t> length)>
      on_head;
  // Called for every piece of the body; an error text ends the request.
  std::function<std::optional<std::string>(std::span<const char> bytes)> on_body;
};

// None when the whole body arrived; else the reason (a body shorter than its Content-Length, or
// cut off before its chunked end, is an error).
boost::asio::awaitable<std::optional<std::string>> http_get(std::string url,
                                                            HttpGetOptions options);

}  // namespace ondix::app
