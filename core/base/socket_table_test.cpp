/*
 * Checks the parser on fixed lines, then the scan on the running kernel's tables. The fixed lines
 * cover IPv4, IPv4-mapped IPv6 and malformed input. The live part opens a loopback connection and
 * looks for its client end, so it needs a readable /proc and a working loopback.
 */
#include "core/base/socket_table.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ondix::net {
namespace {

using boost::asio::ip::tcp;

TEST(SocketTable, LinesAsTheKernelWritesThem) {
  // On this (little-endian) machine 127.0.0.1 is 0100007F; 9C40 is port 40000.
  const auto v4 = parse_table_line(
      "   3: 0100007F:9C40 0100007F:A028 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0000000000000000 20 4 30 10 -1");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->local.is_ipv4(0x7F000001));
  EXPECT_FALSE(v4->local.is_wildcard());
  EXPECT_EQ(v4->local.port, 40000);
  EXPECT_TRUE(v4->remote.is_ipv4(0x7F000001));
  EXPECT_EQ(v4->remote.port, 41000);
  EXPECT_EQ(v4->uid, 1000u);
  EXPECT_EQ(v4->inode, 4242u);

  const auto v6 = parse_table_line(
      "  0: 0000000000000000FFFF00000100007F:9C40 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 77 1 0000000000000000 100 0 0 10 0");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->local.is_ipv4(0x7F000001)) << "IPv4-mapped";
  EXPECT_TRUE(v6->remote.is_wildcard());
  EXPECT_FALSE(v6->remote.is_ipv4(0));
  EXPECT_EQ(v6->uid, 0u);
  EXPECT_EQ(v6->inode, 77u);

  for (const char* bad : {
           "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode",
           "   3: 0100007F:9C40 0100007F:A028 01 00000000:00000000",        // cut short
           "   3: 0100007F9C40 0100007F:A028 01 0:0 00:0 0 1000 0 4242",    // no port
           "   3: 7F:9C40 0100007F:A028 01 0:0 00:0 0 1000 0 4242",         // short address
           "   3: 0100007F:19C40 0100007F:A028 01 0:0 00:0 0 1000 0 4242",  // port too large
           "   3: 0100007F:9C40 0100007F:A028 01 0:0 00:0 0 mil 0 4242",    // uid not a number
           "",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_table_line(bad));
  }
}

// The live tables list a loopback connection of this process under its uid and inode.
TEST(SocketTable, ListsOurOwnLoopbackConnection) {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose a free port, which local_endpoint() then tells.
  tcp::acceptor server(io, {boost::asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  // No accept is needed: the kernel completes the handshake for a listening socket by itself.
  client.connect(server.local_endpoint());
  const auto mine = client.local_endpoint();
  struct stat st {};
  ASSERT_EQ(::fstat(client.native_handle(), &st), 0);

  std::optional<TableEntry> found;
  const bool read =
      scan_socket_tables({"/proc/net/tcp", "/proc/net/tcp6"}, [&](const TableEntry& e) {
        // The connection's two ends are listed with their ports swapped; matching the local port
        // to the client's picks the end whose inode fstat gave.
        if (!e.local.is_ipv4(0x7F000001) || e.local.port != mine.port() ||
            e.remote.port != server.local_endpoint().port())
          return false;
        found = e;
        return true;
      });
  EXPECT_TRUE(read);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, ::geteuid());
  EXPECT_EQ(found->inode, st.st_ino);
  // This visitor would accept any entry, so false can only mean that no table was opened.
  EXPECT_FALSE(
      scan_socket_tables({"/proc/net/ondix-nenhuma"}, [](const TableEntry&) { return true; }));
}

}  // namespace
}  // namespace ondix::net
