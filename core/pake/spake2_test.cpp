/*
 * Tests the SPAKE2 exchange in four ways: fixed scalars must reproduce known messages and a known
 * key, random runs must agree only under equal passwords, malformed peer messages must be refused,
 * and the multiplication counter must advance as promised. Finishing consumes a state, so every
 * finish needs a start of its own. The fixed-scalar helper makes those starts repeatable.
 */
#include "core/pake/spake2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "core/pake/test_util.h"

namespace ondix::pake {
namespace {

using testing::text_bytes;
using testing::tohex;
using testing::unhex;

// The published vector of the Ed25519 construction: pw "password", idA "idA", idB "idB" and
// the two scalars below (little-endian encodings of the published decimal values).
constexpr std::string_view kX = "25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605";
constexpr std::string_view kY = "9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f";
// 66 hexadecimal digits, that is 33 bytes: the side byte 41 or 42, then the 32-byte point.
constexpr std::string_view kMsgA =
    "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9";
constexpr std::string_view kMsgB =
    "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309";
constexpr std::string_view kKey =
    "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1";

// Starts one side with its fixed scalar, so its message is the same on every call. The decoded
// scalar stays alive until the start has copied it into the state.
Spake2Start start_vector(Side side) {
  const auto scalar = unhex(side == Side::A ? kX : kY);
  return spake2_start_with_scalar(side, text_bytes("password"), text_bytes("idA"),
                                  text_bytes("idB"),
                                  std::span<const std::uint8_t, 32>(scalar.data(), 32));
}

TEST(Spake2, ReproducesThePublishedVectorByteForByte) {
  auto a = start_vector(Side::A);
  auto b = start_vector(Side::B);
  EXPECT_EQ(tohex(a.message), kMsgA);
  EXPECT_EQ(tohex(b.message), kMsgB);
  auto ka = spake2_finish_raw(std::move(a.state), b.message);
  auto kb = spake2_finish_raw(std::move(b.state), a.message);
  ASSERT_TRUE(ka && kb);
  // Both sides must reach the same key, although each removes the other's blinding with a
  // different point.
  EXPECT_EQ(tohex(ka->span()), kKey);
  EXPECT_EQ(tohex(kb->span()), kKey);
}

TEST(Spake2, RandomScalarsAgreeOnlyWithTheSamePassword) {
  auto a = spake2_start_raw(Side::A, text_bytes("pw1"), text_bytes("a"), text_bytes("b"));
  auto b = spake2_start_raw(Side::B, text_bytes("pw1"), text_bytes("a"), text_bytes("b"));
  auto c = spake2_start_raw(Side::B, text_bytes("pw2"), text_bytes("a"), text_bytes("b"));
  const auto a_msg = a.message;
  auto ka = spake2_finish_raw(std::move(a.state), b.message);
  auto kb = spake2_finish_raw(std::move(b.state), a_msg);
  // A wrong password is not an error at this stage: finish still returns a key, just another one.
  // The mismatch shows only when the keys are compared.
  auto kc = spake2_finish_raw(std::move(c.state), a_msg);
  ASSERT_TRUE(ka && kb && kc);
  EXPECT_EQ(tohex(ka->span()), tohex(kb->span()));
  EXPECT_NE(tohex(ka->span()), tohex(kc->span()));
}

// Builds a side byte followed by the point. With a 32-byte point the result has the required 33
// bytes, so a refusal comes from the side byte or the point, not from the length.
std::vector<std::uint8_t> with_side(std::uint8_t side, std::span<const std::uint8_t> point) {
  std::vector<std::uint8_t> m(1 + point.size());
  m[0] = side;
  std::copy(point.begin(), point.end(), m.begin() + 1);
  return m;
}

TEST(Spake2, RefusesBadPeerMessages) {
  // A point of order 8 and the identity.
  const auto small_order =
      unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  auto identity = std::vector<std::uint8_t>(32, 0);
  // The identity is x = 0, y = 1, and the encoding stores y little-endian, so the first byte is 1
  // and the rest are 0.
  identity[0] = 1;
  // y = p: a non-canonical encoding.
  const auto non_canonical =
      unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // An honest B message plus a small-order point: on the curve, off the main subgroup.
  const auto honest = unhex(kMsgB);
  std::array<std::uint8_t, 32> mixed{};
  // The addition succeeds because both inputs are on the curve; it does not require them to be in
  // the main subgroup.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), honest.data() + 1, small_order.data()), 0);

  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      std::vector<std::uint8_t>(honest.begin(), honest.end() - 1),  // 32 bytes
      [&] {
        auto v = honest;
        v.push_back(0);
        return v;
      }(),                                            // 34 bytes
      with_side(0x41, std::span(honest).subspan(1)),  // wrong side byte
      with_side(0x53, std::span(honest).subspan(1)),
      with_side(0x42, small_order),
      with_side(0x42, identity),
      with_side(0x42, non_canonical),
      with_side(0x42, mixed),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // A fresh state for each case, because finish takes it even when it refuses the message.
    auto a = start_vector(Side::A);
    EXPECT_FALSE(spake2_finish_raw(std::move(a.state), bad[i])) << "case " << i;
  }
  // Control case: the unaltered message is accepted by the same setup, so the refusals above stem
  // from the alterations.
  auto a = start_vector(Side::A);
  EXPECT_TRUE(spake2_finish_raw(std::move(a.state), honest));
}

TEST(Spake2, CountsTwoScalarMultiplicationsPerStartAndPerFinish) {
  // The counter runs on for the whole thread and other tests advance it too, so only differences
  // from this reading are meaningful.
  const auto before = spake2_scalarmult_count();
  auto a = start_vector(Side::A);
  EXPECT_EQ(spake2_scalarmult_count() - before, 2u);
  const auto msg_b = unhex(kMsgB);
  // Must succeed for the count to hold: a message refused by the length, side or point check
  // returns before any multiplication, leaving the difference at 2 instead of 4.
  ASSERT_TRUE(spake2_finish_raw(std::move(a.state), msg_b));
  EXPECT_EQ(spake2_scalarmult_count() - before, 4u);
}

}  // namespace
}  // namespace ondix::pake
