// Whether a local UDP address belongs to this process.
//
// A tunnel's loopback port can be read by any local user (the system's socket table is public),
// so the first datagram to reach it need not come from the program's own WebRTC stack. The
// tunnel takes as its peer only an address that one of this process's UDP sockets is bound to.
#pragma once

#include <cstdint>
#include <string_view>

namespace ondix::turn {

// True when a UDP socket held by this process is bound to `ipv4:port` (host byte order), to the
// wildcard address at that port, or, for a dual-stack IPv6 socket, to the same address mapped or
// the IPv6 wildcard. Reads /proc: blocks briefly; false when the tables cannot be read.
bool own_udp_address(std::uint32_t ipv4, std::uint16_t port);

namespace detail {
// The socket inode of the entry in one line of /proc/net/udp or /proc/net/udp6 that is bound
// to `ipv4:port` as `own_udp_address` says; 0 for any other line. Exposed for tests.
std::uint64_t udp_table_match(std::string_view line, std::uint32_t ipv4, std::uint16_t port);
}  // namespace detail

}  // namespace ondix::turn
