/*
 * Exercises both directions of the framing with messages built in memory: which datagrams may go
 * on a stream, and how a reader cuts a stream back into messages however the bytes arrive. The
 * helpers build messages whose length fields are right; tests for refusals then damage them or
 * feed bare headers.
 */
#include "core/turn/turn_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ondix::turn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = TurnFrameReader::Status;

// `length` counts what follows the 20-byte header: 300 gives 320 bytes, with 0x01 and 0x2C in the
// length field.
Bytes stun(std::size_t length, std::uint8_t fill = 0xAB) {
  Bytes b(20 + length, fill);
  b[0] = 0x00;
  b[1] = 0x01;
  b[2] = static_cast<std::uint8_t>(length >> 8);
  b[3] = static_cast<std::uint8_t>(length);
  return b;
}
// The length field leaves the padding out: 5 bytes with 3 of padding make 12 bytes that state 5.
Bytes channel_data(std::size_t length, std::size_t padding = 0) {
  Bytes b(4 + length + padding, 0x5A);
  b[0] = 0x40;
  b[1] = 0x00;
  b[2] = static_cast<std::uint8_t>(length >> 8);
  b[3] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 4 + length; i < b.size(); ++i) b[i] = 0;
  return b;
}

// Stands for one read from the stream: whatever is passed arrives in a single commit.
void feed(TurnFrameReader& r, const Bytes& bytes) {
  auto room = r.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  r.commit(bytes.size());
}

Bytes take(TurnFrameReader& r) {
  auto n = r.next();
  EXPECT_EQ(n.status, Status::Frame);
  return Bytes(n.frame.begin(), n.frame.end());
}

TEST(TurnFrame, OutgoingDatagrams) {
  EXPECT_EQ(outgoing_frame(stun(8))->size, 28u);
  EXPECT_EQ(outgoing_frame(stun(8))->padding, 0u);
  auto cd = outgoing_frame(channel_data(5));
  EXPECT_EQ(cd->size, 9u);
  EXPECT_EQ(cd->padding, 3u);  // 12 bytes on the wire
  // A ChannelData datagram that already carries its padding is sent once, padded once.
  auto padded = outgoing_frame(channel_data(5, 3));
  EXPECT_EQ(padded->size, 9u);
  EXPECT_EQ(padded->padding, 3u);
  EXPECT_EQ(outgoing_frame(channel_data(8))->padding, 0u);
  EXPECT_TRUE(outgoing_frame(stun(kMaxStunLength)));
  // Not exactly one message: nothing goes on the stream.
  EXPECT_FALSE(outgoing_frame(Bytes{0x00, 0x01, 0x00}));
  auto long_stun = stun(8);
  // 29 bytes where the header accounts for 28.
  long_stun.push_back(0);
  EXPECT_FALSE(outgoing_frame(long_stun));
  auto short_cd = channel_data(8);
  short_cd.pop_back();
  EXPECT_FALSE(outgoing_frame(short_cd));
  auto rtp = stun(8);
  // The top two bits of 0x80 are 2, neither STUN (0) nor ChannelData (1).
  rtp[0] = 0x80;
  EXPECT_FALSE(outgoing_frame(rtp));
}

TEST(TurnFrame, ReaderSplitsJoinsAndStripsPadding) {
  TurnFrameReader r;
  // Two messages in one read, then one split byte by byte.
  Bytes both = stun(4);
  auto cd = channel_data(5, 3);
  both.insert(both.end(), cd.begin(), cd.end());
  feed(r, both);
  EXPECT_EQ(take(r), stun(4));
  auto delivered = take(r);
  EXPECT_EQ(delivered.size(), 9u);
  EXPECT_EQ(delivered, Bytes(cd.begin(), cd.begin() + 9));
  EXPECT_EQ(r.next().status, Status::NeedMore);
  // The 3 padding bytes must be gone as well, or the next message would start in the wrong place.
  EXPECT_EQ(r.buffered(), 0u);

  // The largest message accepted, 65542 bytes, also makes the reader grow beyond its initial 8192.
  // Each byte but the last must leave it waiting.
  auto big = stun(kMaxStunLength, 0x11);
  for (std::size_t i = 0; i < big.size(); ++i) {
    feed(r, Bytes{big[i]});
    if (i + 1 < big.size()) {
      ASSERT_EQ(r.next().status, Status::NeedMore) << i;
    }
  }
  EXPECT_EQ(take(r), big);
}

TEST(TurnFrame, ReaderRefusesWhatCannotBeFramed) {
  {
    TurnFrameReader r;
    // Four bytes of header are enough for the refusal; no body is fed.
    feed(r, Bytes{0x00, 0x01, 0xFF, 0xF3});  // 65523
    EXPECT_EQ(r.next().status, Status::TooLarge);
  }
  {
    TurnFrameReader r;
    feed(r, Bytes{0x00, 0x01, 0xFF, 0xF2});  // 65522: waits for the rest
    EXPECT_EQ(r.next().status, Status::NeedMore);
  }
  {
    TurnFrameReader r;
    feed(r, Bytes{0x80});
    EXPECT_EQ(r.next().status, Status::Invalid);
  }
}

}  // namespace
}  // namespace ondix::turn
