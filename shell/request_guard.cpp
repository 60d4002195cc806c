/*
 * Decides on a request in a fixed order: host, then origin, then either the launch path with its
 * one-time code or the cookie. A wrong host or origin gives forbidden before a code can be spent.
 * A bad code or cookie gives unauthorized.
 */
#include "shell/request_guard.h"

#include <algorithm>

namespace ondix::shell {
// Page names and window labels travel in the launch URL; only plain names may reach the
// redirect's Location header.
bool is_plain_name(std::string_view s) {
  // No slash, percent sign, question mark or line break passes, so a name can neither add a path
  // step or parameter nor end the header; the first-character test also rules out "..".
  return !s.empty() && s.size() <= 64 && s.front() != '.' &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
         });
}

// The result is a view into target and is not percent-decoded. For /x?a=1&b&a=2, a gives 1 (the
// first match), b gives an empty value and c gives none.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
  }
  return std::nullopt;
}

GuardResult check_request(LaunchAuth& auth, std::string_view own_host, std::string_view own_origin,
                          const RequestFacts& f) {
  using K = GuardResult::Kind;
  if (f.host != own_host) return {K::forbidden, {}};
  // Browsers send no Origin on a plain navigation, so GET and HEAD may lack it; other methods and
  // WebSocket upgrades must show it.
  if (f.origin) {
    if (*f.origin != own_origin) return {K::forbidden, {}};
  } else if (f.websocket_upgrade || (f.method != "GET" && f.method != "HEAD")) {
    return {K::forbidden, {}};
  }
  const auto path = f.target.substr(0, f.target.find('?'));
  // Other requests to the launch path, such as HEAD, fall through to the cookie check.
  if (path == kLaunchPath && f.method == "GET" && !f.websocket_upgrade) {
    auto code = query_param(f.target, "codigo");
    auto page = query_param(f.target, "pagina");
    auto label = query_param(f.target, "janela");
    // The code is spent by any attempt that names it, even when the rest of the URL is wrong.
    if (!code || !auth.redeem(*code) || !page || !label || !is_plain_name(*page) ||
        !is_plain_name(*label))
      return {K::unauthorized, {}};
    std::string location = "/";
    location += *page;
    location += "?janela=";
    location += *label;
    return {K::launch, std::move(location)};
  }
  if (!auth.cookie_valid(f.cookie)) return {K::unauthorized, {}};
  return {K::allow, {}};
}

}  // namespace ondix::shell
