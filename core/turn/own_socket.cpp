/*
 * Decides whether this process owns a local UDP address by comparing socket inodes from two places
 * in /proc. The socket tables give the inodes bound to the address, the links in /proc/self/fd
 * give those this process holds, and one inode in both sets is enough. The descriptors are read
 * after the tables, and not at all when no entry matches.
 */
#include "core/turn/own_socket.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include "core/base/socket_table.h"

namespace ondix::turn {
namespace {

std::set<std::uint64_t> own_socket_inodes() {
  std::set<std::uint64_t> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char target[64];
    const ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    // readlinkat writes no terminator, so the view takes its length from `n`.
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    std::uint64_t inode = 0;
    // `socket:[4242]` has 13 characters: skipping the 8 of the prefix and leaving out the bracket
    // gives 13 - 9 = 4 digits.
    const auto digits = t.substr(8, t.size() - 9);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc() && end == digits.data() + digits.size()) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

bool bound_to(const net::TableEntry& e, std::uint32_t ipv4, std::uint16_t port) {
  return e.local.port == port && (e.local.is_ipv4(ipv4) || e.local.is_wildcard());
}

}  // namespace

namespace detail {

std::uint64_t udp_table_match(std::string_view line, std::uint32_t ipv4, std::uint16_t port) {
  const auto entry = net::parse_table_line(line);
  return entry && bound_to(*entry, ipv4, port) ? entry->inode : 0;
}

}  // namespace detail

bool own_udp_address(std::uint32_t ipv4, std::uint16_t port) {
  std::set<std::uint64_t> candidates;
  net::scan_socket_tables({"/proc/net/udp", "/proc/net/udp6"}, [&](const net::TableEntry& e) {
    if (bound_to(e, ipv4, port)) candidates.insert(e.inode);
    return false;
  });
  if (candidates.empty()) return false;
  const auto own = own_socket_inodes();
  for (auto inode : candidates)
    if (own.count(inode)) return true;
  return false;
}

}  // namespace ondix::turn
