// "key", "mouse.button" and "mouse.wheel".
#include <gtest/gtest.h>

#include <limits>

#include "core/protocol/control_message.h"
#include "core/protocol/protocol_test_util.h"

namespace ondix::protocol {
namespace {

using testing::expect_round_trip;
using testing::run_read_cases;

// These tests pin how the three input kinds, key, mouse button and mouse wheel, pass between JSON
// text and their structs. The first test reads accepted spellings and checks the text they are
// written back as, the second follows one value that the writer emits and the reader then refuses,
// and the third lists refused texts with the exact error each must give. The tests share no state,
// and the error wording is compared in full, so a change to a message in the reader shows up here.
TEST(InputMessages, ExamplesRoundTrip) {
  expect_round_trip(R"({"type":"key","code":4,"down":true})", Key{4, true});
  expect_round_trip(R"({"type":"key","code":65535,"down":false})", Key{65535, false});
  // 0.25 and 0.75 are exact in binary, so the text comes back unchanged; 1/3 below is not exact
  // and does not.
  expect_round_trip(R"({"type":"mouse.button","button":"left","down":false,"x":0.25,"y":0.75})",
                    MouseButton{MouseButtonKind::Left, false, 0.25f, 0.75f});
  expect_round_trip(R"({"type":"mouse.wheel","dx":0,"dy":-120})", MouseWheel{0, -120});
  // A wheel message with both deltas zero still has both fields written; zero is not treated as
  // absent.
  expect_round_trip(R"({"type":"mouse.wheel","dx":0,"dy":0})", MouseWheel{0, 0});
  // Accepted forms, written back canonically.
  expect_round_trip(R"({"type":"key","down":true,"code":4,"repeat":true})", Key{4, true},
                    R"({"type":"key","code":4,"down":true})");
  // Whole numbers are accepted for the float fields, but the writer gives them a fraction: 0
  // becomes 0.0 and 1 becomes 1.0.
  expect_round_trip(R"({"type":"mouse.button","button":"middle","down":true,"x":0,"y":1})",
                    MouseButton{MouseButtonKind::Middle, true, 0.0f, 1.0f},
                    R"({"type":"mouse.button","button":"middle","down":true,"x":0.0,"y":1.0})");
  // The button may also be an object with the name as its only key and null as the value. The x
  // text narrows to the float nearest to 1/3, whose short written form is 0.33333334.
  expect_round_trip(
      R"({"type":"mouse.button","button":{"right":null},"down":true,"x":0.3333333333333333,"y":1})",
      MouseButton{MouseButtonKind::Right, true, 1.0f / 3.0f, 1.0f},
      R"({"type":"mouse.button","button":"right","down":true,"x":0.33333334,"y":1.0})");
  // In the array form the tag comes first and the fields follow by position: 4 is code, true is
  // down.
  expect_round_trip(R"(["key",4,true])", Key{4, true}, R"({"type":"key","code":4,"down":true})");
  expect_round_trip(R"(["mouse.wheel",0,-120])", MouseWheel{0, -120},
                    R"({"type":"mouse.wheel","dx":0,"dy":-120})");
}

TEST(InputMessages, InfiniteCoordinateReadsButIsWrittenAsNull) {
  const auto r = parse_control_message(
      R"({"type":"mouse.button","button":"left","down":true,"x":1e300,"y":0})");
  ASSERT_TRUE(r.ok());
  // 1e300 is too large for a 32-bit float, so the read succeeds with infinity instead of failing.
  EXPECT_EQ(std::get<MouseButton>(r.value()).x, std::numeric_limits<float>::infinity());
  const std::string text = serialize_control_message(r.value());
  EXPECT_EQ(text, R"({"type":"mouse.button","button":"left","down":true,"x":null,"y":0.0})");
  // The text has no line or column because errors from decoding a record carry no position.
  EXPECT_EQ(parse_control_message(text).error().text(), "invalid type: null, expected f32");
}

TEST(InputMessages, Refusals) {
  // Each pair is an input and its full error text. Numbers are shown as parsed, so 4e0 is reported
  // as 4.0, and -0 counts as floating point, which an integer field refuses. In the array form the
  // tag is not counted: "left", true and 0.5 give length 3.
  run_read_cases({
      {R"({"type":"key","code":65536,"down":true})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"key","code":-1,"down":true})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"key","code":4.0,"down":true})",
       "invalid type: floating point `4.0`, expected u16"},
      {R"({"type":"key","code":4e0,"down":true})",
       "invalid type: floating point `4.0`, expected u16"},
      {R"({"type":"key","code":4})", "missing field `down`"},
      {R"({"type":"key","code":4,"down":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"mouse.button","button":"Left","down":true,"x":0,"y":0})",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {R"({"type":"mouse.button","button":"back","down":true,"x":0,"y":0})",
       "unknown variant `back`, expected one of `left`, `right`, `middle`"},
      {R"({"type":"mouse.button","button":{},"down":true,"x":0,"y":0})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"mouse.button","button":["left"],"down":true,"x":0,"y":0})",
       "invalid type: sequence, expected string or map"},
      {R"({"type":"mouse.button","button":"left","down":true,"x":null,"y":0})",
       "invalid type: null, expected f32"},
      {R"({"type":"mouse.button","button":"left","down":true,"x":"0","y":0})",
       R"(invalid type: string "0", expected f32)"},
      {R"({"type":"mouse.button","down":true})", "missing field `button`"},
      {R"(["mouse.button","left",true,0.5])",
       "invalid length 3, expected struct variant ControlMessage::MouseButton with 4 elements"},
      {R"({"type":"mouse.wheel","dx":0,"dy":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"mouse.wheel","dx":0,"dy":-120.0})",
       "invalid type: floating point `-120.0`, expected i32"},
      {R"({"type":"mouse.wheel","dx":-0,"dy":0})",
       "invalid type: floating point `-0.0`, expected i32"},
      {R"({"type":"mouse.wheel","dy":0})", "missing field `dx`"},
      {R"(["mouse.wheel",0])",
       "invalid length 1, expected struct variant ControlMessage::MouseWheel with 2 elements"},
  });
}

}  // namespace
}  // namespace ondix::protocol
