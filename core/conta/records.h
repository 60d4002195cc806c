// CONTRACT: the records read from the account service's answer bodies, and one reader per record.
// Lenient as to keys, strict as to values: unknown keys (at any depth) are skipped; a missing
// required field, a repeated key, a value of the wrong JSON type, a number out of range, an
// unknown text of a closed enumeration or anything after the value but white space fails the whole
// read. A record may also come as an array of its field values in declaration order. A reader
// takes the whole body, keeps no state and never gives a partial record; its failure is a short
// description of the first problem met (a device ID out of range gives the fixed text
// `identity::kInvalidDeviceIdText`). Readers are pure and safe from any thread; nesting is
// bounded (`kRecordMaxDepth`) and read without recursion.
#pragma once

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/conta/errors.h"
#include "core/conta/photo.h"
#include "core/identity/device_id.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ondix::conta {

using identity::DeviceId;

// Nesting allowed in an answer body: enough for unknown values nested a few hundred levels.
inline constexpr int kRecordMaxDepth = 512;

// A UUID's 16 bytes in the order of its text form.
using Uuid = std::array<std::uint8_t, 16>;
// Reads the plain, hyphenated, braced and "urn:uuid:" forms, hex digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case hyphenated form.
std::string uuid_text(const Uuid& id);

// Operating systems of linked devices. Closed: any other text fails the read.
enum class OsKind : std::uint8_t { Windows, Macos, Linux };
std::string_view os_kind_text(OsKind os);  // "windows", "macos", "linux"

struct LoginToken {
  SecretString token;
  std::uint64_t expires_in = 0;
};

struct TwoFactorChallenge {
  std::string challenge;
  std::uint64_t expires_in = 0;
};

// The answer of auth/login: `status` "ok" (a token) or "two_factor_required" (a challenge).
using LoginResponse = std::variant<LoginToken, TwoFactorChallenge>;

struct SessionHistoryEntry {
  Uuid session_id{};
  DeviceId from_device;
  std::string from_name;
  DeviceId to_device;
  std::string to_name;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> connected_at;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> end_reason;
};

struct SessionHistory {
  std::vector<SessionHistoryEntry> sessions;
  std::optional<std::uint32_t> next_offset;  // none: no further page
};

struct Contact {
  DeviceId device_id;
  std::string name;
  bool online = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> photo_updated_at;
  std::optional<std::string> group;
};

struct ContactList {
  std::vector<Contact> contacts;
};

struct AccountError {
  AccountErrorCode code = AccountErrorCode::Unknown;
};

struct TotpSetupResponse {
  SecretString secret;
  SecretString otpauth_uri;  // holds the secret too
};

struct TotpConfirmResponse {
  std::vector<SecretString> recovery_codes;
};

struct Me {
  Uuid user_id{};
  std::string email;
  bool totp_enabled = false;
  std::int64_t created_at = 0;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> photo_updated_at;
};

struct DeviceSummary {
  DeviceId device_id;
  std::string name;
  OsKind os = OsKind::Linux;
  std::string version;
  bool online = false;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::int64_t> linked_at;
};

struct DeviceList {
  std::vector<DeviceSummary> devices;
};

struct LinkChallenge {
  std::vector<std::uint8_t> nonce;
  Uuid user_id{};
  std::uint64_t expires_in = 0;
};

using RecordError = std::string;

// Bodies that carry secrets (login, second factor, TOTP enrolment) are read into buffers that
// are wiped afterwards.
Result<LoginResponse, RecordError> read_login_response(std::string_view body);
Result<LoginToken, RecordError> read_login_token(std::string_view body);
Result<SessionHistory, RecordError> read_session_history(std::string_view body);
Result<Contact, RecordError> read_contact(std::string_view body);
Result<ContactList, RecordError> read_contact_list(std::string_view body);
Result<AccountError, RecordError> read_account_error(std::string_view body);
Result<TotpSetupResponse, RecordError> read_totp_setup_response(std::string_view body);
Result<TotpConfirmResponse, RecordError> read_totp_confirm_response(std::string_view body);
Result<Me, RecordError> read_me(std::string_view body);
Result<DeviceList, RecordError> read_device_list(std::string_view body);
Result<LinkChallenge, RecordError> read_link_challenge(std::string_view body);
Result<Photo, RecordError> read_photo(std::string_view body);

}  // namespace ondix::conta
