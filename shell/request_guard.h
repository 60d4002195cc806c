// The gate in front of every bridge request: a pure function from what the request says to what
// the server must do. No CORS header is ever produced and refusals carry no body, so nothing
// leaks to a page of another origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/launch_auth.h"

namespace ondix::shell {

// The path that trades a launch code for the cookie: "/_inicio?codigo=…&pagina=…&janela=…".
// Without the code it is a window's start address, refused like any request without the secret.
inline constexpr std::string_view kLaunchPath = "/_inicio";
// The path a page's leaving notice is posted to as it is unloaded:
// "POST /_fechando?janela=…&instancia=…" (the cookie required, as everywhere past the launch).
inline constexpr std::string_view kLeavingPath = "/_fechando";

struct RequestFacts {
  std::string_view method;  // "GET", "POST", …
  std::string_view target;  // path and query
  std::string_view host;    // Host header ("" when missing)
  std::optional<std::string_view> origin;
  std::string_view cookie;  // Cookie header ("" when missing)
  bool websocket_upgrade = false;
};

struct GuardResult {
  enum class Kind { allow, launch, unauthorized, forbidden };
  Kind kind;
  std::string location;  // launch: where the browser goes next
};

// `own_host` is "127.0.0.1:PORT"; `own_origin` is "http://127.0.0.1:PORT".
// - Host must equal own_host, and Origin, when present, own_origin (403 otherwise). Requests that
//   change something (anything but GET/HEAD) and the WebSocket upgrade must carry Origin.
// - GET of the launch path with a valid code: launch (cookie + redirect); with any other code: 401.
// - Everything else must carry the secret cookie (401 otherwise).
GuardResult check_request(LaunchAuth& auth, std::string_view own_host, std::string_view own_origin,
                          const RequestFacts& facts);

// True for a page name or window label that may travel in a URL or header: 1 to 64 of
// [A-Za-z0-9._-], not starting with ".".
bool is_plain_name(std::string_view s);

// The value of one query parameter (not decoded; our own values need no escapes), or nullopt.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name);

}  // namespace ondix::shell
