// CONTRACT: the account service's API as the client calls it: one coroutine per endpoint (path,
// method, token or not, body, answer record), each sending through `send_account_request`
// (client.h) and reading its answer record (records.h); a success answer that is not read
// completes the call whatever its body. The request bodies are written here too: compact JSON,
// members in a fixed order, device IDs as integers, bytes as standard Base64 with its "=";
// strings as UTF-8 with only '"', '\\' and control characters escaped (\b \t \n \f \r by
// letter, others \u00xx). Text that is not valid UTF-8 cannot be written: `InvalidRequest`, and
// nothing is sent. Bodies that carry passwords or codes are wiped after sending.
#pragma once

#include "core/conta/client.h"
#include "core/conta/records.h"
#include "core/identity/identity.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondix::conta {

template <class T>
using AccountResult = Result<T, AccountClientError>;

// -- bodies (pure) -----------------------------------------------------------------------------

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);
// Appends `text` as a JSON string; false (and `out` unchanged) when it is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

AccountResult<SecretString> credentials_body(std::string_view email, const SecretString& password);
AccountResult<SecretString> two_factor_login_body(std::string_view challenge,
                                                  const SecretString& code);
AccountResult<SecretString> totp_setup_body(const SecretString& password);
AccountResult<SecretString> totp_confirm_body(const SecretString& code);
AccountResult<SecretString> password_change_body(const SecretString& current,
                                                 const SecretString& next);
AccountResult<SecretString> display_name_body(std::string_view name);
AccountResult<SecretString> photo_upload_body(std::span<const std::uint8_t> data);
AccountResult<SecretString> link_proof_body(std::span<const std::uint8_t> nonce,
                                            const identity::Signature& signature);
// `group` nullopt: the key is left out.
AccountResult<SecretString> new_contact_body(DeviceId device_id, std::string_view name,
                                             std::optional<std::string_view> group);
// The change of a contact: `change_group` false leaves "group" out; true writes `group`, or null
// when it is nullopt (the contact leaves its group).
struct ContactUpdate {
  std::string_view name;
  bool change_group = false;
  std::optional<std::string_view> group;
};
AccountResult<SecretString> contact_update_body(const ContactUpdate& update);
AccountResult<SecretString> group_rename_body(std::string_view name, std::string_view new_name);
AccountResult<SecretString> group_dissolve_body(std::string_view name);

// me/sessions with its query: `limit` (clamped to 1..100), `offset`, `device`, each only when
// given, in that order.
struct SessionQuery {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
  std::optional<DeviceId> device;
};
std::string sessions_path(const SessionQuery& query);

// -- endpoints ---------------------------------------------------------------------------------

// Without the token.
Task<AccountResult<void>> register_account(AccountClient& c, std::string_view email,
                                           const SecretString& password);
Task<AccountResult<LoginResponse>> login(AccountClient& c, std::string_view email,
                                         const SecretString& password);
Task<AccountResult<LoginToken>> login_two_factor(AccountClient& c, std::string_view challenge,
                                                 const SecretString& code);

// With the token.
Task<AccountResult<void>> logout(AccountClient& c);
Task<AccountResult<Me>> fetch_me(AccountClient& c);
Task<AccountResult<Me>> set_display_name(AccountClient& c, std::string_view name);
Task<AccountResult<void>> change_password(AccountClient& c, const SecretString& current,
                                          const SecretString& next);
Task<AccountResult<Photo>> get_account_photo(AccountClient& c);
// `data` is the picture file itself (already checked by `probe_photo`).
Task<AccountResult<Me>> upload_account_photo(AccountClient& c, std::span<const std::uint8_t> data);
Task<AccountResult<void>> delete_account_photo(AccountClient& c);
Task<AccountResult<TotpSetupResponse>> start_totp_setup(AccountClient& c,
                                                        const SecretString& password);
Task<AccountResult<TotpConfirmResponse>> confirm_totp_setup(AccountClient& c,
                                                            const SecretString& code);
Task<AccountResult<SessionHistory>> fetch_sessions(AccountClient& c, SessionQuery query);
Task<AccountResult<void>> revoke_all_sessions(AccountClient& c);
Task<AccountResult<DeviceList>> fetch_devices(AccountClient& c);
Task<AccountResult<void>> unlink_device(AccountClient& c, DeviceId device);
Task<AccountResult<LinkChallenge>> request_link_challenge(AccountClient& c);
Task<AccountResult<void>> send_link_proof(AccountClient& c, DeviceId device,
                                          std::span<const std::uint8_t> nonce,
                                          const identity::Signature& signature);
Task<AccountResult<ContactList>> fetch_contact_list(AccountClient& c);
Task<AccountResult<Contact>> add_contact(AccountClient& c, DeviceId device, std::string_view name,
                                         std::optional<std::string_view> group);
Task<AccountResult<Contact>> update_contact(AccountClient& c, DeviceId device,
                                            ContactUpdate update);
Task<AccountResult<void>> delete_contact(AccountClient& c, DeviceId device);
Task<AccountResult<Photo>> get_contact_photo(AccountClient& c, DeviceId device);
// Both answer the whole address book after the change.
Task<AccountResult<ContactList>> rename_group(AccountClient& c, std::string_view name,
                                              std::string_view new_name);
Task<AccountResult<ContactList>> dissolve_group(AccountClient& c, std::string_view name);

}  // namespace ondix::conta
