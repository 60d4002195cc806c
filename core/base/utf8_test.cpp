/*
 * One table drives the check, the decoding, the repair and the encoding over the same bytes, so a
 * change that makes them disagree fails on the named case. The bad inputs sit just past each limit
 * of the format.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

namespace ondix::utf8 {
namespace {

struct Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::u32string decoded;
};

TEST(Utf8, StrictCheckAndLenientDecodingAgreeOnEveryBoundary) {
  const Case cases[] = {
      {"empty", "", true, U""},
      {"ascii with NUL", std::string("a\0b", 3), true, std::u32string(U"a\0b", 3)},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       U"\u00E9\u20AC\U0001F600"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true, U"\U0010FFFF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", false, U"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", false, U"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},
      {"lone continuation", "a\x80z", false, U"a\uFFFDz"},
      {"cut at the end", "a\xE2\x82", false, U"a\uFFFD\uFFFD"},
      {"invalid lead byte", "\xFF", false, U"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.bytes), c.valid) << c.what;
    EXPECT_EQ(decode(c.bytes), c.decoded) << c.what;
    const std::string l = lossy(c.bytes);
    // Repaired text must pass the strict check and decode to the same code points as the raw bytes
    // did.
    EXPECT_TRUE(valid(l)) << c.what;
    EXPECT_EQ(decode(l), c.decoded) << c.what;
    // Bad input is left out: its U+FFFD encodes to EF BF BD, not to the bytes it came from.
    if (c.valid) {
      EXPECT_EQ(encode(c.decoded), c.bytes) << c.what;
    }
  }
}

}  // namespace
}  // namespace ondix::utf8
