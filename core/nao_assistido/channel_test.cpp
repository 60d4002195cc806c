/*
 * Exercises channel names and framing over real connected socket pairs. Each frame test writes on
 * one end and reads on the other, either through the matching functions or with hand-made bytes
 * that pin the wire format. Closing one end or staying silent produces the error texts that
 * callers receive.
 */
#include "core/nao_assistido/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/nao_assistido/unique_fd.h"

namespace ondix::nao_assistido {
namespace {

using namespace std::chrono_literals;

// Two connected stream sockets, each closed by its owner or earlier through reset, which is how
// the tests play a vanished peer.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ChannelName, FreshNamesAreValidAndTheRulesHold) {
  const auto a = make_channel_name(), b = make_channel_name();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), kChannelNameLength);
  EXPECT_TRUE(is_valid_channel_name(a));
  const std::string hex32(32, 'a');
  EXPECT_TRUE(
      is_valid_channel_name("ondix-viewer-cfg-" + std::string(16, 'A') + std::string(16, '9')));
  // In order: one digit short, one digit long, a wrong prefix of the right length, a non-hex last
  // digit, path characters at the right length, a short name and the empty name.
  for (const std::string& bad : {std::string("ondix-viewer-cfg-") + std::string(31, 'a'),
                                 std::string("ondix-viewer-cfg-") + std::string(33, 'a'),
                                 std::string("ondix-viewer-cfX-") + hex32,
                                 std::string("ondix-viewer-cfg-") + std::string(31, 'a') + "g",
                                 std::string("ondix-viewer-cfg-") + std::string(30, 'a') + "/.",
                                 std::string("ondix-canal"), std::string()}) {
    EXPECT_FALSE(is_valid_channel_name(bad)) << bad;
  }
  EXPECT_EQ(channel_socket_path("/tmp", a), std::filesystem::path("/tmp") / a / "canal");
}

TEST(Frames, RoundTripsIncludingEmptyAndLargestBodies) {
  Pair p;
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, kMaxFrameBytes}) {
    std::string body(size, 'x');
    // Writing needs its own thread: the largest frame is 65,540 bytes and may not fit the socket's
    // buffer, so the writer can depend on the reader draining it.
    std::thread writer([&] { EXPECT_FALSE(write_frame(p.a.get(), bytes(body), 5s)); });
    auto got = read_frame(p.b.get(), 5s);
    // Joined before the assertion, which may leave the test early; destroying a thread that is
    // still joinable ends the process.
    writer.join();
    ASSERT_TRUE(std::holds_alternative<SecretBytes>(got));
    EXPECT_EQ(std::get<SecretBytes>(got).size(), size);
  }
}

TEST(Frames, LengthIsLittleEndianAndBoundedOnReading) {
  Pair p;
  // 1 + 1 * 65,536 is one above the bound. Only the prefix is sent, so after the refusal the
  // socket is empty and the same pair can carry the next frame.
  std::uint8_t over[4] = {0x01, 0x00, 0x01, 0x00};  // 65,537
  ASSERT_FALSE(write_all(p.a.get(), over, 1s));
  EXPECT_EQ(std::get<std::string>(read_frame(p.b.get(), 1s)), "mensagem grande demais");
  std::uint8_t three[4] = {3, 0, 0, 0};
  ASSERT_FALSE(write_all(p.a.get(), three, 1s));
  ASSERT_FALSE(write_all(p.a.get(), bytes("abc"), 1s));
  auto got = read_frame(p.b.get(), 1s);
  ASSERT_TRUE(std::holds_alternative<SecretBytes>(got));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(std::get<SecretBytes>(got).data()), 3),
            "abc");
}

TEST(Frames, SilenceClosureAndDeadPeer) {
  {
    Pair p;
    EXPECT_EQ(std::get<std::string>(read_frame(p.b.get(), 30ms)), "tempo esgotado no pipe");
  }
  {
    Pair p;
    // Half of a length prefix, then closure: the reader gets two bytes, then end of stream, and
    // reports the closure rather than a short frame.
    std::uint8_t part[2] = {9, 0};
    ASSERT_FALSE(write_all(p.a.get(), part, 1s));
    p.a.reset();
    EXPECT_EQ(std::get<std::string>(read_frame(p.b.get(), 1s)), "pipe fechado");
  }
  {
    Pair p;
    p.b.reset();
    // Reaching this comparison also shows that writing to a closed peer raises no fatal signal.
    EXPECT_EQ(write_frame(p.a.get(), bytes("abc"), 1s), "pipe fechado");
  }
}

}  // namespace
}  // namespace ondix::nao_assistido
