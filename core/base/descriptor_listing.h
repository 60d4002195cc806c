#pragma once

// For tests of the programs we start: which descriptors a child kept, read from what
// `ls -l /proc/self/fd` printed inside it.

#include <string>
#include <string_view>
#include <vector>

namespace ondix {

// The listing's lines for descriptors other than the three standard ones, leaving out the one
// descriptor ls opens itself (its own /proc/<pid>/fd folder).
inline std::vector<std::string> extra_descriptors(std::string_view listing) {
  std::vector<std::string> extra;
  std::size_t at = 0;
  while (at < listing.size()) {
    const auto nl = listing.find('\n', at);
    const std::string line(listing.substr(at, nl - at));
    at = nl == std::string_view::npos ? listing.size() : nl + 1;
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // "total 0"
    const auto fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
    if (fd <= 2 || line.find("/fd", arrow) != std::string::npos) continue;
    extra.push_back(line);
  }
  return extra;
}

}  // namespace ondix
