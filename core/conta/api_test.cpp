/*
 * Pins down the exact bytes that leave the client: escaped strings, whole JSON bodies, the session
 * query and the payload signed to link a device. No request is sent; the pure builders are called
 * and their text compared with literals, so a changed order of members or a stray space fails.
 */
#include "core/conta/api.h"

#include "core/identity/config.h"

#include <gtest/gtest.h>

namespace ondix::conta {
namespace {

// Reports a refused body as a failure but returns an empty string, so the rest of the table is
// still compared.
std::string text(const AccountResult<SecretString>& body) {
  EXPECT_TRUE(body.ok());
  return body.ok() ? std::string(body->view()) : std::string();
}

TEST(AccountBodies, StringEscaping) {
  // Besides what must be escaped, the table holds what must not be: the slash, the byte 0x7F and
  // text beyond ASCII go through as they are.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"aspas \" e \\ barra", R"("aspas \" e \\ barra")"},
      {"/ stays", R"("/ stays")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"Família ação 日本 😀", "\"Família ação 日本 😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(append_json_string(out, c.in)) << c.in;
    EXPECT_EQ(out, c.out);
  }
  // In order: a sequence cut short, a byte that is never valid, the surrogate U+D800, an overlong
  // slash and U+110000.
  for (std::string_view bad : {"\xC3", "a\xFF", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    std::string out;
    EXPECT_FALSE(append_json_string(out, bad));
  }
  // Text that is not UTF-8 cannot be sent.
  const auto refused = display_name_body("\xFF");
  // Must stop the test here, as error() is read next and needs a result that failed.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, AccountClientError::Kind::InvalidRequest);
}

TEST(AccountBodies, FieldsInOrder) {
  // Expected without quotes in the bodies below. The two photo rows cover both lengths of padding:
  // one byte ends in `==`, two bytes in `=`.
  const DeviceId id{123456789};
  struct Case {
    std::string got, want;
  } cases[] = {
      {text(credentials_body("a@b.c", SecretString("p\"w"))),
       R"({"email":"a@b.c","password":"p\"w"})"},
      {text(two_factor_login_body("ch", SecretString("123456"))),
       R"({"challenge":"ch","code":"123456"})"},
      {text(totp_setup_body(SecretString("pw"))), R"({"password":"pw"})"},
      {text(totp_confirm_body(SecretString("1"))), R"({"code":"1"})"},
      {text(password_change_body(SecretString("a"), SecretString("b"))),
       R"({"current_password":"a","new_password":"b"})"},
      {text(display_name_body("Zé")), R"({"display_name":"Zé"})"},
      {text(new_contact_body(id, "Ana", std::nullopt)), R"({"device_id":123456789,"name":"Ana"})"},
      {text(new_contact_body(id, "Ana", "Família")),
       R"({"device_id":123456789,"name":"Ana","group":"Família"})"},
      {text(contact_update_body({"Ana", false, "ignored"})), R"({"name":"Ana"})"},
      {text(contact_update_body({"Ana", true, std::nullopt})), R"({"name":"Ana","group":null})"},
      {text(contact_update_body({"Ana", true, "G"})), R"({"name":"Ana","group":"G"})"},
      {text(group_rename_body("a", "b")), R"({"name":"a","new_name":"b"})"},
      {text(group_dissolve_body("a")), R"({"name":"a"})"},
      {text(photo_upload_body(std::vector<std::uint8_t>{1})), R"({"data":"AQ=="})"},
      {text(photo_upload_body(std::vector<std::uint8_t>{1, 2})), R"({"data":"AQI="})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AccountBodies, SessionQuery) {
  struct Case {
    SessionQuery q;
    std::string_view path;
  } cases[] = {
      {{0, 0, std::nullopt}, "me/sessions?limit=1&offset=0"},
      {{250, std::nullopt, std::nullopt}, "me/sessions?limit=100"},
      {{50, 100, std::nullopt}, "me/sessions?limit=50&offset=100"},
      {{std::nullopt, std::nullopt, DeviceId{987654321}}, "me/sessions?device=987654321"},
      {{}, "me/sessions"},
  };
  // The rows cover both ends of the limit (0 becomes 1, 250 becomes 100) and the separator when
  // the first parameters are left out.
  for (const auto& c : cases) EXPECT_EQ(sessions_path(c.q), c.path);
}

TEST(AccountLink, PayloadBytesAndProof) {
  std::vector<std::uint8_t> nonce(32);
  // Nonce bytes run from A0 to BF and user bytes from 00 to 0F, so swapped or shifted fields
  // cannot pass as equal.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::array<std::uint8_t, 16> user{};
  for (std::size_t i = 0; i < user.size(); ++i) user[i] = static_cast<std::uint8_t>(i);
  const auto payload = identity::link_signing_payload(nonce, user, DeviceId{123456789});
  // 21 bytes of prefix, 32 of nonce, 16 of user and 8 of device ID; the user therefore starts at
  // 21 + 32 = 53.
  ASSERT_EQ(payload.size(), 77u);
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 21), config::kLinkSigningPrefix);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), payload.begin() + 21));
  EXPECT_TRUE(std::equal(user.begin(), user.end(), payload.begin() + 53));
  // The ID is big-endian over 8 bytes: 123456789 is 0x075BCD15.
  EXPECT_EQ(std::vector<std::uint8_t>(payload.end() - 8, payload.end()),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x07, 0x5B, 0xCD, 0x15}));

  identity::Signature sig{};
  // 64 bytes of FF: the first 63 make 84 slashes, and the last one, alone in its group, makes
  // `/w==`. The 16 zero bytes of the nonce likewise end in `==`.
  sig.fill(0xFF);
  const auto proof = text(link_proof_body(std::vector<std::uint8_t>(16, 0), sig));
  EXPECT_EQ(proof, std::string(R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAA==","signature":")") +
                       std::string(84, '/') + "/w==\"}");
}

}  // namespace
}  // namespace ondix::conta
