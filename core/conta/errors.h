// CONTRACT: every failure of the account client is one `AccountClientError`. This header fixes
// its kinds and display texts (Portuguese, for log fields; the UI never sees them), the rule that
// turns a refused answer of the account service into a kind (`map_account_error`), the reading of
// the Retry-After header (`retry_after_secs`) and the code the UI receives for each kind
// (`account_error_code`, 23 codes in all). Pure functions: no state, no I/O, they never fail.
#pragma once

#include "core/identity/identity.h"
#include "core/signaling/server_url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::conta {

// The service's error codes (the `code` of a failure answer). Open: any other text is `Unknown`.
enum class AccountErrorCode : std::uint8_t {
  InvalidRequest,
  InvalidCredentials,
  Unauthorized,
  RateLimited,
  InvalidCode,
  TwoFactorLocked,
  ChallengeExpired,
  TwoFactorAlreadyEnabled,
  TwoFactorNotPending,
  NotFound,
  InvalidProof,
  LinkedElsewhere,
  ContactExists,
  ContactLimit,
  GroupLimit,
  PhotoTooLarge,
  InvalidPhoto,
  Unavailable,
  Internal,
  Unknown,
};
// Exact text, case included; anything else is `Unknown`.
AccountErrorCode account_error_code_from_text(std::string_view text);
// The wire text ("contact_limit"; `Unknown` as "unknown").
std::string_view account_error_code_text(AccountErrorCode code);
// The name shown in logs and display texts ("ContactLimit", "Unknown").
std::string_view account_error_code_name(AccountErrorCode code);

struct AccountClientError {
  enum class Kind : std::uint8_t {
    NoSession,
    SessionExpired,
    InvalidCredentials,
    WrongPassword,
    TwoFactorLocked,  // retry_after
    InvalidCode,
    ChallengeExpired,
    RateLimited,  // retry_after
    Unavailable,
    TwoFactorAlreadyEnabled,
    TwoFactorNotPending,
    NotFound,
    InvalidProof,
    LinkedElsewhere,
    ContactExists,
    ContactLimit,
    GroupLimit,
    PhotoTooLarge,
    InvalidPhoto,
    InvalidRequest,
    Rejected,            // status, code
    UnexpectedResponse,  // status
    Network,             // detail: the transport's text
    Tls,                 // detail
    Url,                 // url
    Vault,               // vault_unavailable, detail
    TokenCorrupted,
    Identity,  // identity
  };
  Kind kind = Kind::UnexpectedResponse;
  std::optional<std::uint64_t> retry_after;
  std::uint16_t status = 0;
  AccountErrorCode code = AccountErrorCode::Unknown;
  std::string detail;
  bool vault_unavailable = false;
  std::optional<signaling::ServerUrlError> url;
  std::optional<identity::IdentityError> identity;

  static AccountClientError of(Kind kind);
  static AccountClientError network(std::string text);
  static AccountClientError unexpected(std::uint16_t status);
  static AccountClientError from_url(signaling::ServerUrlError e);
  static AccountClientError from_identity(identity::IdentityError e);
  // A store error of the credential store: `Vault` (VaultUnavailable / anything else = failure).
  static AccountClientError vault(const identity::IdentityError& e);
  static AccountClientError vault_failure(std::string text);

  // The display text (`account_error_message`).
  std::string text() const;
};

std::string account_error_message(const AccountClientError& error);

// The first rule that matches decides (status, service code, retry delay, whether the request
// carried the token).
AccountClientError map_account_error(std::uint16_t status, std::optional<AccountErrorCode> code,
                                     std::optional<std::uint64_t> retry_after, bool authenticated);

// The value of the answer's first Retry-After header (nullopt: there was none): an optional "+"
// and decimal digits, blanks around; anything else (a date, "-", overflow) gives none.
std::optional<std::uint64_t> retry_after_secs(std::optional<std::string_view> header_value);

// What an account command answers on failure: {"codigo": …, "tentarEmSecs": …}.
struct AccountErrorBody {
  std::string codigo;
  // Only rate_limited and dois_fatores_bloqueado: 1 to 3600 seconds.
  std::optional<std::uint64_t> tentar_em_secs;
  bool operator==(const AccountErrorBody&) const = default;
};
AccountErrorBody account_error_code(const AccountClientError& error);
// The body as compact JSON, "codigo" first; "tentarEmSecs" only when present.
std::string account_error_body_json(const AccountErrorBody& body);

}  // namespace ondix::conta
