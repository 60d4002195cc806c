/*
 * Turns the text of the kernel's socket tables into entries, one line at a time. A cursor moves
 * forward through the line, so the fields must be taken in their order, the unused ones too. A
 * field that is needed and does not parse drops its line, and the scan goes on with the next.
 */
#include "core/base/socket_table.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <string>

namespace ondix::net {

namespace {

// Past the last field it returns an empty view, which number() and endpoint() refuse, so a line
// cut short needs no check of its own.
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

std::optional<TableEndpoint> endpoint(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = field.substr(0, colon);
  TableEndpoint e;
  std::uint32_t port = 0;
  // Read into 32 bits: 19C40 parses as 105536 and the range test refuses it.
  if (!number(field.substr(colon + 1), port, 16) || port > 0xFFFF) return std::nullopt;
  e.port = static_cast<std::uint16_t>(port);
  if (address.size() == 32)
    e.v6 = true;
  else if (address.size() != 8)
    return std::nullopt;
  for (std::size_t i = 0; i < address.size() / 8; ++i)
    if (!number(address.substr(8 * i, 8), e.words[i], 16)) return std::nullopt;
  return e;
}

}  // namespace

bool TableEndpoint::is_ipv4(std::uint32_t ipv4) const {
  const std::uint32_t want = htonl(ipv4);
  if (!v6) return words[0] == want;
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF) && words[3] == want;
}

bool TableEndpoint::is_wildcard() const {
  // An IPv4 endpoint keeps words 1 to 3 at their initial zero, so one test serves both families.
  return words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
}

std::optional<TableEntry> parse_table_line(std::string_view line) {
  std::string_view rest = line;
  if (!next_field(rest).ends_with(":")) return std::nullopt;  // the heading line
  TableEntry entry;
  auto local = endpoint(next_field(rest));
  if (!local) return std::nullopt;
  auto remote = endpoint(next_field(rest));
  if (!remote) return std::nullopt;
  entry.local = *local;
  entry.remote = *remote;
  for (int skip = 0; skip < 4; ++skip) next_field(rest);  // st .. retrnsmt
  if (!number(next_field(rest), entry.uid, 10)) return std::nullopt;
  next_field(rest);  // timeout
  if (!number(next_field(rest), entry.inode, 10)) return std::nullopt;
  return entry;
}

bool scan_socket_tables(std::initializer_list<const char*> tables,
                        const std::function<bool(const TableEntry&)>& visit) {
  bool opened = false;
  for (const char* table : tables) {
    std::ifstream in(table);
    if (!in) continue;
    opened = true;
    std::string line;
    while (std::getline(in, line))
      if (auto entry = parse_table_line(line); entry && visit(*entry)) return true;
  }
  // Reached when no visit returned true, so a true result alone does not say that the visitor
  // found its entry.
  return opened;
}

}  // namespace ondix::net
