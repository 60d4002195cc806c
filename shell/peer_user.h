// Which user holds the other end of a loopback TCP connection.
//
// The bridge's port and the browser's command line can be seen by every local user; the bridge
// serves only connections whose other end belongs to the program's own user, so another user's
// process can neither redeem a launch code it read there nor try its luck with requests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ondix::shell {

// The owner of the TCP socket bound to `client_ipv4:client_port` and connected to
// `server_ipv4:server_port` (addresses in host byte order), from the system's socket tables;
// none when no such socket is listed (it closed meanwhile). `tables_read` tells whether the
// system has the tables at all.
std::optional<uid_t> tcp_client_uid(std::uint32_t client_ipv4, std::uint16_t client_port,
                                    std::uint32_t server_ipv4, std::uint16_t server_port,
                                    bool* tables_read = nullptr);

// The same asked of the kernel for that one socket (a sock_diag query over `diag_socket`, a
// NETLINK_SOCK_DIAG socket the caller keeps), whatever the number of sockets on the system.
// `answered` is false when the kernel could not be asked (no such netlink family, a failed send);
// the caller then falls back to the tables. A socket only waiting out its close (TIME_WAIT) has
// no owner left and gives none.
std::optional<uid_t> tcp_client_uid_diag(int diag_socket, std::uint32_t client_ipv4,
                                         std::uint16_t client_port, std::uint32_t server_ipv4,
                                         std::uint16_t server_port, bool* answered);

// A NETLINK_SOCK_DIAG socket, close-on-exec; -1 when the system offers none.
int open_diag_socket();

namespace detail {
// The uid of one line of /proc/net/tcp or /proc/net/tcp6 when it is that socket (an IPv6 one
// with the IPv4 addresses mapped); none for any other line. Exposed for tests.
std::optional<uid_t> tcp_table_uid(std::string_view line, std::uint32_t client_ipv4,
                                   std::uint16_t client_port, std::uint32_t server_ipv4,
                                   std::uint16_t server_port);
}  // namespace detail

}  // namespace ondix::shell
