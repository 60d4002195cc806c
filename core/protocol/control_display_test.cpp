// Display, quality, recording and cursor messages, and the `Display` record.
#include <gtest/gtest.h>

#include "core/protocol/control_message.h"
#include "core/protocol/protocol_test_util.h"

namespace ondix::protocol {
namespace {

using testing::bytes_of;
using testing::expect_round_trip;
using testing::run_read_cases;

TEST(DisplayMessages, ExamplesRoundTrip) {
  // Display is filled in the order id, width, height, scale, primary. The scales 1.5 and 1.0 have
  // exact binary forms, so the float read from the text equals the literal, and a whole scale is
  // written with its ".0".
  expect_round_trip(
      R"({"type":"displays.list","displays":[{"id":0,"width":2560,"height":1440,"scale":1.5,"primary":true},{"id":1,"width":1920,"height":1080,"scale":1.0,"primary":false}]})",
      DisplaysList{{{0, 2560, 1440, 1.5f, true}, {1, 1920, 1080, 1.0f, false}}});
  // An empty list is written as "[]" and not left out, because a message without displays is
  // refused on reading.
  expect_round_trip(R"({"type":"displays.list","displays":[]})", DisplaysList{});
  expect_round_trip(R"({"type":"display.select","id":1})", DisplaySelect{1});
  expect_round_trip(R"({"type":"quality.set","max_fps":30,"max_bitrate_kbps":12000})",
                    QualitySet{30, 12000});
  // Zeros are written out here, unlike a zero round in "pake.msg", since both limits are required
  // fields without a default.
  expect_round_trip(R"({"type":"quality.set","max_fps":0,"max_bitrate_kbps":0})", QualitySet{0, 0});
  expect_round_trip(R"({"type":"session.recording","active":true})", SessionRecording{true});
  // Accepted forms written back canonically.
  expect_round_trip(
      R"({"type":"displays.list","displays":[{"id":256,"width":1,"height":1,"scale":1,"primary":true,"name":"x"}]})",
      DisplaysList{{{256, 1, 1, 1.0f, true}}},
      R"({"type":"displays.list","displays":[{"id":256,"width":1,"height":1,"scale":1.0,"primary":true}]})");
  // After the tag comes the list itself, and inside it each display may be an array too, hence the
  // three opening brackets. The reason and the view-only mark that follow the list may be left
  // off.
  expect_round_trip(
      R"(["displays.list",[[0,800,600,1.25,true]]])", DisplaysList{{{0, 800, 600, 1.25f, true}}},
      R"({"type":"displays.list","displays":[{"id":0,"width":800,"height":600,"scale":1.25,"primary":true}]})");
  // Unknown keys are skipped on reading and not kept, so "x" is gone from the written text.
  expect_round_trip(R"({"type":"display.select","id":7,"x":1})", DisplaySelect{7},
                    R"({"type":"display.select","id":7})");
  expect_round_trip(R"(["display.select",1])", DisplaySelect{1},
                    R"({"type":"display.select","id":1})");
  expect_round_trip(R"(["quality.set",30,12000])", QualitySet{30, 12000},
                    R"({"type":"quality.set","max_fps":30,"max_bitrate_kbps":12000})");
}

// The reason for an empty list and the view-only mark: each written only when set, read from
// either form, and a reason this reader does not know read as none (an older or newer host).
TEST(DisplayMessages, ReasonAndViewOnlyRoundTrip) {
  // This display matches one_text field by field; change the two together.
  const Display one{0, 1280, 800, 1.0f, true};
  // Wraps the list in a ControlMessage so that the cases can hold it ready for comparison.
  const auto list = [](std::vector<Display> d, std::optional<ScreenUnavailable> why, bool view) {
    DisplaysList m{std::move(d), why, view};
    return ControlMessage(std::move(m));
  };
  // The texts are views, so a string built at run time must live in a named local until the loop
  // has ended; a temporary would leave the view dangling.
  struct Case {
    std::string_view text;
    ControlMessage expected;
    std::string_view written;  // empty: `text`
  };
  // Both built texts below embed this one display, so the two cases differ only in the view-only
  // mark.
  const std::string_view one_text =
      R"({"id":0,"width":1280,"height":800,"scale":1.0,"primary":true})";
  const std::string with_view = std::string(R"({"type":"displays.list","displays":[)") +
                                std::string(one_text) + R"(],"view_only":true})";
  const std::string without_view =
      std::string(R"({"type":"displays.list","displays":[)") + std::string(one_text) + "]}";
  // A reason may be a plain name or a map with the name as its single key: {"ended":null} reads
  // like "ended", and {"later":null} reads as no reason, like "battery". Key order does not matter
  // on reading, but the written text puts displays first, then the reason, then the mark. In the
  // array form these are the first, second and third elements after the tag.
  const Case cases[] = {
      {R"({"type":"displays.list","displays":[],"unavailable":"permission"})",
       list({}, ScreenUnavailable::Permission, false),
       {}},
      {R"({"type":"displays.list","displays":[],"unavailable":"unsupported"})",
       list({}, ScreenUnavailable::Unsupported, false),
       {}},
      {R"({"type":"displays.list","displays":[],"unavailable":"ended"})",
       list({}, ScreenUnavailable::Ended, false),
       {}},
      {with_view, list({one}, std::nullopt, true), {}},
      {without_view, list({one}, std::nullopt, false), {}},
      // Absent and default forms are written back without the field.
      {R"({"type":"displays.list","displays":[],"unavailable":null,"view_only":false})",
       list({}, std::nullopt, false), R"({"type":"displays.list","displays":[]})"},
      // A reason this reader does not know is none; the rest of the message stands.
      {R"({"type":"displays.list","displays":[],"unavailable":"battery","view_only":true})",
       list({}, std::nullopt, true), R"({"type":"displays.list","displays":[],"view_only":true})"},
      {R"({"type":"displays.list","displays":[],"unavailable":{"later":null}})",
       list({}, std::nullopt, false), R"({"type":"displays.list","displays":[]})"},
      {R"({"type":"displays.list","unavailable":{"ended":null},"displays":[]})",
       list({}, ScreenUnavailable::Ended, false),
       R"({"type":"displays.list","displays":[],"unavailable":"ended"})"},
      {R"(["displays.list",[],"permission",true])", list({}, ScreenUnavailable::Permission, true),
       R"({"type":"displays.list","displays":[],"unavailable":"permission","view_only":true})"},
  };
  // An empty written text is passed on as it is, and the case is then expected to come back as its
  // own input.
  for (const auto& c : cases) expect_round_trip(c.text, c.expected, c.written);
}

// These texts must fail with exactly the message beside them, so a change of wording in the reader
// shows up here as well as a change in what it accepts.
TEST(DisplayMessages, Refusals) {
  // With several fields missing, the first in field order is reported: the display without width
  // and scale names width. Integers and floats are not interchangeable in both directions, since a
  // scale of 1 is accepted but an id of 1.0 is not. A null view_only is refused, while a null
  // reason counts as absent. An empty "displays.list" array is told to expect 3 elements, although
  // the list alone would be enough.
  run_read_cases({
      {R"({"type":"displays.list","displays":[{"id":0,"width":1,"height":1,"scale":1.0}]})",
       "missing field `primary`"},
      {R"({"type":"displays.list","displays":[{"id":0,"width":1,"height":1,"scale":null,"primary":true}]})",
       "invalid type: null, expected f32"},
      {R"({"type":"displays.list","displays":[{"id":0,"height":1,"primary":true}]})",
       "missing field `width`"},
      {R"({"type":"displays.list","displays":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"displays.list","displays":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"displays.list","displays":[5]})",
       "invalid type: integer `5`, expected struct Display"},
      {R"({"type":"displays.list","displays":[[0,1,1,1.0]]})",
       "invalid length 4, expected struct Display with 5 elements"},
      {R"({"type":"displays.list"})", "missing field `displays`"},
      {R"({"type":"display.select","id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"display.select","id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"display.select","id":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"displays.list","displays":[{"id":1.0,"width":1,"height":1,"scale":1,"primary":true}]})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"quality.set","max_fps":0})", "missing field `max_bitrate_kbps`"},
      {R"(["quality.set",30])",
       "invalid length 1, expected struct variant ControlMessage::QualitySet with 2 elements"},
      {R"(["displays.list"])",
       "invalid length 0, expected struct variant ControlMessage::DisplaysList with 3 elements"},
      // The additions keep the reader's strictness about types.
      {R"({"type":"displays.list","displays":[],"unavailable":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"displays.list","displays":[],"view_only":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"displays.list","displays":[],"view_only":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"displays.list","displays":[],"unavailable":"ended","unavailable":"ended"})",
       "duplicate field `unavailable`"},
      {R"(["session.recording"])",
       "invalid length 0, expected struct variant ControlMessage::SessionRecording with 1 element"},
      {R"({"type":"session.recording","active":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"session.recording","active":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"displays.list","displays":[{"id":0,"width":1,"height":1,"scale":1,"primary":0}]})",
       "invalid type: integer `0`, expected a boolean"},
  });
}

// Cursor messages have no optional or defaulted fields, so false and 0 are written out like other
// values.
TEST(CursorMessages, ExamplesRoundTrip) {
  expect_round_trip(R"({"type":"cursor.local","enabled":true})", CursorLocal{true});
  expect_round_trip(R"({"type":"cursor.local","enabled":false})", CursorLocal{false});
  // CursorShape takes id, width, height, hot_x, hot_y and then the image bytes. "YWJj" decodes to
  // "abc", which is no PNG, so the bytes must pass through without being looked into.
  expect_round_trip(
      R"({"type":"cursor.shape","id":17,"width":32,"height":32,"hot_x":0,"hot_y":0,"png":"YWJj"})",
      CursorShape{17, 32, 32, 0, 0, bytes_of("abc")});
  // 0.5 and 0.25 are exact in binary, so the floats can be compared directly and are written back
  // with the same digits.
  expect_round_trip(R"({"type":"cursor.pos","x":0.5,"y":0.25,"visible":true,"shape":17})",
                    CursorPos{0.5f, 0.25f, true, 17});
  // Out-of-range values are the consumers' business.
  expect_round_trip(
      R"({"type":"cursor.shape","id":0,"width":0,"height":500,"hot_x":500,"hot_y":0,"png":""})",
      CursorShape{0, 0, 500, 500, 0, {}});
  // The integers 1 and 0 are accepted for the float coordinates and come back as 1.0 and 0.0,
  // while the shape is an integer field and stays a bare 0.
  expect_round_trip(R"({"type":"cursor.pos","x":1,"y":0,"visible":false,"shape":0})",
                    CursorPos{1.0f, 0.0f, false, 0},
                    R"({"type":"cursor.pos","x":1.0,"y":0.0,"visible":false,"shape":0})");
  expect_round_trip(R"(["cursor.local",true])", CursorLocal{true},
                    R"({"type":"cursor.local","enabled":true})");
  // All four fields are given, as the array form may leave out only optional or defaulted ones and
  // this message has none.
  expect_round_trip(R"(["cursor.pos",0.5,0.25,true,17])", CursorPos{0.5f, 0.25f, true, 17},
                    R"({"type":"cursor.pos","x":0.5,"y":0.25,"visible":true,"shape":17})");
}

// Covers wrong types, missing fields and short arrays; nothing is converted from a string to a
// flag or from a float to an integer.
TEST(CursorMessages, Refusals) {
  // The text without x and visible reports x, the earlier field. An integral float such as 17.0 is
  // still refused as a shape id, as the check goes by the kind of number and not by its value.
  // Since every field is required, an array just one element short already fails, and the expected
  // count is then also the real minimum.
  run_read_cases({
      {R"({"type":"cursor.local","enabled":"false"})",
       R"(invalid type: string "false", expected a boolean)"},
      {R"({"type":"cursor.local"})", "missing field `enabled`"},
      {R"({"type":"cursor.pos","x":0,"y":0,"visible":true,"shape":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"cursor.pos","x":0,"y":0,"visible":true,"shape":17.0})",
       "invalid type: floating point `17.0`, expected u32"},
      {R"({"type":"cursor.pos","x":0,"y":0,"shape":1})", "missing field `visible`"},
      {R"({"type":"cursor.pos","y":0,"shape":1})", "missing field `x`"},
      {R"(["cursor.shape",17,32,32,0,0])",
       "invalid length 5, expected struct variant ControlMessage::CursorShape with 6 elements"},
      {R"(["cursor.pos",0.5,0.25,true])",
       "invalid length 3, expected struct variant ControlMessage::CursorPos with 4 elements"},
      {R"(["cursor.local"])",
       "invalid length 0, expected struct variant ControlMessage::CursorLocal with 1 element"},
      {R"({"type":"cursor.shape","id":1,"width":1,"height":1,"hot_x":0,"hot_y":0,"png":5})",
       "invalid type: integer `5`, expected a string"},
  });
}

}  // namespace
}  // namespace ondix::protocol
