/*
 * Checks both fingerprint readers against small SDP texts built around one 32-byte value. The
 * strict reader runs through a table of accepted and refused inputs, and the lenient one is
 * checked for normalized output and for skipping unusable lines.
 */
#include "core/pake/sdp_fingerprint.h"

#include <gtest/gtest.h>

#include "core/pake/test_util.h"

namespace ondix::pake {
namespace {

const std::string kUpper =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";
// Differs from kUpper in the first byte only, so both are well formed and just the disagreement
// can cause the refusal.
const std::string kOther =
    "00:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";

// Puts two ordinary lines before the given ones and ends each with CRLF, so the cases also cover
// CR removal. Cases that need another line ending write their text directly.
std::string sdp(std::initializer_list<std::string> lines) {
  std::string out = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

TEST(SdpFingerprint, Sha256Cases) {
  struct Case {
    std::string name;
    std::string text;
    bool found;
  };
  // Each refused case departs from a valid SDP in one respect. Dropping the first three characters
  // of kUpper removes "AB:" and leaves 31 pairs, while appending ":00" makes 33. The short SHA-1
  // value 12:34 is harmless because only its token count is checked.
  const std::vector<Case> cases = {
      {"one line", sdp({"a=fingerprint:sha-256 " + kUpper}), true},
      {"identical repetition",
       sdp({"a=fingerprint:sha-256 " + kUpper, "m=video", "a=fingerprint:sha-256 " + kUpper}),
       true},
      {"two different", sdp({"a=fingerprint:sha-256 " + kUpper, "a=fingerprint:sha-256 " + kOther}),
       false},
      {"sha-1 first is skipped",
       sdp({"a=fingerprint:sha-1 12:34", "a=fingerprint:SHA-256 " + kUpper}), true},
      {"algorithm without value", sdp({"a=fingerprint:sha-1", "a=fingerprint:sha-256 " + kUpper}),
       false},
      {"third token", sdp({"a=fingerprint:sha-1 12:34 x", "a=fingerprint:sha-256 " + kUpper}),
       false},
      {"31 pairs", sdp({"a=fingerprint:sha-256 " + kUpper.substr(3)}), false},
      {"33 pairs", sdp({"a=fingerprint:sha-256 " + kUpper + ":00"}), false},
      {"upper-case A prefix", sdp({"A=fingerprint:sha-256 " + kUpper}), false},
      {"leading spaces", sdp({"   a=fingerprint:sha-256 " + kUpper}), true},
      {"last line without LF", "v=0\na=fingerprint:sha-256 " + kUpper, true},
      {"none", sdp({}), false},
      {"not hex", sdp({"a=fingerprint:sha-256 " + std::string("ZZ") + kUpper.substr(2)}), false},
  };
  for (const auto& c : cases) {
    const auto f = sdp_fingerprint_sha256(c.text);
    EXPECT_EQ(f.has_value(), c.found) << c.name;
    // Keeps a wrongly missing or wrongly present result from being dereferenced or compared; the
    // expectation above has already reported it.
    if (f && c.found) {
      EXPECT_EQ(testing::tohex(*f),
                "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789")
          << c.name;
    }
  }
}

TEST(SdpFingerprint, Text) {
  // Two pairs are enough here, and the case of both tokens is normalized. The next check skips
  // "a:cd" for its one-digit part and accepts the following line despite its third token.
  EXPECT_EQ(sdp_fingerprint_text(sdp({"a=fingerprint:SHA-256 ab:cd"})), "sha-256 AB:CD");
  EXPECT_EQ(
      sdp_fingerprint_text(sdp({"a=fingerprint:sha-256 a:cd", "a=fingerprint:sha-1 0f extra"})),
      "sha-1 0F");
  EXPECT_EQ(sdp_fingerprint_text(sdp({"a=fingerprint:sha-256"})), std::nullopt);
  EXPECT_EQ(sdp_fingerprint_text(sdp({})), std::nullopt);
}

}  // namespace
}  // namespace ondix::pake
