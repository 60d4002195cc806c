// Clipboard and file-transfer messages.
#include <gtest/gtest.h>

#include "core/protocol/control_message.h"
#include "core/protocol/protocol_test_util.h"

namespace ondix::protocol {
namespace {

using testing::expect_round_trip;
using testing::run_read_cases;

// As long as a SHA-256 digest in hex (32 bytes, two digits each); the tests need only its form,
// not a digest of real content.
const std::string kSha(64, 'a');

TEST(FileMessages, ExamplesRoundTrip) {
  expect_round_trip(R"({"type":"clipboard.text","text":"abc"})", ClipboardText{"abc"});
  expect_round_trip(R"({"type":"clipboard.text","text":""})", ClipboardText{""});
  expect_round_trip(R"({"type":"file.accept","transfer_id":3,"offset":0})", FileAccept{3, 0});
  // This is 2^64 - 1, the largest u64. Read by way of a double it would round up to 2^64, so the
  // integer has to be parsed exactly.
  expect_round_trip(R"({"type":"file.accept","transfer_id":3,"offset":18446744073709551615})",
                    FileAccept{3, 18446744073709551615u});
  expect_round_trip(R"({"type":"file.reject","transfer_id":3,"reason":"too_many_transfers"})",
                    FileReject{3, "too_many_transfers"});
  // The reason is free text to the reader: a word without special meaning is kept and written back
  // unchanged.
  expect_round_trip(R"({"type":"file.reject","transfer_id":3,"reason":"anything"})",
                    FileReject{3, "anything"});
  expect_round_trip(R"({"type":"file.done","transfer_id":3})", FileDone{3});
  expect_round_trip(R"({"type":"file.result","transfer_id":3,"ok":true})", FileResult{3, true});
  expect_round_trip(R"({"type":"file.result","transfer_id":3,"ok":false})", FileResult{3, false});
  expect_round_trip(R"({"type":"file.cancel","transfer_id":3})", FileCancel{3});
  expect_round_trip(R"({"type":"file.cancel","transfer_id":0})", FileCancel{0});
  expect_round_trip(
      R"({"type":"file.get","transfer_id":4294967295,"path":"/home/ana/relat\u00f3rio.pdf"})",
      FileGet{4294967295u, "/home/ana/relat\xC3\xB3rio.pdf"},
      "{\"type\":\"file.get\",\"transfer_id\":4294967295,\"path\":\"/home/ana/"
      "relat\xC3\xB3rio.pdf\"}");
  // The size is 2^36 bytes, 64 GiB, which does not fit in 32 bits and shows that the field is a
  // full u64.
  expect_round_trip(
      R"({"type":"file.offer","transfer_id":1,"name":"a.txt","size":68719476736,"sha256":")" +
          kSha + R"(","dest_dir":"/home/ana"})",
      FileOffer{1, "a.txt", 68719476736u, kSha, "/home/ana"});
}

// An absent key, a null and an array that stops after the digest all read as no destination, and
// all three are written without the key.
TEST(FileMessages, OfferWithoutDestination) {
  const std::string written =
      R"({"type":"file.offer","transfer_id":1,"name":"a","size":5,"sha256":")" + kSha + R"("})";
  const FileOffer offer{1, "a", 5, kSha, std::nullopt};
  expect_round_trip(written, offer);
  expect_round_trip(R"({"type":"file.offer","transfer_id":1,"name":"a","size":5,"sha256":")" +
                        kSha + R"(","dest_dir":null})",
                    offer, written);
  expect_round_trip(R"(["file.offer",1,"a",5,")" + kSha + R"("])", offer, written);
  // Digest form is the consumers' check.
  expect_round_trip(R"({"type":"file.offer","transfer_id":1,"name":"a","size":5,"sha256":"ABC"})",
                    FileOffer{1, "a", 5, "ABC", std::nullopt});
}

TEST(FileMessages, Refusals) {
  // An offer array needs at least four fields and takes at most five: three are refused as too
  // short and six as too long, with different wording. The same -1 is reported against u32 for a
  // transfer id and against u64 for an offset, so the message shows the width of each field. Flags
  // must be true or false; neither 1 nor "true" is converted.
  run_read_cases({
      {R"(["file.offer",1,"a",5])",
       "invalid length 3, expected struct variant ControlMessage::FileOffer with 5 elements"},
      {R"(["file.offer",1,"a",5,"x","/","y"])",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"file.offer","name":"a","size":5,"sha256":"x"})", "missing field `transfer_id`"},
      {R"({"type":"file.offer","transfer_id":1,"name":"a","size":5})", "missing field `sha256`"},
      {R"({"type":"file.offer","transfer_id":1,"name":"a","size":5,"sha256":"x","dest_dir":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"file.done","transfer_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"file.done","transfer_id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"file.done","transfer_id":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"file.accept","transfer_id":1,"offset":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"file.accept","transfer_id":1})", "missing field `offset`"},
      {R"({"type":"file.result","transfer_id":1,"ok":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"file.result","transfer_id":1,"ok":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"file.reject","transfer_id":1})", "missing field `reason`"},
      {R"({"type":"file.get","transfer_id":1,"path":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"clipboard.text"})", "missing field `text`"},
      {R"(["clipboard.text"])",
       "invalid length 0, expected struct variant ControlMessage::ClipboardText with 1 element"},
      {R"(["file.accept",1])",
       "invalid length 1, expected struct variant ControlMessage::FileAccept with 2 elements"},
      {R"(["file.reject",1])",
       "invalid length 1, expected struct variant ControlMessage::FileReject with 2 elements"},
      {R"(["file.done"])",
       "invalid length 0, expected struct variant ControlMessage::FileDone with 1 element"},
      {R"(["file.result",1])",
       "invalid length 1, expected struct variant ControlMessage::FileResult with 2 elements"},
      {R"(["file.cancel"])",
       "invalid length 0, expected struct variant ControlMessage::FileCancel with 1 element"},
      {R"(["file.get",1])",
       "invalid length 1, expected struct variant ControlMessage::FileGet with 2 elements"},
  });
}

TEST(FileMessages, ClipboardTextMeasuredByItsEncodedLength) {
  // Six-byte escapes make a 61,440-byte text far longer once encoded.
  const std::string plain(61440, 'a');
  const std::string controls(61440, '\x01');
  EXPECT_LE(serialize_control_message(ClipboardText{plain}).size(), 65536u);
  EXPECT_GT(serialize_control_message(ClipboardText{controls}).size(), 65536u);
  // Parsing accepts the oversized message, so a limit on encoded length has to be applied outside
  // these two calls.
  const auto back = parse_control_message(serialize_control_message(ClipboardText{controls}));
  // A failed parse has to end the test here, since the next line takes the value out of the
  // result.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<ClipboardText>(back.value()).text, controls);
}

}  // namespace
}  // namespace ondix::protocol
