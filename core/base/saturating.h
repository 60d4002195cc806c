// Sums of sizes and counters that a peer or a file can push past 64 bits stop at the maximum.
#pragma once

#include <cstdint>
#include <limits>

namespace ondix::base {

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace ondix::base
