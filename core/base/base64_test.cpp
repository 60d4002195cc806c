/*
 * Checks the codec against fixed text pairs, against malformed texts with their expected error
 * kinds, and by round trips over several lengths.
 */
#include "core/base/base64.h"

#include <gtest/gtest.h>

namespace ondix {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"a", "YQ=="},
               {"ab", "YWI="},
               {"abc", "YWJj"},
               {"abcd", "YWJjZA=="},
               {"\xfb\xff\xbf", "+/+/"},
               {"foobar", "Zm9vYmFy"}};
  // Decoding starts from the expected text, not from the encoder's output, so matching mistakes in
  // both directions cannot cancel out.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.in)), c.out);
    std::vector<std::uint8_t> back;
    EXPECT_FALSE(base64_decode(c.out, back).has_value()) << c.out;
    EXPECT_EQ(back, bytes(c.in));
  }
  EXPECT_EQ(base64_encoded_size(0), 0u);
  EXPECT_EQ(base64_encoded_size(1), 4u);
  // 40960 leaves one byte over after 13653 full groups, so it needs 13654 groups of four.
  EXPECT_EQ(base64_encoded_size(40960), 54616u);
}

TEST(Base64, RefusesNonCanonicalText) {
  using K = Base64Error::Kind;
  // Several texts break more than one rule, so the expected kinds also fix the order of the
  // decoder's checks: "YQ===" must fail on length before padding.
  const struct {
    std::string_view text;
    K kind;
  } cases[] = {
      {"YWJ", K::InvalidLength},         {"YW Jj", K::InvalidCharacter},
      {"YWJ=", K::InvalidLastCharacter}, {"YR==", K::InvalidLastCharacter},
      {"YQ=", K::InvalidLength},         {"YQ===", K::InvalidLength},
      {"Y===", K::InvalidPadding},       {"====", K::InvalidPadding},
      {"YW=j", K::InvalidPadding},       {"YWJj\n", K::InvalidCharacter},
      {"YW-_", K::InvalidCharacter},     {"Y", K::InvalidLength},
      {"YQ==YQ==", K::InvalidPadding},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    const auto e = base64_decode(c.text, out);
    // ASSERT ends the test here, since the next lines dereference `e`.
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->kind, c.kind) << c.text << ": " << e->message();
    EXPECT_FALSE(e->message().empty());
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // 37 leaves 1 when divided by 3, so successive lengths cycle through no padding, two '=' and one
  // '='.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::uint8_t> back;
    ASSERT_FALSE(base64_decode(base64_encode(part), back).has_value());
    EXPECT_EQ(back, part);
  }
}

}  // namespace
}  // namespace ondix
