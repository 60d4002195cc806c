/*
 * Turns failures into one error type, and that type into log text and the reply for the UI. For a
 * refused answer, the service's code and the parsed Retry-After delay meet in map_account_error,
 * whose rules depend on their order; failures of other layers enter through the factory functions.
 * From the resulting AccountClientError, text() makes the Portuguese wording, while
 * account_error_code reduces the kind to a code that account_error_body_json writes out. The only
 * shared state is constant data.
 */
#include "core/conta/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace ondix::conta {
namespace {

using Kind = AccountClientError::Kind;
using Code = AccountErrorCode;

// Pairs the service's word for a code with the name used in logs. The table of these is indexed by
// the enum's numeric value, so a new code must take the same position in both, before the final
// Unknown entry, and the array size must grow with it.
struct CodeName {
  std::string_view text, name;
};
// In the order of AccountErrorCode.
constexpr std::array<CodeName, 20> kCodes{{
    {"invalid_request", "InvalidRequest"},
    {"invalid_credentials", "InvalidCredentials"},
    {"unauthorized", "Unauthorized"},
    {"rate_limited", "RateLimited"},
    {"invalid_code", "InvalidCode"},
    {"two_factor_locked", "TwoFactorLocked"},
    {"challenge_expired", "ChallengeExpired"},
    {"two_factor_already_enabled", "TwoFactorAlreadyEnabled"},
    {"two_factor_not_pending", "TwoFactorNotPending"},
    {"not_found", "NotFound"},
    {"invalid_proof", "InvalidProof"},
    {"linked_elsewhere", "LinkedElsewhere"},
    {"contact_exists", "ContactExists"},
    {"contact_limit", "ContactLimit"},
    {"group_limit", "GroupLimit"},
    {"photo_too_large", "PhotoTooLarge"},
    {"invalid_photo", "InvalidPhoto"},
    {"unavailable", "Unavailable"},
    {"internal", "Internal"},
    {"unknown", "Unknown"},
}};

// When no retry delay came with the answer, the UI waits this long.
constexpr std::uint64_t kDefaultRetrySecs = 60;
// The longest wait the UI is given: a service asking for more (a day, or 2^64 − 1 seconds) would
// lock the sign-in form for the page's whole life; after an hour the service can refuse again.
constexpr std::uint64_t kMaxRetrySecs = 3600;

}  // namespace

// The index of the matching entry is itself the enum value: "rate_limited" is found at index 3,
// and RateLimited is 3.
AccountErrorCode account_error_code_from_text(std::string_view text) {
  // The last entry is the catch-all: the text "unknown" is not one of the service's codes.
  for (std::size_t i = 0; i + 1 < kCodes.size(); ++i)
    if (kCodes[i].text == text) return static_cast<Code>(i);
  return Code::Unknown;
}
// The index is not range-checked, so the argument must be one of the declared enumerators.
std::string_view account_error_code_text(AccountErrorCode c) {
  return kCodes[static_cast<std::size_t>(c)].text;
}
std::string_view account_error_code_name(AccountErrorCode c) {
  return kCodes[static_cast<std::size_t>(c)].name;
}

// The base of the other factories. Fields other than the kind keep their defaults (no delay,
// status 0, code Unknown), so a kind that carries data needs it filled in afterwards.
AccountClientError AccountClientError::of(Kind kind) {
  AccountClientError e;
  e.kind = kind;
  return e;
}
AccountClientError AccountClientError::network(std::string text) {
  auto e = of(Kind::Network);
  e.detail = std::move(text);
  return e;
}
// The status is kept for more than the log text: account_error_code later chooses between
// "internal" and "unknown" by it.
AccountClientError AccountClientError::unexpected(std::uint16_t status) {
  auto e = of(Kind::UnexpectedResponse);
  e.status = status;
  return e;
}
AccountClientError AccountClientError::from_url(signaling::ServerUrlError u) {
  auto e = of(Kind::Url);
  e.url = std::move(u);
  return e;
}
// Keeps the whole identity error, because account_error_code looks inside it for NotRegistered.
AccountClientError AccountClientError::from_identity(identity::IdentityError i) {
  auto e = of(Kind::Identity);
  e.identity = std::move(i);
  return e;
}
// Unlike from_identity, this reduces the same error type to a flag and a text; the caller's choice
// of factory decides which of the two kinds results.
AccountClientError AccountClientError::vault(const identity::IdentityError& i) {
  auto e = of(Kind::Vault);
  e.vault_unavailable = i.kind == identity::IdentityError::Kind::VaultUnavailable;
  e.detail = i.detail;
  return e;
}
// For failures with no identity error behind them; vault_unavailable stays false, so text() words
// it as a vault failure rather than an unavailable vault.
AccountClientError AccountClientError::vault_failure(std::string text) {
  auto e = of(Kind::Vault);
  e.detail = std::move(text);
  return e;
}

// The switch has no default, so a compiler's switch warning can point out a kind added without a
// text; the return after it serves only values outside the enum.
std::string AccountClientError::text() const {
  switch (kind) {
    case Kind::NoSession:
      return "sem sessão de conta: faça login";
    case Kind::SessionExpired:
      return "sessão da conta expirada";
    case Kind::InvalidCredentials:
      return "e-mail ou senha incorretos";
    case Kind::WrongPassword:
      return "senha atual incorreta";
    case Kind::TwoFactorLocked:
      return "2FA bloqueado por excesso de tentativas: use um código de recuperação";
    case Kind::InvalidCode:
      return "código incorreto";
    case Kind::ChallengeExpired:
      return "desafio expirado: recomece";
    case Kind::RateLimited:
      return "muitas tentativas; aguarde";
    case Kind::Unavailable:
      return "2FA indisponível no servidor";
    case Kind::TwoFactorAlreadyEnabled:
      return "2FA já está ativo";
    case Kind::TwoFactorNotPending:
      return "2FA não foi iniciado";
    case Kind::NotFound:
      return "não encontrado";
    case Kind::InvalidProof:
      return "prova de posse do dispositivo recusada";
    case Kind::LinkedElsewhere:
      return "dispositivo vinculado a outra conta";
    case Kind::ContactExists:
      return "este ID já está na agenda";
    case Kind::ContactLimit:
      return "a agenda está cheia";
    case Kind::GroupLimit:
      return "limite de grupos da agenda atingido";
    case Kind::PhotoTooLarge:
      return "foto grande demais";
    case Kind::InvalidPhoto:
      return "foto inválida";
    case Kind::InvalidRequest:
      return "pedido inválido";
    case Kind::Rejected:
      // The status and the code's log name both appear: status 418 with Unknown ends in "(HTTP
      // 418, Unknown)".
      return fmt::format("servidor recusou o pedido (HTTP {}, {})", status,
                         account_error_code_name(code));
    case Kind::UnexpectedResponse:
      return fmt::format("resposta inesperada do servidor (HTTP {})", status);
    case Kind::Network:
      return fmt::format("falha de rede: {}", detail);
    case Kind::Tls:
      return fmt::format("falha ao configurar TLS: {}", detail);
    case Kind::Url:
      return url ? url->text() : std::string("URL inválida: ");
    case Kind::Vault:
      return vault_unavailable ? fmt::format("cofre do sistema indisponível: {}", detail)
                               : fmt::format("falha no cofre do sistema: {}", detail);
    case Kind::TokenCorrupted:
      return "token corrompido no cofre do sistema";
    case Kind::Identity:
      return identity ? identity->text() : std::string();
  }
  return {};
}

std::string account_error_message(const AccountClientError& error) { return error.text(); }

// Runs from the most specific rules to the fallbacks, and moving one changes results. The code
// usually outranks the status; 429 and 503 are the statuses tested ahead of most codes.
AccountClientError map_account_error(std::uint16_t status, std::optional<AccountErrorCode> code,
                                     std::optional<std::uint64_t> retry_after, bool authenticated) {
  // Used only for the two kinds that have a waiting time; for every other kind the delay passed in
  // is dropped.
  const auto with_delay = [&](Kind k) {
    auto e = AccountClientError::of(k);
    e.retry_after = retry_after;
    return e;
  };
  // False when there is no code, which lets the code rules run before the missing-code case is
  // handled.
  const auto is = [&](Code c) { return code && *code == c; };
  // Must precede the 429 rule: a 429 with two_factor_locked would otherwise become RateLimited and
  // lose the advice to use a recovery code.
  if (is(Code::TwoFactorLocked)) return with_delay(Kind::TwoFactorLocked);
  if (status == 429 || is(Code::RateLimited)) return with_delay(Kind::RateLimited);
  // From here on a 503 hides the code: 503 with "internal" gives Unavailable, not Rejected.
  if (status == 503) return AccountClientError::of(Kind::Unavailable);
  // With a token, the same code means that the current password was wrong. This has to come before
  // the general 401 rule: a mistyped password answered with 401 would otherwise count as
  // SessionExpired, and send_account_request would delete the token.
  if (is(Code::InvalidCredentials))
    return AccountClientError::of(authenticated ? Kind::WrongPassword : Kind::InvalidCredentials);
  if (is(Code::Unauthorized)) return AccountClientError::of(Kind::SessionExpired);
  // Also ahead of the 401 rule, so a wrong code on an authenticated request does not end the
  // session.
  if (is(Code::InvalidCode)) return AccountClientError::of(Kind::InvalidCode);
  if (is(Code::ChallengeExpired)) return AccountClientError::of(Kind::ChallengeExpired);
  if (is(Code::Unavailable)) return AccountClientError::of(Kind::Unavailable);
  // Only the status is left to judge by. A 404 is NotFound when the request carried the token;
  // without it, the same answer is UnexpectedResponse.
  if (!code) {
    if (status == 401 && authenticated) return AccountClientError::of(Kind::SessionExpired);
    if (status == 413) return AccountClientError::of(Kind::PhotoTooLarge);
    if (status == 404 && authenticated) return AccountClientError::of(Kind::NotFound);
    return AccountClientError::unexpected(status);
  }
  // A 401 to a request with a token ends the session whatever code is left at this point, even one
  // that the switch below would name.
  if (status == 401 && authenticated) return AccountClientError::of(Kind::SessionExpired);
  // Three codes can still reach the default: InvalidPhoto, Internal and Unknown. The rules after
  // the switch settle them.
  switch (*code) {
    case Code::InvalidRequest:
      return AccountClientError::of(Kind::InvalidRequest);
    case Code::TwoFactorAlreadyEnabled:
      return AccountClientError::of(Kind::TwoFactorAlreadyEnabled);
    case Code::TwoFactorNotPending:
      return AccountClientError::of(Kind::TwoFactorNotPending);
    case Code::NotFound:
      return AccountClientError::of(Kind::NotFound);
    case Code::InvalidProof:
      return AccountClientError::of(Kind::InvalidProof);
    case Code::LinkedElsewhere:
      return AccountClientError::of(Kind::LinkedElsewhere);
    case Code::ContactExists:
      return AccountClientError::of(Kind::ContactExists);
    case Code::ContactLimit:
      return AccountClientError::of(Kind::ContactLimit);
    case Code::GroupLimit:
      return AccountClientError::of(Kind::GroupLimit);
    case Code::PhotoTooLarge:
      return AccountClientError::of(Kind::PhotoTooLarge);
    default:
      break;
  }
  // Placed between the switch and the InvalidPhoto test: 413 with invalid_photo gives
  // PhotoTooLarge, while 413 with contact_limit has already returned as ContactLimit.
  if (status == 413) return AccountClientError::of(Kind::PhotoTooLarge);
  if (*code == Code::InvalidPhoto) return AccountClientError::of(Kind::InvalidPhoto);
  // Internal and Unknown end here with their status, so 500 with "internal" is Rejected, whereas
  // 500 without a code was UnexpectedResponse.
  auto e = AccountClientError::of(Kind::Rejected);
  e.status = status;
  e.code = *code;
  return e;
}

// Reads " +120 " as 120 and gives nothing for "+", "1.5" or an empty value. The number is returned
// as sent, zero and huge values included; account_error_code limits it.
std::optional<std::uint64_t> retry_after_secs(std::optional<std::string_view> header_value) {
  if (!header_value) return std::nullopt;
  std::string_view v = *header_value;
  // The whole value is checked before trimming, so a control or non-ASCII byte anywhere, even at
  // the ends, rejects it.
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  // std::from_chars accepts no "+", so it is taken off here. Only one is removed: "++5" fails the
  // digit check.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (const char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  // Only digits are left, so overflow is the failure that remains: 18446744073709551615 is read,
  // one more is refused.
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// Narrows the kinds to what the UI can tell apart: several share a code, and details such as the
// transport's text stay behind.
AccountErrorBody account_error_code(const AccountClientError& e) {
  // Evaluated only for the two kinds that wait: no delay gives 60, 0 is raised to 1 and 86400 is
  // cut to 3600.
  const auto delay = [&] {
    return std::clamp<std::uint64_t>(e.retry_after.value_or(kDefaultRetrySecs), 1, kMaxRetrySecs);
  };
  switch (e.kind) {
    case Kind::NoSession:
    case Kind::SessionExpired:
      return {"unauthorized", {}};
    case Kind::InvalidCredentials:
      return {"invalid_credentials", {}};
    case Kind::WrongPassword:
      return {"senha_incorreta", {}};
    case Kind::TwoFactorLocked:
      return {"dois_fatores_bloqueado", delay()};
    case Kind::InvalidCode:
      return {"invalid_code", {}};
    case Kind::ChallengeExpired:
      return {"challenge_expired", {}};
    case Kind::RateLimited:
      return {"rate_limited", delay()};
    case Kind::Unavailable:
      return {"unavailable", {}};
    case Kind::TwoFactorAlreadyEnabled:
      return {"two_factor_already_enabled", {}};
    case Kind::TwoFactorNotPending:
      return {"two_factor_not_pending", {}};
    case Kind::NotFound:
      return {"not_found", {}};
    case Kind::InvalidProof:
      return {"invalid_proof", {}};
    case Kind::LinkedElsewhere:
      return {"linked_elsewhere", {}};
    case Kind::ContactExists:
      return {"contact_exists", {}};
    case Kind::ContactLimit:
      return {"contact_limit", {}};
    case Kind::GroupLimit:
      return {"group_limit", {}};
    case Kind::PhotoTooLarge:
      return {"photo_too_large", {}};
    case Kind::InvalidPhoto:
      return {"invalid_photo", {}};
    case Kind::InvalidRequest:
      return {"invalid_request", {}};
    case Kind::Rejected:
      // Passes on the service's own word; from map_account_error that is "internal" or "unknown",
      // the codes that end as Rejected.
      return {std::string(account_error_code_text(e.code)), {}};
    case Kind::UnexpectedResponse:
      // A 502 without a readable code becomes "internal", a 302 "unknown".
      return {e.status >= 500 ? "internal" : "unknown", {}};
    case Kind::Network:
    case Kind::Tls:
      return {"sem_conexao", {}};
    case Kind::Identity:
      // The optional is tested before its kind is read, so an Identity error made without details
      // falls to "internal".
      return {e.identity && e.identity->kind == identity::IdentityError::Kind::NotRegistered
                  ? "sem_identidade"
                  : "internal",
              {}};
    case Kind::Url:
    case Kind::Vault:
    case Kind::TokenCorrupted:
      return {"internal", {}};
  }
  return {"unknown", {}};
}

// Assembled by hand in a fixed order; RateLimited without a delay gives
// {"codigo":"rate_limited","tentarEmSecs":60}. A new code must keep to characters that need no
// JSON escape.
std::string account_error_body_json(const AccountErrorBody& body) {
  // Codes are fixed ASCII words: nothing to escape.
  std::string out = R"({"codigo":")";
  out += body.codigo;
  out += '"';
  if (body.tentar_em_secs) out += fmt::format(R"(,"tentarEmSecs":{})", *body.tentar_em_secs);
  out += '}';
  return out;
}

}  // namespace ondix::conta
