#include "core/turn/own_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <string>

namespace ondix::turn {
namespace {

// A hex field of the table, read as the kernel wrote it.
bool hex32(std::string_view s, std::uint32_t& out) {
  if (s.size() != 8) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto space = rest.find(' ');
  const auto field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
  return field;
}

std::set<std::uint64_t> own_socket_inodes() {
  std::set<std::uint64_t> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char target[64];
    const ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    std::uint64_t inode = 0;
    const auto digits = t.substr(8, t.size() - 9);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc() && end == digits.data() + digits.size()) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

}  // namespace

namespace detail {

std::uint64_t udp_table_match(std::string_view line, std::uint32_t ipv4, std::uint16_t port) {
  // "  sl  local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
  std::string_view rest = line;
  if (!next_field(rest).ends_with(":")) return 0;  // the heading line
  const auto local = next_field(rest);
  const auto colon = local.find(':');
  if (colon == std::string_view::npos) return 0;
  const auto address = local.substr(0, colon), port_text = local.substr(colon + 1);
  std::uint32_t bound_port = 0;
  const auto [port_end, port_ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), bound_port, 16);
  if (port_ec != std::errc() || port_end != port_text.data() + port_text.size() ||
      bound_port != port)
    return 0;
  // Addresses are the raw network-order words, printed as host-order numbers.
  const std::uint32_t want = htonl(ipv4);
  bool matches = false;
  if (address.size() == 8) {
    std::uint32_t a = 0;
    matches = hex32(address, a) && (a == want || a == 0);
  } else if (address.size() == 32) {
    std::uint32_t w[4];
    for (int i = 0; i < 4; ++i)
      if (!hex32(address.substr(static_cast<std::size_t>(8 * i), 8), w[i])) return 0;
    const bool any = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
    const bool mapped = w[0] == 0 && w[1] == 0 && w[2] == htonl(0xFFFF) && w[3] == want;
    matches = any || mapped;
  }
  if (!matches) return 0;
  for (int skip = 0; skip < 7; ++skip) next_field(rest);  // rem_address .. timeout
  const auto inode_text = next_field(rest);
  std::uint64_t inode = 0;
  const auto [end, ec] =
      std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
  if (ec != std::errc() || end != inode_text.data() + inode_text.size()) return 0;
  return inode;
}

}  // namespace detail

bool own_udp_address(std::uint32_t ipv4, std::uint16_t port) {
  std::set<std::uint64_t> candidates;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line))
      if (auto inode = detail::udp_table_match(line, ipv4, port)) candidates.insert(inode);
  }
  if (candidates.empty()) return false;
  const auto own = own_socket_inodes();
  for (auto inode : candidates)
    if (own.count(inode)) return true;
  return false;
}

}  // namespace ondix::turn
