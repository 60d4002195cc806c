// "pake.msg", "pake.confirm", "auth.result" and `PakeArgon2`.
#include <gtest/gtest.h>

#include "core/protocol/control_message.h"
#include "core/protocol/protocol_test_util.h"

namespace ondix::protocol {
namespace {

using testing::base64_of;
using testing::bytes_of;
using testing::expect_round_trip;
using testing::run_read_cases;

TEST(AuthMessages, WrittenExamplesRoundTrip) {
  // The three lengths cover each base64 ending: 33 bytes fill eleven groups of three and need no
  // padding, 32 leave two bytes over and end in one "=", and 16 leave one byte over and end in
  // two.
  const Bytes d33(33, 0x41), b32(32, 7), s16(16, 9);
  const std::string D = base64_of(d33), B = base64_of(b32), S = base64_of(s16);
  // PakeMsg is filled by position: data, slot, round, commit, nonce, salt, argon2. The text has no
  // round, which reads as 0, and the four optional fields are written only when they hold a value.
  expect_round_trip(
      R"({"type":"pake.msg","data":")" + D + R"(","slot":"assisted","commit":")" + B + R"("})",
      PakeMsg{d33, PakeSlot::Assisted, 0, b32, std::nullopt, std::nullopt, std::nullopt});
  // A round other than 0 has to appear in the written text. The PakeArgon2 initialiser follows the
  // key order of the text: memory, time, then parallelism.
  expect_round_trip(
      R"({"type":"pake.msg","data":")" + D + R"(","slot":"fixed","round":1,"salt":")" + S +
          R"(","argon2":{"m_cost_kib":65536,"t_cost":3,"p_cost":1}})",
      PakeMsg{d33, PakeSlot::Fixed, 1, std::nullopt, std::nullopt, s16, PakeArgon2{65536, 3, 1}});
  // This uses the same 32 bytes as the commit example but one position later in the initialiser,
  // so a reader that mixed up commit and nonce would fail one of the two.
  expect_round_trip(
      R"({"type":"pake.msg","data":")" + D + R"(","slot":"assisted","nonce":")" + B + R"("})",
      PakeMsg{d33, PakeSlot::Assisted, 0, std::nullopt, b32, std::nullopt, std::nullopt});
  // The mac and the nonce are separate fields that happen to share a value here; the next example
  // leaves the nonce out and sets the round instead.
  expect_round_trip(
      R"({"type":"pake.confirm","mac":")" + B + R"(","slot":"assisted","nonce":")" + B + R"("})",
      PakeConfirm{b32, PakeSlot::Assisted, 0, b32});
  expect_round_trip(R"({"type":"pake.confirm","mac":")" + B + R"(","slot":"fixed","round":1})",
                    PakeConfirm{b32, PakeSlot::Fixed, 1, std::nullopt});
  // AuthResult is filled in the order ok, attempts_left, locked_for_secs, retry. No lock is an
  // empty optional, which leaves its key out of the text, while retry is a plain flag whose key
  // appears only when true.
  expect_round_trip(R"({"type":"auth.result","ok":false,"attempts_left":3,"retry":true})",
                    AuthResult{false, 3, std::nullopt, true});
  expect_round_trip(R"({"type":"auth.result","ok":false,"attempts_left":0,"locked_for_secs":600})",
                    AuthResult{false, 0, 600, false});
  expect_round_trip(R"({"type":"auth.result","ok":true,"attempts_left":5})",
                    AuthResult{true, 5, std::nullopt, false});
}

// Where the accepted text is not the canonical one, the third argument gives the text expected
// when the message is written again. Dropping it would demand that the null and default keys come
// back.
TEST(AuthMessages, AbsentDefaultedAndNullFields) {
  // Round 0, null optionals, retry false: read, and written without those keys.
  expect_round_trip(
      R"({"type":"pake.msg","data":"YWJj","slot":"assisted","round":0,"commit":null,"nonce":null,"salt":null,"argon2":null})",
      PakeMsg{bytes_of("abc"), PakeSlot::Assisted, 0, std::nullopt, std::nullopt, std::nullopt,
              std::nullopt},
      R"({"type":"pake.msg","data":"YWJj","slot":"assisted"})");
  expect_round_trip(R"({"type":"auth.result","ok":true,"attempts_left":5,"retry":false})",
                    AuthResult{true, 5, std::nullopt, false},
                    R"({"type":"auth.result","ok":true,"attempts_left":5})");
  expect_round_trip(R"({"type":"auth.result","ok":false,"attempts_left":1,"locked_for_secs":null})",
                    AuthResult{false, 1, std::nullopt, false},
                    R"({"type":"auth.result","ok":false,"attempts_left":1})");
  // locked_for_secs 0 is present; both locked and retry decode.
  expect_round_trip(
      R"({"type":"auth.result","ok":false,"attempts_left":0,"locked_for_secs":0,"retry":true})",
      AuthResult{false, 0, 0, true});
  // The reader checks no lengths or ranges.
  expect_round_trip(R"({"type":"pake.confirm","mac":"YWJj","slot":"fixed","round":4294967295})",
                    PakeConfirm{bytes_of("abc"), PakeSlot::Fixed, 4294967295u, std::nullopt});
  // Empty data is still written, since the field is required, and zero costs inside argon2 are
  // kept because that record has no defaults to leave out.
  expect_round_trip(
      R"({"type":"pake.msg","data":"","slot":"fixed","argon2":{"m_cost_kib":4,"t_cost":0,"p_cost":9}})",
      PakeMsg{
          {}, PakeSlot::Fixed, 0, std::nullopt, std::nullopt, std::nullopt, PakeArgon2{4, 0, 9}});
}

// In the array form the type tag comes first and the fields follow in their fixed order. Optional
// or defaulted fields may be cut from the end, and writing always returns to the object form.
TEST(AuthMessages, ArrayForms) {
  expect_round_trip(R"(["pake.msg","YWJj","fixed"])",
                    PakeMsg{bytes_of("abc"), PakeSlot::Fixed, 0, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt},
                    R"({"type":"pake.msg","data":"YWJj","slot":"fixed"})");
  // The two nulls hold the places of commit and nonce so that "YWI=" lands in the sixth field,
  // salt. The nested argon2 record may be an array as well.
  expect_round_trip(
      R"(["pake.msg","YWJj","fixed",2,null,null,"YWI=",[65536,3,1]])",
      PakeMsg{bytes_of("abc"), PakeSlot::Fixed, 2, std::nullopt, std::nullopt, bytes_of("ab"),
              PakeArgon2{65536, 3, 1}},
      R"({"type":"pake.msg","data":"YWJj","slot":"fixed","round":2,"salt":"YWI=","argon2":{"m_cost_kib":65536,"t_cost":3,"p_cost":1}})");
  // Lengths count the fields after the tag, so ["auth.result",true] has length 1. An array that is
  // too short is refused with the record's full field count, optional ones included, although
  // fewer would do. One that is too long gets the other wording, "elements in sequence".
  run_read_cases({
      {R"(["auth.result",true])",
       "invalid length 1, expected struct variant ControlMessage::AuthResult with 4 elements"},
      {R"(["pake.msg","YWJj"])",
       "invalid length 1, expected struct variant ControlMessage::PakeMsg with 7 elements"},
      {R"(["pake.confirm"])",
       "invalid length 0, expected struct variant ControlMessage::PakeConfirm with 4 elements"},
      {R"(["pake.msg","","fixed",0,null,null,null,null,1])",
       "invalid length 8, expected 7 elements in sequence"},
      {R"(["pake.msg","","fixed",0,null,null,null,[1,2]])",
       "invalid length 2, expected struct PakeArgon2 with 3 elements"},
      {R"(["pake.msg","","fixed",0,null,null,null,[1,2,3,4]])",
       "invalid length 4, expected 3 elements in sequence"},
  });
}

// Each case pairs a text with the exact error expected for it; an empty error means that the text
// must be accepted.
TEST(AuthMessages, Refusals) {
  // Null stands for absence only in optional fields: a null round or retry is refused although
  // leaving the key out is fine. For u32, 4294967295 is the last accepted value and 4294967296 the
  // first refused. In argon2 an unknown key is skipped, but a repeated one is refused even with an
  // equal value. "YWJ=" fails because three symbols carry 18 bits for two bytes, and the two spare
  // bits of "J" (index 9, binary 001001) are not zero, as they are in "YWI=".
  run_read_cases({
      {R"({"type":"pake.msg","data":"YWJj","slot":"fixed","round":null})",
       "invalid type: null, expected u32"},
      {R"({"type":"pake.msg","data":"YWJj","slot":"Fixed"})",
       "unknown variant `Fixed`, expected `assisted` or `fixed`"},
      {R"({"type":"pake.msg","data":"YWJj","slot":""})",
       "unknown variant ``, expected `assisted` or `fixed`"},
      {R"({"type":"pake.msg"})", "missing field `data`"},
      {R"({"type":"pake.msg","data":"YWJj"})", "missing field `slot`"},
      {R"({"type":"pake.msg","data":null,"slot":"fixed"})",
       "invalid type: null, expected a string"},
      {R"({"type":"pake.confirm","slot":"fixed"})", "missing field `mac`"},
      {R"({"type":"auth.result"})", "missing field `ok`"},
      {R"({"type":"auth.result","ok":true})", "missing field `attempts_left`"},
      {R"({"type":"auth.result","ok":true,"attempts_left":5,"retry":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"auth.result","ok":false,"attempts_left":0,"locked_for_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"auth.result","ok":false,"attempts_left":0,"locked_for_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"auth.result","ok":false,"attempts_left":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"auth.result","ok":false,"attempts_left":4294967295})", ""},
      {R"({"type":"pake.msg","data":"","slot":"fixed","argon2":{"m_cost_kib":1,"p_cost":1}})",
       "missing field `t_cost`"},
      {R"({"type":"pake.msg","data":"","slot":"fixed","argon2":{"m_cost_kib":1,"t_cost":1,"p_cost":1,"x":2}})",
       ""},
      {R"({"type":"pake.msg","data":"","slot":"fixed","argon2":{"m_cost_kib":1,"m_cost_kib":1,"t_cost":1,"p_cost":1}})",
       "duplicate field `m_cost_kib`"},
      {R"({"type":"pake.msg","data":"","slot":"fixed","argon2":5})",
       "invalid type: integer `5`, expected struct PakeArgon2"},
      {R"({"type":"pake.msg","data":"","slot":"fixed","salt":"YWJ="})",
       "Invalid last symbol at offset 2."},
  });
}

}  // namespace
}  // namespace ondix::protocol
