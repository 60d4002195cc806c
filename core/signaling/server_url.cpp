#include "core/signaling/server_url.h"

#include <fmt/format.h>
#include <boost/url.hpp>

#include <algorithm>
#include <cctype>

namespace ondix::signaling {
namespace urls = boost::urls;

std::string ServerUrlError::text() const {
  switch (kind) {
    case Kind::Invalid:
      return fmt::format("URL inválida: {}", detail);
    case Kind::UnsupportedScheme:
      return fmt::format("esquema não suportado: {} (use https ou wss)", detail);
    case Kind::InsecureNotAllowed:
      return "conexão sem TLS só é permitida em desenvolvimento";
  }
  return {};
}

namespace {

ServerUrl describe(const urls::url& u) {
  ServerUrl out;
  out.text = std::string(u.buffer());
  out.scheme = std::string(u.scheme());
  if (u.host_type() == urls::host_type::ipv6)
    out.host = u.host_ipv6_address().to_string();
  else
    out.host = u.host();
  out.port = u.has_port() ? std::string(u.port()) : (out.tls() ? "443" : "80");
  // The request target: the path ("/" when empty), then "?" and the query when present.
  const urls::pct_string_view path = u.encoded_path();
  const urls::pct_string_view query = u.encoded_query();
  std::string target;
  target.reserve(path.size() + query.size() + 2);
  if (path.empty()) target.push_back('/');
  target.append(path.data(), path.size());
  if (u.has_query()) {
    target.push_back('?');
    target.append(query.data(), query.size());
  }
  out.target = std::move(target);
  out.host_header = std::string(u.encoded_host_and_port());
  return out;
}

bool is_loopback(const urls::url& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name: {
      std::string h = u.host();
      std::transform(h.begin(), h.end(), h.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      return h == "localhost";
    }
    default:
      return false;
  }
}

}  // namespace

Result<ServerUrl, ServerUrlError> parse_server_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return err(ServerUrlError{ServerUrlError::Kind::Invalid, parsed.error().message()});
  urls::url u(*parsed);
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme == "ws")
    scheme = "http";
  else if (scheme == "wss")
    scheme = "https";
  else if (scheme != "http" && scheme != "https")
    return err(ServerUrlError{ServerUrlError::Kind::UnsupportedScheme, std::string(u.scheme())});
  try {
    u.set_scheme(scheme);
  } catch (const std::exception&) {
    return err(ServerUrlError{ServerUrlError::Kind::Invalid, mask_url_password(text)});
  }
  // The error text reaches the log: never with the URL's password.
  if (!u.has_authority() || u.encoded_host().empty())
    return err(ServerUrlError{ServerUrlError::Kind::Invalid, mask_url_password(text)});
  if (scheme == "http" && !is_loopback(u))
    return err(ServerUrlError{ServerUrlError::Kind::InsecureNotAllowed, {}});
  std::string path(u.encoded_path());
  if (path.empty())
    u.set_path_absolute(true);
  else if (path.back() != '/')
    u.set_encoded_path(path + "/");
  u.remove_query();
  u.remove_fragment();
  return describe(u);
}

namespace {
Result<ServerUrl, ServerUrlError> resolve(const ServerUrl& base, std::string_view ref,
                                          std::string_view scheme) {
  auto b = urls::parse_absolute_uri(base.text);
  auto r = urls::parse_relative_ref(ref);
  if (!b || !r)
    return err(ServerUrlError{ServerUrlError::Kind::Invalid,
                              b ? r.error().message() : b.error().message()});
  urls::url dest;
  auto res = urls::resolve(*b, *r, dest);
  if (!res) return err(ServerUrlError{ServerUrlError::Kind::Invalid, res.error().message()});
  try {
    dest.set_scheme(scheme);
  } catch (const std::exception&) {
    return err(ServerUrlError{ServerUrlError::Kind::Invalid, mask_url_password(dest.buffer())});
  }
  return describe(dest);
}
}  // namespace

Result<ServerUrl, ServerUrlError> websocket_url(const ServerUrl& base) {
  return resolve(base, "ws", base.scheme == "https" ? "wss" : "ws");
}

Result<ServerUrl, ServerUrlError> api_url(const ServerUrl& base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return resolve(base, "api/v1/" + std::string(path), base.scheme);
}

std::string mask_url_password(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (parsed) {
    urls::url u(*parsed);
    if (u.has_password()) u.set_password("***");
    return std::string(u.buffer());
  }
  std::string out(text);
  const auto start = out.find("://");
  if (start == std::string::npos) return out;
  const auto at = out.rfind('@');
  if (at == std::string::npos || at < start) return out;
  return out.substr(0, start + 3) + "***" + out.substr(at);
}

}  // namespace ondix::signaling
