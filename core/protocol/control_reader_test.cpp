// The general reading rules: outer value, tag, array form, record rules, field types, nesting,
// syntax and trailing characters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/protocol/control_message.h"
#include "core/protocol/protocol_test_util.h"

namespace ondix::protocol {
namespace {

using testing::bytes_of;
using testing::expect_refused;
using testing::expect_refused_at;
using testing::expect_round_trip;
using testing::run_read_cases;

// Feeds literal JSON texts to `parse_control_message` and pins either the decoded message or the
// wording of the error. Texts that must be accepted go through `read`, which records a failure and
// hands back a default message so that the test can go on; refusals go to the shared helpers or
// are checked in place. Two families of error appear: syntax and tag errors carry a line and
// column, while errors in the fields of a record carry none. The tests share no state, so their
// order is free.
ControlMessage read(std::string_view text) {
  auto r = parse_control_message(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
  // After a failed parse a caller that uses `std::get` for another alternative than the default
  // one throws `std::bad_variant_access`, so look at the failure recorded above first.
  return r.ok() ? std::move(r).value() : ControlMessage{};
}

// A message is either an object with a `type` entry or an array whose first element is the tag and
// whose other elements are the fields by position.
TEST(ControlReader, ShapesAndTagPosition) {
  EXPECT_EQ(read(R"({"type":"fs.roots"})"), ControlMessage(FsRoots{}));
  EXPECT_EQ(read(R"(["fs.roots"])"), ControlMessage(FsRoots{}));
  EXPECT_EQ(read(R"({"type":"fs.roots","x":1})"), ControlMessage(FsRoots{}));
  // The tag comes last here, so `code` and `down` are met before the reader can know which record
  // they belong to. They must be kept until the tag is found.
  EXPECT_EQ(read(R"({"code":4,"down":true,"type":"key"})"), ControlMessage(Key{4, true}));
  EXPECT_EQ(read(R"(["key",4,true])"), ControlMessage(Key{4, true}));
  EXPECT_EQ(read(R"({"t\u0079pe":"key","code":4,"down":true})"), ControlMessage(Key{4, true}));
  EXPECT_EQ(read(" \t\r\n{\"type\":\"key\",\"code\":4,\"down\":true} \n"),
            ControlMessage(Key{4, true}));
  EXPECT_EQ(read(R"({"type":"key","code":4,"down":true,"extra":[1,{"a":null}]})"),
            ControlMessage(Key{4, true}));
}

// Columns count from 1 and point at the last character read when the error was found. In `{}` that
// is the closing brace, column 2.
TEST(ControlReader, OuterValueAndTagErrorsCarryPosition) {
  expect_refused(R"({})", "missing field `type` at line 1 column 2");
  expect_refused(R"([])", "missing field `type` at line 1 column 2");
  expect_refused("5",
                 "invalid type: integer `5`, expected internally tagged enum ControlMessage at "
                 "line 1 column 1");
  // A bare string is no shorthand for a message without fields: even a known tag must stand inside
  // an object or an array.
  expect_refused_at(
      R"("key")", R"(invalid type: string "key", expected internally tagged enum ControlMessage)");
  expect_refused_at("true",
                    "invalid type: boolean `true`, expected internally tagged enum ControlMessage");
  expect_refused_at(
      "false", "invalid type: boolean `false`, expected internally tagged enum ControlMessage");
  expect_refused_at("null", "invalid type: null, expected internally tagged enum ControlMessage");
  expect_refused_at(
      "-1.5",
      "invalid type: floating point `-1.5`, expected internally tagged enum ControlMessage");
  // Tags are case-sensitive, so `Key` is unknown although `key` exists. The list has the order of
  // `kKindNames` in the writer; a new kind must be added to that table and to both lists in this
  // test.
  expect_refused_at(
      R"({"type":"Key"})",
      "unknown variant `Key`, expected one of `pake.msg`, `pake.confirm`, `auth.result`, "
      "`displays.list`, `display.select`, `quality.set`, `cursor.local`, `cursor.shape`, "
      "`cursor.pos`, `session.recording`, `key`, `mouse.button`, `mouse.wheel`, "
      "`clipboard.text`, `file.offer`, `file.accept`, `file.reject`, `file.done`, "
      "`file.result`, `file.cancel`, `file.get`, `fs.roots`, `fs.roots.result`, "
      "`fs.list`, `fs.list.result`, `fs.error`");
  // `{"type":` takes eight characters, which puts the 5 at column 9.
  expect_refused(R"({"type":5})",
                 "invalid type: integer `5`, expected variant identifier at line 1 column 9");
  expect_refused_at(R"([[1]])", "invalid type: sequence, expected variant identifier");
  // Repeating the tag is an error even when both values agree, unlike a repeated unknown key,
  // which is ignored.
  expect_refused_at(R"({"type":"key","type":"key","code":4,"down":true})",
                    "duplicate field `type`");
  // The tag is judged where it stands, before later syntax errors.
  expect_refused_at(
      R"({"type":"nope","code":)",
      "unknown variant `nope`, expected one of `pake.msg`, `pake.confirm`, "
      "`auth.result`, `displays.list`, `display.select`, `quality.set`, `cursor.local`, "
      "`cursor.shape`, `cursor.pos`, `session.recording`, `key`, `mouse.button`, "
      "`mouse.wheel`, `clipboard.text`, `file.offer`, `file.accept`, `file.reject`, "
      "`file.done`, `file.result`, `file.cancel`, `file.get`, `fs.roots`, "
      "`fs.roots.result`, `fs.list`, `fs.list.result`, `fs.error`");
  // Lines are counted.
  expect_refused("{\n\"type\":\"key\",\n\"code\":4,\"down\":true\n,}",
                 "trailing comma at line 4 column 2");
}

// Covers duplicate, missing and surplus fields in both forms. These errors concern the record and
// not the text, so the expected strings name no line or column.
TEST(ControlReader, RecordRules) {
  // With both fields absent the error names `code`, the first in declaration order. Array lengths
  // leave out the tag: `["key",4]` has length 1 and `["key",4,true,1]` has length 3. Too short an
  // array is reported with the name of the variant, too long a one only with the expected count.
  run_read_cases({
      {R"({"type":"key","code":4,"code":5,"down":true})", "duplicate field `code`"},
      {R"({"type":"key","down":true})", "missing field `code`"},
      {R"({"type":"key"})", "missing field `code`"},
      // Entries are decoded in text order: the first failure wins.
      {R"({"type":"key","code":4.0,"code":5,"down":true})",
       "invalid type: floating point `4.0`, expected u16"},
      {R"({"type":"key","down":1,"code":4,"code":5})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["key",4])",
       "invalid length 1, expected struct variant ControlMessage::Key with 2 elements"},
      {R"(["key",4,true,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["fs.roots",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["display.select"])",
       "invalid length 0, expected struct variant ControlMessage::DisplaySelect with 1 element"},
      {R"(["display.select",1,2])", "invalid length 2, expected 1 element in sequence"},
      // Unknown keys, even repeated, are ignored.
      {R"({"type":"key","x":1,"x":2,"code":4,"down":true})", ""},
  });
}

// Separates two refusals: "invalid value" is an integer outside the range of the field, "invalid
// type" is something that was not read as an integer at all.
TEST(ControlReader, IntegerFields) {
  // A fraction, an exponent or `-0` makes a number floating point, so `1e3` is refused although it
  // equals 1000. Integers that fit neither u64 nor i64 turn floating point as well:
  // 18446744073709551616 is one above the u64 maximum and gives a type error. 9223372036854775808
  // still fits u64, so for an i64 field it is a value error, while -9223372036854775809 fits
  // neither and is a type error again.
  run_read_cases({
      {R"({"type":"key","code":65535,"down":true})", ""},
      {R"({"type":"key","code":70000,"down":true})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":"key","code":-1,"down":true})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"key","code":4.0,"down":true})",
       "invalid type: floating point `4.0`, expected u16"},
      {R"({"type":"key","code":1e3,"down":true})",
       "invalid type: floating point `1000.0`, expected u16"},
      {R"({"type":"key","code":-0,"down":true})",
       "invalid type: floating point `-0.0`, expected u16"},
      {R"({"type":"key","code":"4","down":true})", R"(invalid type: string "4", expected u16)"},
      {R"({"type":"key","code":null,"down":true})", "invalid type: null, expected u16"},
      {R"({"type":"key","code":[],"down":true})", "invalid type: sequence, expected u16"},
      {R"({"type":"key","code":{},"down":true})", "invalid type: map, expected u16"},
      {R"({"type":"file.accept","transfer_id":1,"offset":18446744073709551615})", ""},
      {R"({"type":"file.accept","transfer_id":1,"offset":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"type":"file.accept","transfer_id":1,"offset":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"mouse.wheel","dx":-2147483648,"dy":2147483647})", ""},
      {R"({"type":"mouse.wheel","dx":0,"dy":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"mouse.wheel","dx":-2147483649,"dy":0})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[{"name":"a","is_dir":false,"size":0,"modified":-9223372036854775808}]})",
       ""},
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[{"name":"a","is_dir":false,"size":0,"modified":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[{"name":"a","is_dir":false,"size":0,"modified":-9223372036854775809}]})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
  });
}

TEST(ControlReader, FloatFields) {
  // Puts the number text unchanged into a `cursor.pos` message and returns the `x` read from it. A
  // refused text gives NaN, which equals nothing, so the comparison at the call fails too.
  const auto pos = [](std::string_view x) {
    auto r = parse_control_message(R"({"type":"cursor.pos","x":)" + std::string(x) +
                                   R"(,"y":0,"visible":true,"shape":0})");
    EXPECT_TRUE(r.ok()) << x << ": " << r.error().text();
    return r.ok() ? std::get<CursorPos>(r.value()).x : std::nanf("");
  };
  // Float fields also take integers, whereas integer fields refuse floats.
  EXPECT_EQ(pos("1"), 1.0f);
  EXPECT_EQ(pos("0.3333333333333333"), 1.0f / 3.0f);
  // 1e39 is above the largest float, about 3.4e38, but fits a double. It is read first and
  // narrowed afterwards, which gives infinity and no error.
  EXPECT_EQ(pos("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(pos("-1e300"), -std::numeric_limits<float>::infinity());
  // The largest u64 has no exact float; both sides round to 2^64.
  EXPECT_EQ(pos("18446744073709551615"), 18446744073709551615.0f);
  EXPECT_EQ(pos("-5"), -5.0f);
  // `-0.0f == 0.0f` holds, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(pos("-0")));
  EXPECT_EQ(pos("1e-400"), 0.0f);  // underflow reads as zero
  run_read_cases({
      {R"({"type":"cursor.pos","x":null,"y":0,"visible":true,"shape":0})",
       "invalid type: null, expected f32"},
      {R"({"type":"cursor.pos","x":"1","y":0,"visible":true,"shape":0})",
       R"(invalid type: string "1", expected f32)"},
      {R"({"type":"cursor.pos","x":true,"y":0,"visible":true,"shape":0})",
       "invalid type: boolean `true`, expected f32"},
  });
  // 1e400 is too large even for a double. That is found while the number itself is read, so the
  // error carries a position, in contrast to 1e39 above.
  expect_refused_at(R"({"type":"cursor.pos","x":1e400,"y":0,"visible":true,"shape":0})",
                    "number out of range");
}

// Byte fields travel as Base64 text. `YWJj` is four symbols of six bits, 24 bits in all, which
// make the three bytes of `abc`.
TEST(ControlReader, ByteFields) {
  EXPECT_EQ(std::get<CursorShape>(read(R"(["cursor.shape",1,1,1,0,0,"YWJj"])")).png,
            bytes_of("abc"));
  EXPECT_EQ(std::get<CursorShape>(read(R"(["cursor.shape",1,1,1,0,0,""])")).png, Bytes{});
  // The texts break different rules: padding missing, too short or too long (`YWJ`, `YQ=`,
  // `YQ===`), a space inside, and padding before the end (`=YWJ`, `YW=j`). `Y===` has only six
  // bits, less than one byte. `YWJ=` has the right length, but J is 001001 and its last two bits
  // belong to no byte; they must be zero.
  for (const char* bad :
       {"YWJ", "YW Jj", "YWJ=", "YQ=", "YQ===", "Y===", "YWJj\n", "=YWJ", "YW=j"}) {
    // The assertions below print no input, so the trace is what tells which text failed.
    SCOPED_TRACE(bad);
    auto r = parse_control_message(R"(["cursor.shape",1,1,1,0,0,")" + std::string(bad) + R"("])");
    // The `string_view` makes this a comparison of contents; two `const char*` would be compared
    // as addresses.
    if (std::string_view(bad) == "YWJj\n") {
      // A raw line feed is a syntax error before Base64 is looked at.
      ASSERT_FALSE(r.ok());
      // Syntax errors have a position, so the check for its absence must not run for this text.
      continue;
    }
    // A fatal assertion, because the next line reads `r.error()`, which is only meaningful after a
    // refusal.
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().position.has_value()) << r.error().text();
  }
  run_read_cases({
      {R"(["cursor.shape",1,1,1,0,0,5])", "invalid type: integer `5`, expected a string"},
      {R"(["cursor.shape",1,1,1,0,0,null])", "invalid type: null, expected a string"},
  });
}

// An enumeration value may be a plain string or an object with that name as its single key. The
// value under the key must stand for "nothing": null or an empty object.
TEST(ControlReader, EnumerationForms) {
  EXPECT_EQ(std::get<MouseButton>(read(R"(["mouse.button",{"right":null},true,0,0])")).button,
            MouseButtonKind::Right);
  EXPECT_EQ(std::get<MouseButton>(read(R"(["mouse.button",{"middle":{}},true,0,0])")).button,
            MouseButtonKind::Middle);
  // An empty array is no such "nothing", although an empty object is. No key and two keys give the
  // same error, since both miss the count of one. Names are case-sensitive here too: `Fixed` is
  // not `fixed`.
  run_read_cases({
      {R"(["mouse.button",{"left":1},true,0,0])", "invalid type: integer `1`, expected unit"},
      {R"(["mouse.button",{"left":[]},true,0,0])", "invalid type: sequence, expected unit"},
      {R"(["mouse.button",{},true,0,0])", "invalid value: map, expected map with a single key"},
      {R"(["mouse.button",{"left":null,"right":null},true,0,0])",
       "invalid value: map, expected map with a single key"},
      {R"(["mouse.button",{"back":null},true,0,0])",
       "unknown variant `back`, expected one of `left`, `right`, `middle`"},
      {R"(["mouse.button",1,true,0,0])", "invalid type: integer `1`, expected string or map"},
      {R"(["mouse.button",null,true,0,0])", "invalid type: null, expected string or map"},
      {R"(["pake.confirm","","Fixed"])", "unknown variant `Fixed`, expected `assisted` or `fixed`"},
  });
}

TEST(ControlReader, StringsAndUtf8) {
  EXPECT_EQ(
      std::get<ClipboardText>(
          read(R"({"type":"clipboard.text","text":"\ud83d\ude00\u00e9\/\b\f\n\r\t\"\\\u0000"})"))
          .text,
      std::string("\xF0\x9F\x98\x80\xC3\xA9/\b\f\n\r\t\"\\\0", 15));
  // Escapes and raw bytes are held to the same rule: surrogates are valid only as a leading and
  // trailing pair of escapes, and never as encoded bytes.
  for (const char* bad : {
           "{\"type\":\"clipboard.text\",\"text\":\"\\ud83d\"}",  // lone leading surrogate
           "{\"type\":\"clipboard.text\",\"text\":\"\\ud83dx\"}",
           "{\"type\":\"clipboard.text\",\"text\":\"\\ud83d\\u0041\"}",  // not a trailing one
           "{\"type\":\"clipboard.text\",\"text\":\"\\ude00\"}",         // trailing surrogate first
           "{\"type\":\"clipboard.text\",\"text\":\"\\x\"}",             // unknown escape
           "{\"type\":\"clipboard.text\",\"text\":\"\\u12g4\"}",
           "{\"type\":\"clipboard.text\",\"text\":\"a\x01\"}",             // raw control character
           "{\"type\":\"clipboard.text\",\"text\":\"\xC3\x28\"}",          // invalid UTF-8
           "{\"type\":\"clipboard.text\",\"text\":\"\xC0\xAF\"}",          // overlong
           "{\"type\":\"clipboard.text\",\"text\":\"\xED\xA0\x80\"}",      // encoded surrogate
           "{\"type\":\"clipboard.text\",\"text\":\"\xF4\x90\x80\x80\"}",  // beyond U+10FFFF
           "{\"type\":\"clipboard.text\",\"text\":\"\xE2\x82\"}",          // truncated
           "{\"type\":\"clipboard.text\",\"text\":\"abc",
       }) {
    auto r = parse_control_message(std::string_view(bad));
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      // Bad text inside a string counts as a syntax error and so has a position, unlike bad Base64
      // in a string that is itself well formed.
      EXPECT_TRUE(r.error().position.has_value()) << r.error().text();
    }
  }
  // The text entry point applies the same check.
  EXPECT_FALSE(
      parse_control_message_text("{\"type\":\"clipboard.text\",\"text\":\"\xC3\x28\"}").ok());
  // Invalid UTF-8 inside an ignored entry refuses the message too.
  EXPECT_FALSE(parse_control_message("{\"type\":\"fs.roots\",\"x\":\"\xFF\"}").ok());
  // Bytes entry point.
  const std::string ok = R"({"type":"key","code":4,"down":true})";
  const std::vector<std::uint8_t> raw(ok.begin(), ok.end());
  EXPECT_TRUE(parse_control_message(std::span<const std::uint8_t>(raw)).ok());
}

// Every text here breaks the JSON grammar, so the exact wording is left open and only the refusal
// and the presence of a position are checked.
TEST(ControlReader, Syntax) {
  // Several errors sit inside ignored entries, such as `[1 2]` or `.5` under `x`: ignoring a key
  // does not excuse its value from being valid JSON. A byte order mark before the object is
  // refused too.
  for (const char* bad : {
           "",
           "   ",
           "\xEF\xBB\xBF{\"type\":\"fs.roots\"}",
           "{",
           "[",
           "{\"type\":\"fs.roots\"",
           "{\"type\":\"fs.roots\",}",
           "[\"fs.roots\",]",
           "{\"type\" \"fs.roots\"}",
           "{type:\"fs.roots\"}",
           "{\"type\":\"key\",\"code\":04,\"down\":true}",
           "{\"type\":\"key\",\"code\":4,\"down\":tru}",
           "{\"type\":\"key\",\"code\":4.,\"down\":true}",
           "{\"type\":\"key\",\"code\":-,\"down\":true}",
           "{\"type\":\"key\",\"code\":4e,\"down\":true}",
           "{\"type\":\"key\",\"code\":+4,\"down\":true}",
           "{\"type\":\"key\",\"code\":4,\"down\":true,\"extra\":[1,}",
           "{\"type\":\"key\" , \"code\":4 \"down\":true}",
           "{\"type\":\"fs.roots\",\"x\":[1 2]}",
           "{\"type\":\"fs.roots\",\"x\":.5}",
           "{\"type\":\"fs.roots\",\"x\":NaN}",
       }) {
    auto r = parse_control_message(std::string_view(bad));
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().position.has_value()) << bad << ": " << r.error().text();
    }
  }
}

TEST(ControlReader, NestingLimit) {
  // Builds a message that is `levels` deep in total.
  const auto nested = [](int levels) {
    // The message's own object is the first level.
    std::string s = R"({"type":"fs.roots","x":)";
    // Starting at 1 leaves room for the enclosing object: for 127 levels the loop adds 126 arrays.
    for (int i = 1; i < levels; ++i) s += '[';
    for (int i = 1; i < levels; ++i) s += ']';
    return s + "}";
  };
  EXPECT_TRUE(parse_control_message(nested(127)).ok());
  // 127 levels are the most that is accepted, even in an entry that is ignored.
  expect_refused_at(nested(128), "recursion limit exceeded");
  // All 127 levels are arrays this time, so the depth is allowed and the tag check is reached. The
  // tag element is read to its end before it is refused: 1 outer bracket, 126 opening brackets, 10
  // characters of string and 126 closing ones end at column 263.
  std::string arrays(127, '[');
  arrays += "\"fs.roots\"";
  arrays += std::string(127, ']');
  expect_refused(arrays,
                 "invalid type: sequence, expected variant identifier at line 1 column 263");
  // No bracket is ever closed, yet the error is about depth and not about the end of the text. The
  // limit thus acts on the way in, which keeps the recursion bounded for any input length.
  std::string deep(100000, '[');
  expect_refused_at(deep, "recursion limit exceeded");
}

TEST(ControlReader, TrailingCharactersAreCheckedLast) {
  expect_refused(R"({"type":"fs.roots"} {})", "trailing characters at line 1 column 21");
  // The bad field is reported although more text follows the object. A check for trailing
  // characters made before decoding would change this error.
  expect_refused(R"({"type":"key","code":4.5,"down":true} {})",
                 "invalid type: floating point `4.5`, expected u16");
  expect_refused(R"({"type":"fs.roots"}x)", "trailing characters at line 1 column 20");
}

// The text field alone has as many bytes as a whole message may have, so the surrounding JSON
// pushes the total over the limit.
TEST(ControlReader, OversizedMessageIsRefused) {
  std::string big = R"({"type":"clipboard.text","text":")";
  big += std::string(kMaxControlMessageBytes, 'a');
  big += "\"}";
  const auto r = parse_control_message(big);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("too large"), std::string::npos);
}

// Separates optional fields, where null means absent, from defaulted fields, which may be left out
// but refuse null.
TEST(ControlReader, OptionalNullAndDefaultedNull) {
  // The null is not kept: the message is written back without the `cursor` key.
  expect_round_trip(R"({"type":"fs.list","request_id":7,"path":"/","cursor":null})",
                    FsList{7, "/", std::nullopt},
                    R"({"type":"fs.list","request_id":7,"path":"/"})");
  run_read_cases({
      {R"({"type":"auth.result","ok":true,"attempts_left":5,"retry":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"pake.msg","data":"","slot":"fixed","round":null})",
       "invalid type: null, expected u32"},
  });
  // The array form may stop before trailing optional and defaulted fields.
  EXPECT_EQ(read(R"(["auth.result",true,5])"),
            ControlMessage(AuthResult{true, 5, std::nullopt, false}));
}

}  // namespace
}  // namespace ondix::protocol
