#include "shell/peer_user.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <string>

namespace ondix::shell {
namespace {

std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto space = rest.find(' ');
  const auto field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
  return field;
}

template <class T>
bool number(std::string_view s, T& out, int base) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// "ADDR:PORT" as the kernel writes it: the address as raw network-order words printed as
// host-order hex numbers (one for IPv4, four for IPv6), the port in hex.
bool is_endpoint(std::string_view field, std::uint32_t ipv4, std::uint16_t port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const auto address = field.substr(0, colon);
  std::uint32_t p = 0;
  if (!number(field.substr(colon + 1), p, 16) || p != port) return false;
  const std::uint32_t want = htonl(ipv4);
  std::uint32_t w[4] = {};
  if (address.size() == 8) return number(address, w[0], 16) && w[0] == want;
  if (address.size() != 32) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!number(address.substr(8 * i, 8), w[i], 16)) return false;
  return w[0] == 0 && w[1] == 0 && w[2] == htonl(0xFFFF) && w[3] == want;
}

}  // namespace

namespace detail {

std::optional<uid_t> tcp_table_uid(std::string_view line, std::uint32_t client_ipv4,
                                   std::uint16_t client_port, std::uint32_t server_ipv4,
                                   std::uint16_t server_port) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
  std::string_view rest = line;
  if (!next_field(rest).ends_with(":")) return std::nullopt;  // the heading line
  if (!is_endpoint(next_field(rest), client_ipv4, client_port)) return std::nullopt;
  if (!is_endpoint(next_field(rest), server_ipv4, server_port)) return std::nullopt;
  for (int skip = 0; skip < 4; ++skip) next_field(rest);  // st .. retrnsmt
  uid_t uid = 0;
  if (!number(next_field(rest), uid, 10)) return std::nullopt;
  return uid;
}

}  // namespace detail

std::optional<uid_t> tcp_client_uid(std::uint32_t client_ipv4, std::uint16_t client_port,
                                    std::uint32_t server_ipv4, std::uint16_t server_port,
                                    bool* tables_read) {
  if (tables_read) *tables_read = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (in && tables_read) *tables_read = true;
    std::string line;
    while (std::getline(in, line))
      if (auto uid =
              detail::tcp_table_uid(line, client_ipv4, client_port, server_ipv4, server_port))
        return uid;
  }
  return std::nullopt;
}

}  // namespace ondix::shell
