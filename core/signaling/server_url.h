// The configured server URL: its rules, and the URLs derived from it.
#pragma once

#include "core/base/result.h"

#include <string>
#include <string_view>

namespace ondix::signaling {

struct ServerUrlError {
  enum class Kind { Invalid, UnsupportedScheme, InsecureNotAllowed };
  Kind kind;
  std::string detail;  // Invalid: the parser's message or the URL; UnsupportedScheme: the scheme
  std::string text() const;
};

// An absolute http(s)/ws(s) URL, already checked. `text` is the whole URL; the parts are what a
// connection needs.
struct ServerUrl {
  std::string text;
  std::string scheme;       // "https", "http", "wss" or "ws"
  std::string host;         // as written, without brackets for IPv6
  std::string port;         // explicit or the scheme's default
  std::string target;       // path (and query) sent in the request line
  std::string host_header;  // host[:port] as written
  bool tls() const { return scheme == "https" || scheme == "wss"; }
};

// The server base URL: scheme http or https ("ws"/"wss" are taken as "http"/"https"), a host,
// a path ending in "/", no query or fragment. Plain http only for a loopback host
// (localhost, 127.0.0.0/8, ::1).
Result<ServerUrl, ServerUrlError> parse_server_url(std::string_view text);
// "ws" resolved against the base, with the scheme "wss" for https and "ws" otherwise.
Result<ServerUrl, ServerUrlError> websocket_url(const ServerUrl& base);
// "api/v1/<path>" resolved against the base.
Result<ServerUrl, ServerUrlError> api_url(const ServerUrl& base, std::string_view path);

// The URL text with any password replaced by "***", for log records. Text that does not parse
// as a URL is returned with everything between "://" and the last "@" before the host masked.
std::string mask_url_password(std::string_view text);

}  // namespace ondix::signaling
