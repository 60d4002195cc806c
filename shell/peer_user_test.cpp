#include "shell/peer_user.h"

#include <gtest/gtest.h>

#include <string>

namespace ondix::shell {
namespace {

TEST(PeerUser, TableLineOfTheConnectingSocket) {
  // Lines as the kernel writes them on this (little-endian) machine: 127.0.0.1 is 0100007F.
  // The client 127.0.0.1:40000 (9C40) is connected to the bridge 127.0.0.1:41000 (A028).
  const std::string tail = " 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0";
  const std::string v6 = "0000000000000000FFFF0000";
  struct Case {
    std::string line;
    std::optional<uid_t> uid;
  } cases[] = {
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode",
       std::nullopt},
      {"   3: 0100007F:9C40 0100007F:A028" + tail, 1000},
      {"   4: 0100007F:A028 0100007F:9C40" + tail, std::nullopt},  // the bridge's own end
      {"   5: 0100007F:9C41 0100007F:A028" + tail, std::nullopt},  // another client
      {"   6: 0100007F:9C40 0100007F:A029" + tail, std::nullopt},  // to another server
      {"   7: 00000000:9C40 00000000:0000 0A" + tail.substr(3), std::nullopt},  // a listener
      {"   8: " + v6 + "0100007F:9C40 " + v6 + "0100007F:A028" + tail, 1000},
      {"   9: 0100007F:9C40 0100007F:A028 01 00000000:00000000", std::nullopt},  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::tcp_table_uid(c.line, 0x7F000001, 40000, 0x7F000001, 41000), c.uid);
  }
}

}  // namespace
}  // namespace ondix::shell
