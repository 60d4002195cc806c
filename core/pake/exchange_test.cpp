/*
 * Checks the shared computations one by one: byte layouts, key agreement between sides A and B,
 * MAC checks, the commitment, the code and the error texts. Layout tests pin exact offsets,
 * because a change there would stop peers from agreeing. The SPAKE2 tests run both sides
 * in-process, starting each one and finishing it with the other's message.
 */
#include "core/pake/exchange.h"

#include <gtest/gtest.h>

#include "core/pake/labels.h"
#include "core/pake/test_util.h"

namespace ondix::pake {
namespace {

using testing::tohex;

// Gives readable, distinct fingerprints: fp(1) holds 1 to 32 and fp(100) holds 100 to 131.
Fingerprint fp(std::uint8_t seed) {
  Fingerprint f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + i);
  return f;
}

TEST(Exchange, IdentityLayout) {
  const auto id = spake2_identity(kRoleController, 1);
  ASSERT_EQ(id.size(), 31u);
  EXPECT_EQ(std::string(id.begin(), id.begin() + 20), labels::kPake);
  const std::array<std::uint8_t, 11> tail = {0x2F, 0x41, 0x3A, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), id.begin() + 20));
  // Eight different bytes make any wrong byte order visible. Skipping 21 bytes leaves the role,
  // the colon and the ID.
  const auto host = spake2_identity(kRoleHost, 0x0102030405060708ull);
  EXPECT_EQ(tohex(std::span(host).subspan(21)), "423a0102030405060708");
}

TEST(Exchange, SlotPasswordsHaveTheirWidths) {
  const auto assisted = assisted_slot_password();
  ASSERT_EQ(assisted.size(), 30u);
  EXPECT_EQ(assisted[29], 0);
  std::array<std::uint8_t, 32> verifier{};
  // A nonzero fill marks where the verifier begins and ends: byte 26 is still the separator, while
  // 27 and 58 are its first and last bytes.
  verifier.fill(0xAB);
  const auto fixed = fixed_slot_password_from_verifier(verifier);
  ASSERT_EQ(fixed.size(), 59u);
  EXPECT_EQ(fixed[26], 0);
  EXPECT_EQ(fixed[27], 0xAB);
  EXPECT_EQ(fixed[58], 0xAB);
}

TEST(Exchange, BothSidesDeriveTheSameKeysAndDistinctConfirmAndSessionKeys) {
  const auto pw = assisted_slot_password();
  // Both sides pass the controller's ID 7 first and the host's ID 9 second, whichever side they
  // play.
  auto a = spake2_start(Side::A, pw.span(), 7, 9);
  auto b = spake2_start(Side::B, pw.span(), 7, 9);
  const auto a_msg = a.message;
  auto ka = spake2_finish(std::move(a.state), b.message);
  auto kb = spake2_finish(std::move(b.state), a_msg);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(tohex(ka->confirm_key.span()), tohex(kb->confirm_key.span()));
  EXPECT_EQ(tohex(ka->session_key.span()), tohex(kb->session_key.span()));
  // The two keys come from one secret and differ only through their HKDF labels.
  EXPECT_NE(tohex(ka->confirm_key.span()), tohex(ka->session_key.span()));
}

TEST(Exchange, SwappedDeviceIdsGiveDifferentKeys) {
  const auto pw = assisted_slot_password();
  auto a = spake2_start(Side::A, pw.span(), 7, 9);
  // Side B names the devices the other way round. Both finishes still succeed, so only the
  // differing keys reveal the disagreement.
  auto b = spake2_start(Side::B, pw.span(), 9, 7);
  const auto a_msg = a.message;
  auto ka = spake2_finish(std::move(a.state), b.message);
  auto kb = spake2_finish(std::move(b.state), a_msg);
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(tohex(ka->session_key.span()), tohex(kb->session_key.span()));
}

TEST(Exchange, FinishRefusesAMessageOfTheOwnSide) {
  const auto pw = assisted_slot_password();
  auto a = spake2_start(Side::A, pw.span(), 1, 2);
  // A second start of side A supplies a well-formed message from the wrong side, as if a peer's
  // own kind of message were sent back to it.
  auto other_a = spake2_start(Side::A, pw.span(), 1, 2);
  auto r = spake2_finish(std::move(a.state), other_a.message);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PakeError::Kind::InvalidSpake2);
}

TEST(Exchange, ConfirmMacVerification) {
  Key32 key;
  key.data()[0] = 5;
  const auto c = fp(1), h = fp(100);
  const Mac mac = confirm_mac(key, kRoleController, c, h);
  EXPECT_TRUE(verify_confirm_mac(key, kRoleController, c, h, mac));
  // Role, swapped fingerprints, other key.
  EXPECT_FALSE(verify_confirm_mac(key, kRoleHost, c, h, mac));
  EXPECT_FALSE(verify_confirm_mac(key, kRoleController, h, c, mac));
  Key32 other;
  EXPECT_FALSE(verify_confirm_mac(other, kRoleController, c, h, mac));
  // Lengths and a difference in the last byte only.
  std::vector<std::uint8_t> v(mac.begin(), mac.end());
  // A correct but truncated MAC must fail, and so must the 33-byte one below, whose first 32 bytes
  // are all correct.
  EXPECT_FALSE(verify_confirm_mac(key, kRoleController, c, h, std::span(v).first(31)));
  v.push_back(0);
  EXPECT_FALSE(verify_confirm_mac(key, kRoleController, c, h, v));
  v.pop_back();
  // Flips one bit of the last byte, which a comparison that stopped short would miss.
  v[31] ^= 1;
  EXPECT_FALSE(verify_confirm_mac(key, kRoleController, c, h, v));
  EXPECT_FALSE(verify_confirm_mac(key, kRoleController, c, h, {}));
}

TEST(Exchange, CommitmentAndCodeDependOnEveryInput) {
  Nonce n1{}, n2{};
  // The nonces differ only in their last byte, so the commitment has to cover the full 32 bytes.
  n2[31] = 1;
  EXPECT_NE(assisted_commitment(n1), assisted_commitment(n2));
  EXPECT_EQ(assisted_commitment(n1), assisted_commitment(n1));

  const auto h = fp(1), c = fp(50);
  const auto code = assisted_code(h, c, n1, n2);
  EXPECT_LT(code, 10000);
  EXPECT_EQ(code, assisted_code(h, c, n1, n2));
  // Only the agreed order (host first) gives equal codes; with these inputs the swapped order
  // happens to differ.
  EXPECT_NE(code, assisted_code(c, h, n1, n2));
  // With only 10000 possible codes, different inputs can collide. This check holds because the
  // inputs are fixed, so changing them may need another choice of values.
  EXPECT_NE(code, assisted_code(h, c, n2, n1));
}

TEST(Exchange, CodeTextIsFourDigits) {
  EXPECT_EQ(verification_code_text(7), "0007");
  EXPECT_EQ(verification_code_text(0), "0000");
  EXPECT_EQ(verification_code_text(123), "0123");
  EXPECT_EQ(verification_code_text(9999), "9999");
}

TEST(Exchange, ConstantTimeEquality) {
  std::array<std::uint8_t, 32> a{}, b{};
  EXPECT_TRUE(equal_32_constant_time(a, b));
  // Tries the first, a middle and the last byte, so a loop that skips either end would be caught.
  for (std::size_t i : {0u, 15u, 31u}) {
    b = a;
    b[i] = 0x80;
    EXPECT_FALSE(equal_32_constant_time(a, b)) << i;
  }
}

TEST(Exchange, ErrorTexts) {
  // This kind puts the message name into its text; the two below are built without one.
  EXPECT_EQ(pake_error_fmt({PakeError::Kind::OutOfOrder, "pake.confirm"}),
            "mensagem pake.confirm fora de ordem ou duplicada");
  EXPECT_EQ(pake_error_fmt({PakeError::Kind::ConfirmMismatch}),
            "confirmação do outro lado não confere (senha ou fingerprint DTLS divergente)");
  EXPECT_EQ(pake_error_fmt({PakeError::Kind::InvalidFixedParams}),
            "sal ou parâmetros da senha fixa recebidos do host são inválidos");
}

}  // namespace
}  // namespace ondix::pake
