/*
 * Tests the Argon2id verifier from the primitive up: known answers, cost bounds, creation from a
 * password, then the JSON form. Tests that hash for other reasons than the known answers mostly
 * use the smallest accepted cost, 8 KiB with one pass and one lane, to stay quick. Keys are
 * compared as hex, so a failure prints readable values.
 */
#include "core/pake/argon2id.h"

#include <gtest/gtest.h>

#include "core/pake/test_util.h"

namespace ondix::pake {
namespace {

using testing::text_bytes;
using testing::tohex;

// A constant salt of valid length, so the bounds test can fail only on the costs.
const std::array<std::uint8_t, 16> kSalt = [] {
  std::array<std::uint8_t, 16> s{};
  s.fill(7);
  return s;
}();

TEST(Argon2id, ReferenceVectors) {
  // "password" / "somesalt" (8 bytes): the reference vectors are checked through the raw
  // library, the derive function itself only takes 16-byte salts.
  struct Vector {
    Argon2Params p;
    std::string_view hex;
  };
  // The second vector uses two lanes, so the parallel layout is checked as well as the single-lane
  // one.
  const Vector vectors[] = {
      {{65536, 2, 1}, "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7"},
      {{256, 2, 2}, "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037"},
  };
  for (const auto& v : vectors) {
    auto out = argon2id_derive_unchecked(text_bytes("password"), text_bytes("somesalt"), v.p);
    ASSERT_TRUE(std::holds_alternative<Key32>(out));
    EXPECT_EQ(tohex(std::get<Key32>(out).span()), v.hex);
  }
}

TEST(Argon2id, Bounds) {
  // Each set sits on a limit: the least memory, the most lanes with exactly 8 KiB for each, and
  // the most passes.
  const Argon2Params ok_params[] = {{8, 1, 1}, {64, 1, 8}, {1024, 16, 1}};
  for (const auto& p : ok_params) {
    EXPECT_TRUE(std::holds_alternative<Key32>(argon2id_derive(text_bytes("x"), kSalt, p)))
        << p.m_cost_kib << "/" << p.t_cost << "/" << p.p_cost;
  }
  // One step past each limit: 7 KiB is under the minimum, 16 KiB is less than the 24 that 3 lanes
  // need, 1048577 is one over the maximum, then passes of 0 and 17 and lanes of 0 and 9.
  const Argon2Params bad[] = {{7, 1, 1},      {16, 1, 3},    {1048577, 1, 1}, {65536, 0, 1},
                              {65536, 17, 1}, {65536, 3, 0}, {65536, 3, 9}};
  for (const auto& p : bad) {
    const auto r = argon2id_derive(text_bytes("x"), kSalt, p);
    ASSERT_TRUE(std::holds_alternative<Argon2Error>(r));
    EXPECT_EQ(std::get<Argon2Error>(r), Argon2Error::BadParams)
        << p.m_cost_kib << "/" << p.t_cost << "/" << p.p_cost;
  }
  // The salt length is checked before the parameters.
  for (std::size_t n : {15u, 17u, 0u}) {
    std::vector<std::uint8_t> salt(n, 1);
    // These costs are invalid too, so BadParams would come back if the order of the checks were
    // swapped.
    const auto r = argon2id_derive(text_bytes("x"), salt, Argon2Params{7, 0, 0});
    EXPECT_EQ(std::get<Argon2Error>(r), Argon2Error::BadSalt) << n;
  }
}

TEST(Argon2id, CreateVerifier) {
  const Argon2Params fast{8, 1, 1};
  // Eleven characters, one under the minimum.
  EXPECT_EQ(std::get<Argon2Error>(create_fixed_verifier("12345678901", fast)),
            Argon2Error::PasswordTooShort);
  // 12 characters, 13 bytes.
  EXPECT_TRUE(std::holds_alternative<FixedVerifier>(create_fixed_verifier("senhasecreté", fast)));
  // Thirteen characters pass the length check, so the error can come only from the 7 KiB memory
  // cost.
  EXPECT_EQ(std::get<Argon2Error>(create_fixed_verifier("1234567890123", {7, 1, 1})),
            Argon2Error::BadParams);

  // The same password twice must give different salts and therefore different keys, while deriving
  // again with the stored salt and costs must give the stored key.
  auto a = std::get<FixedVerifier>(create_fixed_verifier("correct horse battery", fast));
  auto b = std::get<FixedVerifier>(create_fixed_verifier("correct horse battery", fast));
  EXPECT_NE(tohex(a.salt), tohex(b.salt));
  EXPECT_NE(tohex(a.verifier.span()), tohex(b.verifier.span()));
  auto again = argon2id_derive(text_bytes("correct horse battery"), a.salt, a.params);
  EXPECT_EQ(tohex(std::get<Key32>(again).span()), tohex(a.verifier.span()));
}

TEST(Argon2id, VerifierJsonRoundTripAndRejections) {
  auto v = std::get<FixedVerifier>(create_fixed_verifier("correct horse battery", {8, 1, 1}));
  const std::string json = fixed_verifier_to_json(v);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // pins salt as the first key.
  EXPECT_EQ(json.rfind("{\"salt\":[", 0), 0u);
  EXPECT_NE(json.find("\"params\":{\"m_cost_kib\":8,\"t_cost\":1,\"p_cost\":1}"),
            std::string::npos);
  auto back = fixed_verifier_from_json(json);
  // The message after the assertion is evaluated only on failure, when the variant does hold a
  // string.
  ASSERT_TRUE(std::holds_alternative<FixedVerifier>(back)) << std::get<std::string>(back);
  const auto& r = std::get<FixedVerifier>(back);
  EXPECT_EQ(r.salt, v.salt);
  EXPECT_EQ(r.params, v.params);
  EXPECT_EQ(tohex(r.verifier.span()), tohex(v.verifier.span()));

  const std::string salt16 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  const std::string ver32 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  // The keys are out of order and one is unknown, so the cases built on this text also show that
  // neither matters.
  const std::string params = "{\"t_cost\":1,\"m_cost_kib\":8,\"p_cost\":1,\"x\":0}";
  // Accepted forms.
  for (const std::string& ok :
       {"{\"verifier\":" + ver32 + ",\"params\":" + params + ",\"salt\":" + salt16 + ",\"u\":1}",
        "[" + salt16 + ",[8,1,1]," + ver32 + "]"}) {
    EXPECT_TRUE(std::holds_alternative<FixedVerifier>(fixed_verifier_from_json(ok))) << ok;
  }
  // Rejected forms, with a word of the expected message.
  const std::pair<std::string, std::string> bad[] = {
      {"{\"salt\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],\"params\":" + params +
           ",\"verifier\":" + ver32 + "}",
       "length"},
      {"{\"salt\":[256,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"params\":" + params +
           ",\"verifier\":" + ver32 + "}",
       "range"},
      {"{\"salt\":" + salt16 + ",\"params\":" + params + "}", "missing field `verifier`"},
      {"{\"salt\":" + salt16 + ",\"salt\":" + salt16 + ",\"params\":" + params +
           ",\"verifier\":" + ver32 + "}",
       "duplicate field `salt`"},
      {"{\"salt\":" + salt16 + ",\"params\":{\"m_cost_kib\":8,\"p_cost\":1},\"verifier\":" + ver32 +
           "}",
       "missing field `t_cost`"},
  };
  // Only a fragment of each message is compared, which leaves the rest of the wording free to
  // change.
  for (const auto& [text, word] : bad) {
    const auto r = fixed_verifier_from_json(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
    EXPECT_NE(std::get<std::string>(r).find(word), std::string::npos) << std::get<std::string>(r);
  }
}

}  // namespace
}  // namespace ondix::pake
