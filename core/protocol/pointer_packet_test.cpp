/*
 * Checks the packet encoding, the acceptance rule and the reader's stored number. Packets are
 * built with the encoder and fed back through the decoder, so the two are tested against each
 * other, while one literal byte array pins the layout itself.
 */
#include "core/protocol/pointer_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ondix::protocol {
namespace {

TEST(PointerPacket, EncodesScaledLittleEndian) {
  // 0.5 scales to 32767.5, rounds up to 32768 = 0x8000 and is sent as 00 80; the four distinct
  // sequence bytes expose any swapped order.
  EXPECT_EQ(encode_pointer_packet(0.5, 1.0, 0x04030201u),
            (std::array<std::uint8_t, 8>{0x00, 0x80, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last two cases straddle the rounding step: 1.0 + 0.5 floors to 1, while 0.4999 + 0.5
  // floors to 0.
  const struct {
    double f;
    std::uint16_t v;
  } cases[] = {{0.0, 0}, {1.0, 65535}, {0.5, 32768}, {-0.2, 0},          {1.3, 65535},
               {nan, 0}, {inf, 0},     {-inf, 0},    {1.0 / 65535.0, 1}, {0.4999 / 65535.0, 0}};
  for (const auto& c : cases) {
    const auto p = encode_pointer_packet(c.f, c.f, 1);
    const auto v = accept_pointer_packet(p, std::nullopt);
    ASSERT_TRUE(v.accepted);
    EXPECT_EQ(v.accepted->x, c.v) << c.f;
    EXPECT_EQ(v.accepted->y, c.v) << c.f;
  }
  EXPECT_EQ(pointer_fraction(65535), 1.0f);
  EXPECT_EQ(pointer_fraction(0), 0.0f);
}

TEST(PointerPacket, ReaderSequenceRule) {
  PointerPacketReader reader;
  const auto packet = [](std::uint32_t seq) { return encode_pointer_packet(0.25, 0.75, seq); };
  // The first packet of a channel is taken whatever its number.
  ASSERT_TRUE(reader.accept(packet(6)));
  EXPECT_FALSE(reader.accept(packet(5)));
  EXPECT_TRUE(reader.accept(packet(6)));  // equal number: accepted again
  const auto seven = reader.accept(packet(7));
  ASSERT_TRUE(seven);
  // 0.25 gives 16383.75, rounded up to 16384; 0.75 gives 49151.25, rounded down to 49151.
  EXPECT_EQ(*seven, (PointerPacket{16384, 49151, 7}));
  EXPECT_EQ(reader.last_accepted(), 7u);

  // Wrong lengths leave the last number alone.
  const std::uint8_t seven_bytes[7] = {};
  const std::uint8_t nine_bytes[9] = {};
  EXPECT_FALSE(reader.accept(seven_bytes));
  EXPECT_FALSE(reader.accept(nine_bytes));
  EXPECT_FALSE(reader.accept({}));
  EXPECT_EQ(reader.last_accepted(), 7u);
  // Still stale after the wrong lengths, since 6 is below the kept 7.
  EXPECT_FALSE(reader.accept(packet(6)));

  PointerPacketReader fresh;
  // Number 0 is accepted because an absent last number is distinct from a stored 0.
  EXPECT_TRUE(fresh.accept(packet(0)));
}

TEST(PointerPacket, DropReasons) {
  const auto p = encode_pointer_packet(0, 0, 3);
  EXPECT_EQ(accept_pointer_packet(p, 4u).drop, PointerDrop::Stale);
  EXPECT_EQ(accept_pointer_packet(std::span(p).first(7), std::nullopt).drop,
            PointerDrop::WrongLength);
  EXPECT_TRUE(accept_pointer_packet(p, 3u).accepted);
  EXPECT_TRUE(
      accept_pointer_packet(encode_pointer_packet(0, 0, 0xFFFFFFFFu), 0xFFFFFFFEu).accepted);
}

}  // namespace
}  // namespace ondix::protocol
