/*
 * Checks the table-line matcher against literal lines, so it needs neither a socket nor /proc.
 * Each case pairs a line with the inode expected for one fixed address and port, and 0 stands for
 * a line that must not match.
 */
#include "core/turn/own_socket.h"

#include <gtest/gtest.h>

namespace ondix::turn {
namespace {

TEST(OwnUdpAddress, TableLinesBoundToTheAddress) {
  // Lines as the kernel writes them on this (little-endian) machine: 127.0.0.1 is 0100007F.
  const std::string tail =
      " 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4242 2 0 0";
  // The IPv6 tail carries another inode than the IPv4 one, so a match also shows which tail was
  // parsed.
  const std::string tail6 =
      " 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000  1000  "
      "      0 4343 2 0 0";
  struct Case {
    std::string line;
    std::uint64_t inode;
  } cases[] = {
      {"   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode ref pointer drops",
       0},
      {"  955: 0100007F:805E" + tail, 4242},                           // 127.0.0.1:32862
      {"  955: 00000000:805E" + tail, 4242},                           // 0.0.0.0:32862
      {"  955: 0100007F:805F" + tail, 0},                              // another port
      {"  955: 0200007F:805E" + tail, 0},                              // 127.0.0.2
      {"  585: 00000000000000000000000000000000:805E" + tail6, 4343},  // [::]:32862
      {"  585: 0000000000000000FFFF00000100007F:805E" + tail6, 4343},  // [::ffff:127.0.0.1]
      {"  585: 0000000000000000FFFF00000200007F:805E" + tail6, 0},
      {"  585: 00000000000000000000000001000000:805E" + tail6, 0},  // [::1]
      {"  955: 0100007F:805E 00000000:0000 07", 0},                 // cut short
  };
  for (const auto& c : cases) {
    // The loop uses EXPECT, so one failing line does not hide the others; the trace names it.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::udp_table_match(c.line, 0x7F000001, 0x805E), c.inode);
  }
}

}  // namespace
}  // namespace ondix::turn
