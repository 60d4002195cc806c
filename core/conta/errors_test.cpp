/*
 * Checks how a failed account request is classified and shown. The HTTP status, the service's
 * code, the retry delay and whether the request was authenticated go through `map_account_error`
 * to a kind, and `account_error_code` turns that kind into the UI's code with an optional delay. A
 * change in rule order, default delay or code text therefore fails here. The retry header parser,
 * the service code texts and the email mask are tested on their own.
 */
#include "core/conta/errors.h"
#include "core/conta/client.h"

#include <gtest/gtest.h>

#include <set>

namespace ondix::conta {
namespace {

using Kind = AccountClientError::Kind;
using Code = AccountErrorCode;

// Many rows set two hints against each other, so that swapping two rules changes a result: 503
// with `InvalidCredentials` must give `Unavailable`, because there the status outranks the code,
// while 404 with `Internal` must give `Rejected`, because there the code outranks the status.
TEST(AccountErrors, MappingFollowsTheRuleOrder) {
  struct Case {
    std::uint16_t status;
    // No code is not the same as `Unknown`: 502 without a code is `UnexpectedResponse`, 500 with
    // `Unknown` is `Rejected`.
    std::optional<Code> code;
    std::optional<std::uint64_t> retry;
    // Decides between kinds when status and code are equal: 401 with `InvalidCredentials` is
    // `WrongPassword` when true and `InvalidCredentials` when false.
    bool authenticated;
    Kind kind;
    // Rows that leave this out assert that no delay comes back, also where one went in:
    // `InvalidCode` with 5 must drop it.
    std::optional<std::uint64_t> delay = std::nullopt;
  } cases[] = {
      {429, Code::InvalidCode, 7, false, Kind::RateLimited, 7},          // 429 before the code
      {503, Code::TwoFactorLocked, 9, false, Kind::TwoFactorLocked, 9},  // the lock before 503
      {400, Code::RateLimited, std::nullopt, true, Kind::RateLimited},
      {503, Code::InvalidCredentials, std::nullopt, false, Kind::Unavailable},
      {401, Code::InvalidCredentials, std::nullopt, true, Kind::WrongPassword},  // not an expiry
      {401, Code::InvalidCredentials, std::nullopt, false, Kind::InvalidCredentials},
      {403, Code::Unauthorized, std::nullopt, false, Kind::SessionExpired},
      {400, Code::InvalidCode, 5, false, Kind::InvalidCode},
      {410, Code::ChallengeExpired, std::nullopt, false, Kind::ChallengeExpired},
      {400, Code::Unavailable, std::nullopt, false, Kind::Unavailable},
      {401, std::nullopt, std::nullopt, true, Kind::SessionExpired},
      {401, std::nullopt, std::nullopt, false, Kind::UnexpectedResponse},
      {413, std::nullopt, std::nullopt, false, Kind::PhotoTooLarge},
      {404, std::nullopt, std::nullopt, true, Kind::NotFound},
      {404, std::nullopt, std::nullopt, false, Kind::UnexpectedResponse},
      {502, std::nullopt, std::nullopt, true, Kind::UnexpectedResponse},
      {302, std::nullopt, std::nullopt, true,
       Kind::UnexpectedResponse},  // redirects are not followed
      {401, Code::NotFound, std::nullopt, true, Kind::SessionExpired},
      {401, Code::NotFound, std::nullopt, false, Kind::NotFound},
      {400, Code::InvalidRequest, std::nullopt, true, Kind::InvalidRequest},
      {409, Code::TwoFactorAlreadyEnabled, std::nullopt, true, Kind::TwoFactorAlreadyEnabled},
      {409, Code::TwoFactorNotPending, std::nullopt, true, Kind::TwoFactorNotPending},
      {400, Code::InvalidProof, std::nullopt, true, Kind::InvalidProof},
      {409, Code::LinkedElsewhere, std::nullopt, true, Kind::LinkedElsewhere},
      {409, Code::ContactExists, std::nullopt, true, Kind::ContactExists},
      {409, Code::ContactLimit, std::nullopt, true, Kind::ContactLimit},
      {409, Code::GroupLimit, std::nullopt, true, Kind::GroupLimit},
      {400, Code::PhotoTooLarge, std::nullopt, true, Kind::PhotoTooLarge},
      {413, Code::InvalidPhoto, std::nullopt, true, Kind::PhotoTooLarge},
      {400, Code::InvalidPhoto, std::nullopt, true, Kind::InvalidPhoto},
      {413, Code::Internal, std::nullopt, true, Kind::PhotoTooLarge},
      {404, Code::Internal, std::nullopt, true, Kind::Rejected},
      {500, Code::Unknown, 3, true, Kind::Rejected},  // no delay outside the two kinds
  };
  for (const auto& c : cases) {
    const auto e = map_account_error(c.status, c.code, c.retry, c.authenticated);
    EXPECT_EQ(e.kind, c.kind) << c.status << " "
                              << (c.code ? account_error_code_text(*c.code) : "none");
    EXPECT_EQ(e.retry_after, c.delay) << c.status;
  }
  // The text carries the enumerator's spelling, `Internal`, while the UI code is the lower-case
  // `internal`.
  const auto rejected = map_account_error(404, Code::Internal, std::nullopt, true);
  EXPECT_EQ(rejected.text(), "servidor recusou o pedido (HTTP 404, Internal)");
  EXPECT_EQ(account_error_code(rejected), (AccountErrorBody{"internal", {}}));
  EXPECT_EQ(account_error_code(map_account_error(500, Code::Unknown, {}, true)).codigo, "unknown");
}

// Blanks and tabs around the value are trimmed and one leading plus is allowed; after that each
// character must be a digit. The largest 64-bit value passes and one more is refused, not wrapped
// or clamped.
TEST(AccountErrors, RetryAfterIsPlusAndDigitsOnly) {
  struct Case {
    std::optional<std::string_view> header;
    // `nullopt` covers both a missing and an unreadable header, which keeps it apart from a real
    // delay of 0.
    std::optional<std::uint64_t> secs;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"0", 0},
      {"  42\t", 42},
      {"+30", 30},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},  // overflow
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1.5", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"12\x01", std::nullopt},
      {"12\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_after_secs(c.header), c.secs) << (c.header ? *c.header : "<none>");
}

TEST(AccountErrors, UiCodesAndDelays) {
  // Sets the kind and delay directly, without `map_account_error`, so that the defaults seen here
  // come from `account_error_code` alone.
  const auto body = [](Kind k, std::optional<std::uint64_t> delay = {}) {
    auto e = AccountClientError::of(k);
    e.retry_after = delay;
    return account_error_code(e);
  };
  // A waiting kind reaches the UI with at least one second: 0 becomes 1, 30 stays 30 and a missing
  // delay becomes 60.
  EXPECT_EQ(body(Kind::RateLimited, 0), (AccountErrorBody{"rate_limited", 1}));
  EXPECT_EQ(body(Kind::RateLimited, 30), (AccountErrorBody{"rate_limited", 30}));
  EXPECT_EQ(body(Kind::RateLimited), (AccountErrorBody{"rate_limited", 60}));
  EXPECT_EQ(body(Kind::TwoFactorLocked), (AccountErrorBody{"dois_fatores_bloqueado", 60}));
  EXPECT_EQ(body(Kind::NoSession), (AccountErrorBody{"unauthorized", {}}));
  EXPECT_EQ(body(Kind::WrongPassword).codigo, "senha_incorreta");
  // Unexpected responses are split by status: 502 is `internal`, 401 is `unknown`.
  EXPECT_EQ(account_error_code(AccountClientError::unexpected(502)).codigo, "internal");
  EXPECT_EQ(account_error_code(AccountClientError::unexpected(401)).codigo, "unknown");
  EXPECT_EQ(account_error_code(AccountClientError::network("x")).codigo, "sem_conexao");
  // Identity errors are split by their inner kind: `NotRegistered` has a UI code of its own, while
  // `InvalidNonce` falls under `internal`.
  EXPECT_EQ(account_error_code(AccountClientError::from_identity(
                                   {identity::IdentityError::Kind::NotRegistered, {}, {}, 0}))
                .codigo,
            "sem_identidade");
  EXPECT_EQ(account_error_code(AccountClientError::from_identity(
                                   {identity::IdentityError::Kind::InvalidNonce, {}, {}, 0}))
                .codigo,
            "internal");
  // An empty delay leaves the key out of the JSON instead of writing null.
  EXPECT_EQ(account_error_body_json({"rate_limited", 1}),
            R"({"codigo":"rate_limited","tentarEmSecs":1})");
  EXPECT_EQ(account_error_body_json({"not_found", {}}), R"({"codigo":"not_found"})");

  // Every kind, with every service code for `Rejected`, reaches the UI as one of its 23 codes,
  // and only the two waiting kinds carry a delay.
  const std::set<std::string> known = {"invalid_request",
                                       "invalid_credentials",
                                       "unauthorized",
                                       "rate_limited",
                                       "invalid_code",
                                       "challenge_expired",
                                       "two_factor_already_enabled",
                                       "two_factor_not_pending",
                                       "not_found",
                                       "invalid_proof",
                                       "linked_elsewhere",
                                       "unavailable",
                                       "internal",
                                       "unknown",
                                       "sem_conexao",
                                       "sem_identidade",
                                       "dois_fatores_bloqueado",
                                       "senha_incorreta",
                                       "contact_exists",
                                       "contact_limit",
                                       "group_limit",
                                       "photo_too_large",
                                       "invalid_photo"};
  std::set<std::string> seen;
  // Walks the enum by value, so `Identity` has to stay the last kind; one declared after it would
  // not be visited.
  for (int k = 0; k <= static_cast<int>(Kind::Identity); ++k) {
    // `Rejected` only ever carries the codes no other rule takes.
    for (Code code : {Code::Internal, Code::Unknown}) {
      // Two statuses, because the UI code of an unexpected response depends on it, as checked
      // above.
      for (std::uint16_t status : {401, 500}) {
        auto e = AccountClientError::of(static_cast<Kind>(k));
        e.code = code;
        e.status = status;
        // The inner error picks the UI code for this kind, and `NotRegistered` is what puts
        // `sem_identidade` into `seen`.
        if (k == static_cast<int>(Kind::Identity))
          e.identity =
              identity::IdentityError{identity::IdentityError::Kind::NotRegistered, {}, {}, 0};
        const auto b = account_error_code(e);
        EXPECT_TRUE(known.contains(b.codigo)) << b.codigo;
        // Checked in both directions: these two codes must have a delay even though none was set,
        // and the others must have none.
        EXPECT_EQ(b.tentar_em_secs.has_value(),
                  b.codigo == "rate_limited" || b.codigo == "dois_fatores_bloqueado");
        EXPECT_FALSE(e.text().empty() && k != static_cast<int>(Kind::Url));
        seen.insert(b.codigo);
      }
    }
  }
  // Equality also fails when a listed code is reached by no combination, so the list cannot keep
  // dead entries.
  EXPECT_EQ(seen, known);
}

TEST(AccountErrors, ServiceCodesAreExactTexts) {
  EXPECT_EQ(account_error_code_from_text("contact_limit"), Code::ContactLimit);
  EXPECT_EQ(account_error_code_from_text("Contact_Limit"), Code::Unknown);
  EXPECT_EQ(account_error_code_from_text("unknown"), Code::Unknown);
  // Round trip of each code before `Unknown`, which must stay the last enumerator for the loop to
  // reach them all.
  for (int c = 0; c < static_cast<int>(Code::Unknown); ++c)
    EXPECT_EQ(account_error_code_from_text(account_error_code_text(static_cast<Code>(c))),
              static_cast<Code>(c));
}

// The first character and everything from the first `@` stay, as `a@b@c` to `a***@b@c` shows. A
// character is a whole UTF-8 sequence, so the two bytes of `é` are kept together, and a text
// without `@` is hidden entirely.
TEST(AccountErrors, MaskedEmail) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  maria@example.org \t", "m***@example.org"},
      {"semarroba", "***"},
      {"@example.org", "***@example.org"},
      {"élida@x.y", "é***@x.y"},
      {"a@b@c", "a***@b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_email(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ondix::conta
