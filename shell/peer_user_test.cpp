#include "shell/peer_user.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The kernel names the owner of one connected socket by its addresses, and none for a socket
// that does not exist.
TEST(PeerUser, TheKernelNamesTheOwnerOfOneSocket) {
  const int diag = open_diag_socket();
  if (diag < 0) GTEST_SKIP() << "no NETLINK_SOCK_DIAG here";
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in from{};
  len = sizeof from;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len), 0);
  const std::uint16_t client_port = ntohs(from.sin_port), server_port = ntohs(at.sin_port);

  bool answered = false;
  EXPECT_EQ(tcp_client_uid_diag(diag, 0x7F000001, client_port, 0x7F000001, server_port, &answered),
            ::geteuid());
  EXPECT_TRUE(answered);
  // A client port that no socket to this server holds.
  const std::uint16_t unused = client_port == 1 ? 2 : 1;
  EXPECT_EQ(tcp_client_uid_diag(diag, 0x7F000001, unused, 0x7F000001, server_port, &answered),
            std::nullopt);
  EXPECT_TRUE(answered);
  for (int fd : {client, server, diag}) ::close(fd);
}

}  // namespace
}  // namespace ondix::shell
