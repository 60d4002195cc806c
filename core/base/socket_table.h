// The system's tables of sockets (/proc/net/tcp, tcp6, udp, udp6): one line a socket, with its
// local and remote address, the uid that owns it and its inode. Every local user can read them,
// which is how the program tells which user (or whether this process) holds the other end of a
// loopback connection.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace ondix::net {

// "ADDR:PORT" as the kernel writes it: the address as its raw network-order words printed as
// host-order hex numbers (one for IPv4, four for IPv6), the port in hex.
struct TableEndpoint {
  std::array<std::uint32_t, 4> words{};  // network byte order; only words[0] for IPv4
  bool v6 = false;
  std::uint16_t port = 0;

  // The IPv4 address `ipv4` (host byte order) itself, or as an IPv4-mapped IPv6 address.
  bool is_ipv4(std::uint32_t ipv4) const;
  // 0.0.0.0 or ::.
  bool is_wildcard() const;
};

struct TableEntry {
  TableEndpoint local;
  TableEndpoint remote;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// One line of a table ("sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
// uid timeout inode ..."); none for the heading line or a line not of that form.
std::optional<TableEntry> parse_table_line(std::string_view line);

// Hands every entry of the `tables` (paths, read in order) to `visit` until it returns true.
// False when none of the tables could be opened.
bool scan_socket_tables(std::initializer_list<const char*> tables,
                        const std::function<bool(const TableEntry&)>& visit);

}  // namespace ondix::net
