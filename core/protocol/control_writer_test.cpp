/*
 * Pins down the exact JSON text written for control messages and checks that this text reads back
 * to the message it came from. The table from every_kind() is shared by two tests and holds each
 * kind at its own index, so one test compares it with the variant index and the other with the tag
 * names. Further tables cover fields that are left out, string escapes and float formatting. Texts
 * are compared byte for byte, so key order and spacing count as much as values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/json_text.h"
#include "core/protocol/control_message.h"
#include "core/protocol/protocol_test_util.h"

namespace ondix::protocol {
namespace {

using testing::bytes_of;
using testing::expect_round_trip;

// The text is a view and owns nothing; the rows point it at string literals, which live as long as
// the program.
struct WriteCase {
  ControlMessage message;
  std::string_view text;
};

// One message of every kind, in kind order, with the exact text written for it.
const std::vector<WriteCase>& every_kind() {
  // Built on the first call and shared by later ones. A row's position is part of what is tested:
  // a new kind needs its row at the index of its variant alternative.
  static const std::vector<WriteCase> cases = {
      {PakeMsg{bytes_of("abc"), PakeSlot::Fixed, 1, std::nullopt, std::nullopt, bytes_of("ab"),
               PakeArgon2{65536, 3, 1}},
       R"({"type":"pake.msg","data":"YWJj","slot":"fixed","round":1,"salt":"YWI=","argon2":{"m_cost_kib":65536,"t_cost":3,"p_cost":1}})"},
      {PakeConfirm{bytes_of("a"), PakeSlot::Assisted, 0, bytes_of("")},
       R"({"type":"pake.confirm","mac":"YQ==","slot":"assisted","nonce":""})"},
      {AuthResult{false, 4, std::nullopt, true},
       R"({"type":"auth.result","ok":false,"attempts_left":4,"retry":true})"},
      {DisplaysList{{{0, 2560, 1440, 1.5f, true}, {1, 1920, 1080, 1.0f, false}}},
       R"({"type":"displays.list","displays":[{"id":0,"width":2560,"height":1440,"scale":1.5,"primary":true},{"id":1,"width":1920,"height":1080,"scale":1.0,"primary":false}]})"},
      {DisplaySelect{1}, R"({"type":"display.select","id":1})"},
      {QualitySet{30, 12000}, R"({"type":"quality.set","max_fps":30,"max_bitrate_kbps":12000})"},
      {CursorLocal{true}, R"({"type":"cursor.local","enabled":true})"},
      {CursorShape{17, 32, 32, 0, 0, bytes_of("abc")},
       R"({"type":"cursor.shape","id":17,"width":32,"height":32,"hot_x":0,"hot_y":0,"png":"YWJj"})"},
      {CursorPos{0.5f, 0.25f, true, 3},
       R"({"type":"cursor.pos","x":0.5,"y":0.25,"visible":true,"shape":3})"},
      {SessionRecording{true}, R"({"type":"session.recording","active":true})"},
      {Key{4, true}, R"({"type":"key","code":4,"down":true})"},
      {MouseButton{MouseButtonKind::Left, false, 0.25f, 0.75f},
       R"({"type":"mouse.button","button":"left","down":false,"x":0.25,"y":0.75})"},
      {MouseWheel{0, -120}, R"({"type":"mouse.wheel","dx":0,"dy":-120})"},
      {ClipboardText{"abc"}, R"({"type":"clipboard.text","text":"abc"})"},
      {FileOffer{3, "a.txt", std::numeric_limits<std::uint64_t>::max(), "00ff", "/home/u"},
       R"({"type":"file.offer","transfer_id":3,"name":"a.txt","size":18446744073709551615,"sha256":"00ff","dest_dir":"/home/u"})"},
      {FileAccept{3, 0}, R"({"type":"file.accept","transfer_id":3,"offset":0})"},
      {FileReject{3, "too_many_transfers"},
       R"({"type":"file.reject","transfer_id":3,"reason":"too_many_transfers"})"},
      {FileDone{3}, R"({"type":"file.done","transfer_id":3})"},
      {FileResult{3, true}, R"({"type":"file.result","transfer_id":3,"ok":true})"},
      {FileCancel{3}, R"({"type":"file.cancel","transfer_id":3})"},
      {FileGet{4, "/home/u/a.txt"},
       R"({"type":"file.get","transfer_id":4,"path":"/home/u/a.txt"})"},
      {FsRoots{}, R"({"type":"fs.roots"})"},
      {FsRootsResult{{{"/", "Sistema de arquivos", FsRootKind::Drive}}},
       R"({"type":"fs.roots.result","roots":[{"path":"/","label":"Sistema de arquivos","kind":"drive"}]})"},
      {FsList{7, "/home", std::string("3100")},
       R"({"type":"fs.list","request_id":7,"path":"/home","cursor":"3100"})"},
      {FsListResult{7, "/home", {{"Downloads", true, 0, 86400}, {"x", false, 5, -1}}, "31"},
       R"({"type":"fs.list.result","request_id":7,"path":"/home","entries":[{"name":"Downloads","is_dir":true,"size":0,"modified":86400},{"name":"x","is_dir":false,"size":5,"modified":-1}],"next_cursor":"31"})"},
      {FsError{7, FsErrorCode::AccessDenied},
       R"({"type":"fs.error","request_id":7,"code":"access_denied"})"},
  };
  return cases;
}

TEST(ControlMessageSet, EveryKindIsWrittenExactlyAndReadBack) {
  const auto& cases = every_kind();
  // Stops the test when a kind has no row; the loop runs over the rows, so it would not notice one
  // missing at the end.
  ASSERT_EQ(cases.size(), kControlKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Swapping two alternatives of the variant fails here even when both are still written
    // correctly.
    EXPECT_EQ(cases[i].message.index(), i);
    EXPECT_EQ(serialize_control_message(cases[i].message), cases[i].text);
    expect_round_trip(cases[i].text, cases[i].message);
  }
}

TEST(ControlMessageSet, KindNamesAreTheTags) {
  // Listed in kind order, since the loop casts the index to ControlKind: index 13 is
  // clipboard.text.
  const std::string_view names[] = {
      "pake.msg",    "pake.confirm", "auth.result",     "displays.list",  "display.select",
      "quality.set", "cursor.local", "cursor.shape",    "cursor.pos",     "session.recording",
      "key",         "mouse.button", "mouse.wheel",     "clipboard.text", "file.offer",
      "file.accept", "file.reject",  "file.done",       "file.result",    "file.cancel",
      "file.get",    "fs.roots",     "fs.roots.result", "fs.list",        "fs.list.result",
      "fs.error"};
  for (std::size_t i = 0; i < kControlKindCount; ++i) {
    EXPECT_EQ(control_kind_name(static_cast<ControlKind>(i)), names[i]);
    EXPECT_EQ(control_kind_name(every_kind()[i].message), names[i]);
  }
  // Routing groups rest on the order.
  EXPECT_EQ(static_cast<std::size_t>(ControlKind::ClipboardText), kFirstNonAuthKind + 10);
  EXPECT_EQ(static_cast<std::size_t>(ControlKind::ClipboardText), kFirstFileSessionKind);
  EXPECT_EQ(static_cast<std::size_t>(ControlKind::DisplaysList), kFirstNonAuthKind);
}

TEST(ControlMessageSet, CloneIsIndependentAndKeepsPresentEmptyOptionals) {
  // The cursor is present but empty and must not turn into an absent one, so the copy still has to
  // write its key.
  auto original = std::make_unique<ControlMessage>(FsList{7, "/home", std::string()});
  const ControlMessage copy = clone_control_message(*original);
  // The source is destroyed before the copy is used, so a copy that still pointed into it would
  // read freed memory.
  original.reset();
  EXPECT_EQ(serialize_control_message(copy),
            R"({"type":"fs.list","request_id":7,"path":"/home","cursor":""})");

  auto full =
      std::make_unique<ControlMessage>(PakeMsg{bytes_of("d"), PakeSlot::Fixed, 2, bytes_of("c"),
                                               bytes_of("n"), bytes_of("s"), PakeArgon2{1, 2, 3}});
  const ControlMessage copy2 = clone_control_message(*full);
  // Compared while both are alive, with every optional set so that a member lost in cloning shows
  // as a difference.
  EXPECT_EQ(copy2, *full);
  full.reset();
  EXPECT_EQ(std::get<PakeMsg>(copy2).salt, bytes_of("s"));
}

// An optional without a value leaves its key out altogether, while a present empty string is
// written as "". A retry of false and a round of 0 are left out too, but ok, attempts_left and
// size are written even when false or 0. NaN has no JSON form and becomes null.
TEST(ControlWriter, OptionalAndDefaultedFields) {
  const WriteCase cases[] = {
      {AuthResult{true, 5, std::nullopt, false},
       R"({"type":"auth.result","ok":true,"attempts_left":5})"},
      {AuthResult{false, 0, 600, false},
       R"({"type":"auth.result","ok":false,"attempts_left":0,"locked_for_secs":600})"},
      {PakeMsg{bytes_of("a"), PakeSlot::Assisted, 0, bytes_of("b"), std::nullopt, std::nullopt,
               std::nullopt},
       R"({"type":"pake.msg","data":"YQ==","slot":"assisted","commit":"Yg=="})"},
      {PakeConfirm{bytes_of("ab"), PakeSlot::Fixed, 1, std::nullopt},
       R"({"type":"pake.confirm","mac":"YWI=","slot":"fixed","round":1})"},
      {FsList{7, "C:\\Users", std::nullopt},
       R"({"type":"fs.list","request_id":7,"path":"C:\\Users"})"},
      {FsList{7, "C:\\Users", std::string()},
       R"({"type":"fs.list","request_id":7,"path":"C:\\Users","cursor":""})"},
      {FsListResult{1, "/", {}, std::nullopt},
       R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[]})"},
      {FileOffer{1, "", 0, "", std::nullopt},
       R"({"type":"file.offer","transfer_id":1,"name":"","size":0,"sha256":""})"},
      {CursorShape{1, 0, 0, 0, 0, {}},
       R"({"type":"cursor.shape","id":1,"width":0,"height":0,"hot_x":0,"hot_y":0,"png":""})"},
      {CursorPos{std::nanf(""), 0.25f, true, 3},
       R"({"type":"cursor.pos","x":null,"y":0.25,"visible":true,"shape":3})"},
      {MouseWheel{std::numeric_limits<std::int32_t>::min(),
                  std::numeric_limits<std::int32_t>::max()},
       R"({"type":"mouse.wheel","dx":-2147483648,"dy":2147483647})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_control_message(c.message), c.text);
}

TEST(ControlWriter, StringEscapes) {
  EXPECT_EQ(serialize_control_message(ClipboardText{"a\"b\\c\nd\x01\xC3\xA9/"}),
            "{\"type\":\"clipboard.text\",\"text\":\"a\\\"b\\\\c\\nd\\u0001\xC3\xA9/\"}");
  // The length 7 is given because the text ends in a NUL byte, at which a plain C string would
  // stop. Byte 0x7F is not escaped, so it is spliced in between raw literals, where \x7f would
  // stand for four characters.
  EXPECT_EQ(serialize_control_message(ClipboardText{std::string("\b\t\f\r\x1b\x7f\0", 7)}),
            R"({"type":"clipboard.text","text":"\b\t\f\r\u001b)"
            "\x7f"
            R"(\u0000"})");
}

// Whole numbers keep a ".0" and zero keeps its sign. The rows straddle the change to exponent
// form: 1e12 is written in full but 1e13 is not, and 1e-6 is written in full but 1.5e-7 is not.
TEST(ControlWriter, Floats) {
  // The expected digits are the fewest that identify the 32-bit value: the smallest denormal is
  // about 1.4e-45, and 1e-45 already lies nearer to it than to its neighbours 0 and 2.8e-45.
  const struct {
    float v;
    std::string_view text;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {1.25f, "1.25"},
      {12.5f, "12.5"},
      {1920.0f, "1920.0"},
      {0.5f, "0.5"},
      {0.001f, "0.001"},
      {1e-6f, "0.000001"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {-2.5f, "-2.5"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_f32(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
    // Infinities are written as null, which strtof cannot turn back. For -0.0 this comparison
    // would accept 0.0 as well, so the sign is checked by the text alone.
    if (std::isfinite(c.v)) {
      // Shortest round trip: the text reads back as the same 32-bit value.
      EXPECT_EQ(std::strtof(out.c_str(), nullptr), c.v) << out;
    }
  }
}

}  // namespace
}  // namespace ondix::protocol
