#include "shell/peer_user.h"

#include "core/base/socket_table.h"

namespace ondix::shell {
namespace {

bool is_connection(const net::TableEntry& e, std::uint32_t client_ipv4, std::uint16_t client_port,
                   std::uint32_t server_ipv4, std::uint16_t server_port) {
  return e.local.is_ipv4(client_ipv4) && e.local.port == client_port &&
         e.remote.is_ipv4(server_ipv4) && e.remote.port == server_port;
}

}  // namespace

namespace detail {

std::optional<uid_t> tcp_table_uid(std::string_view line, std::uint32_t client_ipv4,
                                   std::uint16_t client_port, std::uint32_t server_ipv4,
                                   std::uint16_t server_port) {
  const auto entry = net::parse_table_line(line);
  if (!entry || !is_connection(*entry, client_ipv4, client_port, server_ipv4, server_port))
    return std::nullopt;
  return entry->uid;
}

}  // namespace detail

std::optional<uid_t> tcp_client_uid(std::uint32_t client_ipv4, std::uint16_t client_port,
                                    std::uint32_t server_ipv4, std::uint16_t server_port,
                                    bool* tables_read) {
  std::optional<uid_t> uid;
  const bool read =
      net::scan_socket_tables({"/proc/net/tcp", "/proc/net/tcp6"}, [&](const net::TableEntry& e) {
        if (!is_connection(e, client_ipv4, client_port, server_ipv4, server_port)) return false;
        uid = e.uid;
        return true;
      });
  if (tables_read) *tables_read = read;
  return uid;
}

}  // namespace ondix::shell
