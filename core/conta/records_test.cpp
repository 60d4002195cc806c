/*
 * Feeds the record readers small JSON bodies and checks which ones read, which fail and what
 * values come out. String builders give a valid contact, device or history entry; a case then adds
 * to or changes one spot, so a refusal points at that spot. The first test compares only success
 * or failure, through one table for several readers. The later tests look into the values read,
 * the UUID text forms, the tagged login answer and the error codes. The tests share no mutable
 * state, so they can run in any order.
 */
#include "core/conta/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ondix::conta {
namespace {

// Serves as input and also as the expected output of `uuid_text`, so it must stay lower-case and
// hyphenated; in upper case it would still parse, but the comparison in ValuesAsRead would fail.
constexpr std::string_view kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";

// `extra` is pasted raw before the closing brace, so it has to start with its own comma, as in
// `,"x":1`; a lone "," makes the trailing comma case. The device ID starts at offset 13 and is 9
// characters long, which the `replace(13, 9, ...)` calls rely on: changing the text before it
// breaks them.
std::string contact(std::string_view extra = "") {
  return std::string(R"({"device_id":123456789,"name":"Ana","online":true,"created_at":1700000000,)"
                     R"("updated_at":1700000001)") +
         std::string(extra) + "}";
}
// `os` is raw JSON, so the caller brings the quotes; this lets a case pass an object such as
// `{"macos":null}` as well as a text. `last_seen_at` and `linked_at` are left out.
std::string device(std::string_view os) {
  return std::string(R"({"device_id":123456789,"name":"pc","os":)") + std::string(os) +
         R"(,"version":"0.2.11","online":false})";
}
// `to` goes in unquoted, as a number. The entry shows both ways for an optional to be empty:
// `ended_at` is null, while `connected_at` and `end_reason` are absent. The negative `started_at`
// must read too.
std::string entry(std::string_view to) {
  return std::string(R"({"session_id":")") + std::string(kUser) +
         R"(","from_device":123456789,"from_name":"a","to_device":)" + std::string(to) +
         R"(,"to_name":"b","started_at":-5,"ended_at":null})";
}
// A depth of 2 gives `[[]]`. Inside a contact the outer object adds one level, so 200 becomes 201,
// under the limit of 512, and 600 becomes 601, over it. `depth` must not be negative, since the
// cast would turn it into a huge length.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Whether each body reads, per record.
TEST(AccountRecords, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    // The readers return different Result types; the lambdas below reduce them to a bool so that
    // one table can hold them all.
    std::function<bool(std::string_view)> reader;
    std::string body;
    bool ok;
  };
  const auto contact_r = [](std::string_view b) { return read_contact(b).ok(); };
  const auto devices_r = [](std::string_view b) { return read_device_list(b).ok(); };
  const auto history_r = [](std::string_view b) { return read_session_history(b).ok(); };
  const auto contacts_r = [](std::string_view b) { return read_contact_list(b).ok(); };
  const auto photo_r = [](std::string_view b) { return read_photo(b).ok(); };
  const auto token_r = [](std::string_view b) { return read_login_token(b).ok(); };
  const auto me_r = [](std::string_view b) { return read_me(b).ok(); };
  // Limits are tested at the edge: `next_offset` reads at 4294967295 (2^32 - 1) and fails one
  // higher, and 9223372036854775808 is 2^63, one too many for a signed 64-bit time. In array form
  // a contact has seven fields: five values leave out the two trailing optionals, four miss
  // `updated_at`, eight are too many. One bad element fails the whole list, even after a good one,
  // as the "windows", "Windows" pair shows.
  Case cases[] = {
      {"unknown keys with nested values", contact_r,
       contact(R"(,"x":{"a":[1,{"b":null}],"c":"d"},"y":[[],{}],"z":1.5e3)"), true},
      {"unknown key 200 levels deep", contact_r, contact(R"(,"deep":)" + nested(200)), true},
      {"unknown key 600 levels deep is still bounded", contact_r,
       contact(R"(,"deep":)" + nested(600)), false},
      {"repeated unknown keys are skipped", contact_r, contact(R"(,"x":1,"x":2)"), true},
      {"repeated field", contact_r, contact(R"(,"name":"B")"), false},
      {"group null", contact_r, contact(R"(,"group":null)"), true},
      {"group not text", contact_r, contact(R"(,"group":3)"), false},
      {"no created_at", contact_r,
       R"({"device_id":123456789,"name":"A","online":true,"updated_at":1})", false},
      {"device_id with 8 digits", contact_r, contact().replace(13, 9, "12345678"), false},
      {"device_id with 10 digits", contact_r, contact().replace(13, 9, "1000000000"), false},
      {"device_id as a string", contact_r, contact().replace(13, 9, "\"123456789\""), false},
      {"timestamp with a point", contact_r, contact(",\"photo_updated_at\":1.0"), false},
      {"timestamp as a date", contact_r, contact(",\"photo_updated_at\":\"2026-01-01\""), false},
      {"timestamp above i64", contact_r, contact(",\"photo_updated_at\":9223372036854775808"),
       false},
      {"array form", contact_r, R"([123456789,"Ana",false,1,2])", true},
      {"array form with optionals", contact_r, R"([123456789,"Ana",false,1,2,null,"g"])", true},
      {"array form too short", contact_r, R"([123456789,"Ana",false,1])", false},
      {"array form too long", contact_r, R"([123456789,"Ana",false,1,2,null,"g",0])", false},
      {"newline after the value", contact_r, contact() + "\r\n \t", true},
      {"character after the value", contact_r, contact() + " x", false},
      {"trailing comma", contact_r, contact(","), false},
      {"not an object", contact_r, "\"text\"", false},
      {"os linux", devices_r, R"({"devices":[)" + device(R"("linux")") + "]}", true},
      {"os as a one-key object", devices_r, R"({"devices":[)" + device(R"({"macos":null})") + "]}",
       true},
      {"os Windows capitalised fails the list", devices_r,
       R"({"devices":[)" + device(R"("windows")") + "," + device(R"("Windows")") + "]}", false},
      {"os unknown", devices_r, R"({"devices":[)" + device(R"("beos")") + "]}", false},
      {"empty device list", devices_r, R"({"devices":[]})", true},
      {"devices null", devices_r, R"({"devices":null})", false},
      {"to_device 0 fails the page", history_r, R"({"sessions":[)" + entry("0") + "]}", false},
      {"history entry", history_r,
       R"({"sessions":[)" + entry("987654321") + R"(],"next_offset":4294967295})", true},
      {"next_offset above u32", history_r, R"({"sessions":[],"next_offset":4294967296})", false},
      {"next_offset negative", history_r, R"({"sessions":[],"next_offset":-1})", false},
      {"contacts empty", contacts_r, R"({"contacts":[]})", true},
      {"contacts null", contacts_r, R"({"contacts":null})", false},
      {"photo with other type", photo_r, R"({"content_type":"image/gif","data":"R0lG"})", true},
      {"photo data without padding", photo_r, R"({"content_type":"image/png","data":"iVBORw"})",
       false},
      {"photo data with a blank", photo_r, R"({"content_type":"image/png","data":"iVBO Rw=="})",
       false},
      {"token twice", token_r, R"({"token":"a","token":"b","expires_in":1})", false},
      {"expires_in negative", token_r, R"({"token":"a","expires_in":-1})", false},
      {"expires_in as a string", token_r, R"({"token":"a","expires_in":"1"})", false},
      {"token null", token_r, R"({"token":null,"expires_in":1})", false},
      {"comment", token_r, R"({"token":"a",/*x*/"expires_in":1})", false},
      {"me", me_r,
       std::string(R"({"user_id":")") + std::string(kUser) +
           R"(","email":"a@b","totp_enabled":false,"created_at":0,"display_name":null})",
       true},
      {"me with a bad uuid", me_r,
       R"({"user_id":"0f8fad5b","email":"a","totp_enabled":false,"created_at":0})", false},
      {"flag as a number", me_r,
       std::string(R"({"user_id":")") + std::string(kUser) +
           R"(","email":"a","totp_enabled":0,"created_at":0})",
       false},
  };
  // EXPECT lets the remaining rows run after a mismatch. The body is cut to 160 characters because
  // the deepest one has over 1200.
  for (const auto& c : cases)
    EXPECT_EQ(c.reader(c.body), c.ok) << c.name << ": " << c.body.substr(0, 160);
}

TEST(AccountRecords, ValuesAsRead) {
  // `group` comes before `photo_updated_at` here, the reverse of the declaration, so keys must be
  // matched by name and not by position.
  auto c = read_contact(contact(R"(,"group":"Família","photo_updated_at":-3)"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->device_id.value, 123456789u);
  // Comparing the optional itself with a value also fails cleanly when it is empty, with no need
  // to check it first.
  EXPECT_EQ(c->group, "Família");
  EXPECT_EQ(c->photo_updated_at, -3);
  EXPECT_TRUE(c->online);

  // Eight digits is out of range for a device ID, and this problem has to come out as the fixed
  // text, not as a general parse message.
  auto bad = read_contact(contact().replace(13, 9, "12345678"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), identity::kInvalidDeviceIdText);

  auto list = read_device_list(R"({"devices":[)" + device(R"("linux")") + "]}");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->devices.size(), 1u);
  EXPECT_EQ(list->devices[0].os, OsKind::Linux);
  EXPECT_EQ(os_kind_text(list->devices[0].os), "linux");
  EXPECT_FALSE(list->devices[0].last_seen_at);

  // The content type is also accepted as an object with one key and a null value. "AAEC" is four
  // base64 characters, which decode to the three bytes 0, 1, 2.
  auto photo = read_photo(R"({"content_type":{"image/png":null},"data":"AAEC"})");
  ASSERT_TRUE(photo.ok()) << photo.error();
  EXPECT_EQ(photo->content_type, PhotoContentType::Png);
  EXPECT_EQ(photo->data, (std::vector<std::uint8_t>{0, 1, 2}));

  auto page = read_session_history(R"({"sessions":[]})");
  ASSERT_TRUE(page.ok());
  EXPECT_FALSE(page->next_offset);

  // The nonce has 24 base64 characters, two of them padding: 24 / 4 * 3 - 2 = 16 bytes.
  auto link =
      read_link_challenge(std::string(R"({"nonce":"AAECAwQFBgcICQoLDA0ODw==","user_id":")") +
                          std::string(kUser) + R"(","expires_in":60})");
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_EQ(link->nonce.size(), 16u);
  EXPECT_EQ(uuid_text(link->user_id), kUser);

  auto codes = read_totp_confirm_response(R"({"recovery_codes":["a-1","b-2"]})");
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->recovery_codes.size(), 2u);
  // Checking the second code shows that the order of the array is kept.
  EXPECT_EQ(codes->recovery_codes[1].view(), "b-2");
}

TEST(AccountRecords, UuidForms) {
  const auto plain = parse_uuid(kUser);
  ASSERT_TRUE(plain);
  // Upper case, braces, the URN prefix and missing hyphens must all give the same 16 bytes as the
  // plain form.
  for (std::string_view form :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"})
    EXPECT_EQ(parse_uuid(form), plain) << form;
  // Near misses: one digit short; the right length of 36 but a hyphen out of place; an unclosed
  // brace; a URN without hyphens; a character that is not hex; and the URN prefix in upper case,
  // which is refused although upper-case digits are not.
  for (std::string_view bad :
       {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e0",
        "{0f8fad5b-d9cb-469f-a165-70867728950e", "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950g", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_FALSE(parse_uuid(bad)) << bad;
}

TEST(AccountRecords, LoginAnswerVariants) {
  // Reduces an answer to one word, so a row can tell the wrong alternative from a failed read.
  const auto kind = [](std::string_view body) -> std::string {
    auto r = read_login_response(body);
    if (!r) return "fails";
    return std::holds_alternative<LoginToken>(*r) ? "token" : "challenge";
  };
  // The first row puts `status` after `expires_in`, so the reader cannot count on meeting the tag
  // first; in array form the tag does come first. 1e3 is refused although it equals 1000, and
  // 18446744073709551616 is 2^64, one above the range.
  struct Case {
    std::string_view body, expected;
  } cases[] = {
      {R"({"expires_in":300,"status":"two_factor_required","challenge":"c1"})", "challenge"},
      {R"({"status":"ok","token":"t","expires_in":3600,"extra":{"n":[1]}})", "token"},
      {R"(["ok","t",3600])", "token"},
      {R"(["two_factor_required","c",5])", "challenge"},
      {R"({"status":"OK","token":"t","expires_in":1})", "fails"},
      {R"({"status":"two_factor","challenge":"c","expires_in":1})", "fails"},
      {R"({"status":"ok","expires_in":1})", "fails"},
      {R"({"status":{"ok":null},"token":"t","expires_in":1})",
       "fails"},  // the tag is a plain string
      {R"({"token":"t","expires_in":1})", "fails"},
      {R"({"status":"ok","status":"ok","token":"t","expires_in":1})", "fails"},
      {R"({"status":"ok","token":"t","expires_in":18446744073709551616})", "fails"},
      {R"({"status":"ok","token":"t","expires_in":1e3})", "fails"},
      {R"([])", "fails"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(c.body), c.expected) << c.body;
  auto ok =
      read_login_response(R"({"status":"ok","token":"tok","expires_in":18446744073709551615})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::get<LoginToken>(*ok).token.view(), "tok");
  // 2^64 - 1 must arrive exactly; a reader going through a double would round it.
  EXPECT_EQ(std::get<LoginToken>(*ok).expires_in, 18446744073709551615u);
}

TEST(AccountRecords, ErrorBodies) {
  // An empty result means the body did not read, which is kept apart from a body that read with
  // the code `Unknown`.
  const auto code = [](std::string_view body) -> std::optional<AccountErrorCode> {
    auto r = read_account_error(body);
    if (!r) return std::nullopt;
    return r->code;
  };
  EXPECT_EQ(code(R"({"code":"contact_limit"})"), AccountErrorCode::ContactLimit);
  // Codes are matched by case, but unlike an unknown `os`, an unknown code text still reads, as
  // `Unknown`. Only a missing or wrongly typed `code`, or a body that is not JSON, fails.
  EXPECT_EQ(code(R"({"code":"Contact_limit"})"), AccountErrorCode::Unknown);
  EXPECT_EQ(code(R"({"code":"something_new","message":"x"})"), AccountErrorCode::Unknown);
  EXPECT_EQ(code(R"({"code":{"not_found":null}})"), AccountErrorCode::NotFound);
  EXPECT_EQ(code("Bad Gateway"), std::nullopt);
  EXPECT_EQ(code(""), std::nullopt);
  EXPECT_EQ(code(R"({"error":"x"})"), std::nullopt);
  EXPECT_EQ(code(R"({"code":5})"), std::nullopt);
}

}  // namespace
}  // namespace ondix::conta
