// File-system roots and directory listing messages, with `FsRoot`, `FsEntry`, `FsRootKind` and
// `FsErrorCode`.
#include <gtest/gtest.h>

#include "core/protocol/control_message.h"
#include "core/protocol/protocol_test_util.h"

namespace ondix::protocol {
namespace {

using testing::expect_round_trip;
using testing::run_read_cases;

// "fs.roots" has no fields, so every other key, even request_id, is skipped and lost on writing.
// In the drive-letter example the raw literal needs its own delimiter j, because the label ends in
// `(C:)"` and a plain raw literal would stop at that `)"`.
TEST(FsRootsMessages, RoundTrip) {
  expect_round_trip(R"({"type":"fs.roots"})", FsRoots{});
  expect_round_trip(R"({"type":"fs.roots","request_id":7})", FsRoots{}, R"({"type":"fs.roots"})");
  expect_round_trip(R"({"type":"fs.roots","x":null})", FsRoots{}, R"({"type":"fs.roots"})");
  expect_round_trip(R"(["fs.roots"])", FsRoots{}, R"({"type":"fs.roots"})");
  expect_round_trip(R"({"type":"fs.roots.result","roots":[]})", FsRootsResult{});
  expect_round_trip(
      "{\"type\":\"fs.roots.result\",\"roots\":[{\"path\":\"/home/ana\",\"label\":\"Pasta "
      "pessoal\",\"kind\":\"home\"},"
      "{\"path\":\"/home/ana/\xC3\x81rea de Trabalho\",\"label\":\"\xC3\x81rea de "
      "Trabalho\",\"kind\":\"desktop\"},"
      "{\"path\":\"/\",\"label\":\"Disco local (/)\",\"kind\":\"drive\"}]}",
      FsRootsResult{
          {{"/home/ana", "Pasta pessoal", FsRootKind::Home},
           {"/home/ana/\xC3\x81rea de Trabalho", "\xC3\x81rea de Trabalho", FsRootKind::Desktop},
           {"/", "Disco local (/)", FsRootKind::Drive}}});
  // The example of the drive-letter host: backslashes are escaped.
  expect_round_trip(
      R"j({"type":"fs.roots.result","roots":[{"path":"C:\\","label":"Disco local (C:)","kind":"drive"}]})j",
      FsRootsResult{{{"C:\\", "Disco local (C:)", FsRootKind::Drive}}});
  // One list may mix array and object records. The second root shows keys in another order, an
  // unknown "size" that is skipped, and a kind given as a map, where {} serves as the empty
  // content just as null does.
  expect_round_trip(
      R"(["fs.roots.result",[["/","x","documents"],{"size":1,"path":"/d","label":"y","kind":{"downloads":{}}}]])",
      FsRootsResult{{{"/", "x", FsRootKind::Documents}, {"/d", "y", FsRootKind::Downloads}}},
      R"({"type":"fs.roots.result","roots":[{"path":"/","label":"x","kind":"documents"},{"path":"/d","label":"y","kind":"downloads"}]})");
}

// An unknown kind does not refuse the message but reads as Other. Names are case-sensitive, so
// "Home" is unknown too, and the original name is lost: writing gives "other".
TEST(FsRootsMessages, UnknownKindsReadAsOther) {
  // Each kind is a piece of JSON spliced into the text, so the strings carry their own quotes and
  // the map form needs none around it.
  for (const char* kind : {R"("network")", R"("Home")", R"("")", R"({"network":null})"}) {
    expect_round_trip(
        R"({"type":"fs.roots.result","roots":[{"path":"/","label":"x","kind":)" +
            std::string(kind) + "}]}",
        FsRootsResult{{{"/", "x", FsRootKind::Other}}},
        R"({"type":"fs.roots.result","roots":[{"path":"/","label":"x","kind":"other"}]})");
  }
}

TEST(FsRootsMessages, Refusals) {
  // Tolerance for unknown kinds covers names only. A number is refused, as is a map without a key,
  // and a known name with content other than null or {} fails too, as {"home":1} shows. In
  // ["fs.roots.result",["/"]] the inner array is the list of roots, so "/" is taken for a whole
  // root and refused. Repeated keys are caught both in the message and inside a root.
  run_read_cases({
      {R"(["fs.roots",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"fs.roots.result"})", "missing field `roots`"},
      {R"({"type":"fs.roots.result","roots":[],"roots":[]})", "duplicate field `roots`"},
      {R"({"type":"fs.roots.result","roots":null})", "invalid type: null, expected a sequence"},
      {R"(["fs.roots.result"])",
       "invalid length 0, expected struct variant ControlMessage::FsRootsResult with 1 element"},
      {R"(["fs.roots.result",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["fs.roots.result",[["/","x"]]])",
       "invalid length 2, expected struct FsRoot with 3 elements"},
      {R"(["fs.roots.result",["/"]])", R"(invalid type: string "/", expected struct FsRoot)"},
      {R"({"type":"fs.roots.result","roots":[{"path":"/","kind":"home"}]})",
       "missing field `label`"},
      {R"({"type":"fs.roots.result","roots":[{"path":"/","path":"/","label":"x","kind":"home"}]})",
       "duplicate field `path`"},
      {R"({"type":"fs.roots.result","roots":[{"path":1,"label":"x","kind":"home"}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"fs.roots.result","roots":[{"path":"/","label":"x","kind":4}]})",
       "invalid type: integer `4`, expected string or map"},
      {R"({"type":"fs.roots.result","roots":[{"path":"/","label":"x","kind":{}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"fs.roots.result","roots":[{"path":"/","label":"x","kind":{"home":1}}]})",
       "invalid type: integer `1`, expected unit"},
  });
}

TEST(FsListMessages, RoundTrip) {
  // Both literals mean a single backslash: the raw one holds the JSON escape \\, and the C++
  // string holds its own escape for the same character.
  expect_round_trip(R"({"type":"fs.list","request_id":7,"path":"C:\\Users"})",
                    FsList{7, "C:\\Users", std::nullopt});
  expect_round_trip(R"({"type":"fs.list","request_id":7,"path":"/home","cursor":null})",
                    FsList{7, "/home", std::nullopt},
                    R"({"type":"fs.list","request_id":7,"path":"/home"})");
  // An empty cursor is a present value, distinct from none: it is kept and written, whereas a null
  // cursor is dropped.
  expect_round_trip(R"({"type":"fs.list","request_id":7,"path":"/home","cursor":""})",
                    FsList{7, "/home", std::string()});
  expect_round_trip(R"(["fs.list",7,"/home"])", FsList{7, "/home", std::nullopt},
                    R"({"type":"fs.list","request_id":7,"path":"/home"})");
  // The entry's fields are name, is_dir, size and modified. A directory still carries its size of
  // 0, since entries have no optional fields.
  expect_round_trip(
      R"({"type":"fs.list.result","request_id":7,"path":"C:\\Users","entries":[{"name":"Downloads","is_dir":true,"size":0,"modified":86400}]})",
      FsListResult{7, "C:\\Users", {{"Downloads", true, 0, 86400}}, std::nullopt});
  // The next cursor is a string even when it looks like a number, so "3100" keeps its quotes on
  // writing.
  expect_round_trip(
      R"({"type":"fs.list.result","request_id":4294967295,"path":"/","entries":[],"next_cursor":"3100"})",
      FsListResult{4294967295u, "/", {}, std::string("3100")});
  // Size takes the full u64 range, here 2^64 - 1, while modified is signed and accepts -1. The
  // array stops after the entries, which leaves next_cursor empty.
  expect_round_trip(
      R"(["fs.list.result",1,"/",[["a",false,18446744073709551615,-1]]])",
      FsListResult{1, "/", {{"a", false, 18446744073709551615u, -1}}, std::nullopt},
      R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[{"name":"a","is_dir":false,"size":18446744073709551615,"modified":-1}]})");
  expect_round_trip(R"({"type":"fs.error","request_id":7,"code":"access_denied"})",
                    FsError{7, FsErrorCode::AccessDenied});
  expect_round_trip(R"({"type":"fs.error","request_id":0,"code":"not_found"})",
                    FsError{0, FsErrorCode::NotFound});
  // Unrecognised codes, among them "Not_Found" with its capitals and the map form {"gone":null},
  // read as Unknown just as "unknown" itself does. All four are therefore written the same way.
  for (const char* code : {R"("busy")", R"("Not_Found")", R"({"gone":null})", R"("unknown")"}) {
    expect_round_trip(R"({"type":"fs.error","request_id":1,"code":)" + std::string(code) + "}",
                      FsError{1, FsErrorCode::Unknown},
                      R"({"type":"fs.error","request_id":1,"code":"unknown"})");
  }
  // A known code in map form keeps its meaning and is written back as a plain string.
  expect_round_trip(R"(["fs.error",1,{"not_allowed":{}}])", FsError{1, FsErrorCode::NotAllowed},
                    R"({"type":"fs.error","request_id":1,"code":"not_allowed"})");
}

TEST(FsListMessages, Refusals) {
  // Short arrays name the full field count even where less would do: "fs.list" says 3 although the
  // cursor may be left off, and "fs.list.result" says 4 although next_cursor may. Entries have no
  // such slack, so exactly four elements are needed and both three and five are refused. A code of
  // an unknown name is accepted, but the number 5 is a wrong type and is not.
  run_read_cases({
      {R"({"type":"fs.list","request_id":4294967296,"path":"/"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"fs.list","request_id":-1,"path":"/"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"fs.list","request_id":7.0,"path":"/"})",
       "invalid type: floating point `7.0`, expected u32"},
      {R"({"type":"fs.list","request_id":1})", "missing field `path`"},
      {R"(["fs.list",1])",
       "invalid length 1, expected struct variant ControlMessage::FsList with 3 elements"},
      {R"(["fs.list",1,"/","c","d"])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["fs.list.result",1,"/"])",
       "invalid length 2, expected struct variant ControlMessage::FsListResult with 4 elements"},
      {R"(["fs.error",1])",
       "invalid length 1, expected struct variant ControlMessage::FsError with 2 elements"},
      {R"(["fs.error",1,"unknown",3])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"fs.error","request_id":1,"code":5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[{"name":"a","is_dir":false,"size":-1,"modified":0}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[{"name":"a","is_dir":false,"size":0}]})",
       "missing field `modified`"},
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[["a",false,0]]})",
       "invalid length 3, expected struct FsEntry with 4 elements"},
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[["a",false,0,0,0]]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[{"name":"a","is_dir":1,"size":0,"modified":0}]})",
       "invalid type: integer `1`, expected a boolean"},
      // One refused entry refuses the whole message.
      {R"({"type":"fs.list.result","request_id":1,"path":"/","entries":[["a",false,0,0],null]})",
       "invalid type: null, expected struct FsEntry"},
  });
}

}  // namespace
}  // namespace ondix::protocol
