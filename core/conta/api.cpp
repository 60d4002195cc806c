/*
 * Turns each account operation into one HTTP request and its answer into a record or an error. An
 * endpoint picks path, method and token flag, has its JSON body written by a builder that wipes
 * its memory, and hands all of it to one of two shared coroutines, depending on whether the answer
 * is read. Those build the URL, stop at a body that could not be written, send, and pass errors on
 * unchanged. The endpoints keep no state of their own between calls; what they share is the client
 * passed in.
 */
#include "core/conta/api.h"

#include "core/base/base64.h"
#include "core/base/json_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace ondix::conta {
namespace {

using Kind = AccountClientError::Kind;

AccountClientError invalid_request() { return AccountClientError::of(Kind::InvalidRequest); }

// Length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Past the end this gives -1, which fails every range test below, so a sequence cut short yields
  // 0 without a length check of its own.
  const auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  const auto cont = [](int b) { return b >= 0x80 && b <= 0xBF; };
  // Starts at C2 because C0 and C1 could only encode values below 0x80, which have a one-byte
  // form.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int b1 = at(1);
    // The second byte alone settles the limits. After E0 it must be at least A0, as E0 9F BF would
    // be U+07FF, which fits in two bytes; after ED it must be at most 9F, as ED A0 80 would be the
    // surrogate U+D800.
    const int lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const int hi = b0 == 0xED ? 0x9F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int b1 = at(1);
    // The same for four bytes: F0 8F would stay below U+10000, and F4 90 80 80 would be U+110000,
    // past the last code point.
    const int lo = b0 == 0xF0 ? 0x90 : 0x80;
    const int hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
  }
  return 0;
}

// A body under construction: wiped on every path, so a password never outlives the request. The
// string is never left to grow by itself: a growth copies the body into a larger block and wipes
// the old one, so what was written before (a current password) is not freed unwiped.
class BodyWriter {
 public:
  BodyWriter() { out_.reserve(256); }
  // Wipes what done() did not hand over, such as the half-written body when a string was refused.
  ~BodyWriter() { wipe(out_); }
  // `"key":` before every member but the first gets its comma.
  BodyWriter& key(std::string_view k) {
    // The 4 are the brace or comma, the two quotes and the colon. The key is written without
    // escaping, so it must hold nothing that JSON would escape.
    make_room(k.size() + 4);
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    out_ += k;
    out_ += "\":";
    return *this;
  }
  BodyWriter& text(std::string_view v) {
    make_room(v.size() * 6 + 2);  // every byte escaped as \u00xx, and the quotes
    // One refused string marks the whole body as bad: later strings are no longer appended, the
    // chain of calls still runs to its end, and done() reports the error.
    ok_ = ok_ && append_json_string(out_, v);
    return *this;
  }
  // For values that are JSON already, such as a number or null: nothing is quoted, escaped or
  // checked.
  BodyWriter& raw(std::string_view v) {
    make_room(v.size());
    out_ += v;
    return *this;
  }
  // Closes the object and gives the bytes away, so a writer serves for one body only. With no key
  // written, the result is `{}`, which is why room for 2 is made.
  AccountResult<SecretString> done() {
    if (!ok_) return err(invalid_request());
    make_room(2);
    out_ += first_ ? "{}" : "}";
    return SecretString(std::move(out_));
  }

 private:
  // Every append must be preceded by this with an upper bound of what it adds; otherwise the
  // string could reallocate by itself and free the old block unwiped. With 200 of 256 bytes used
  // and 100 more wanted, the new block gets at least 512. Doubling keeps the number of copies
  // small when many short pieces follow.
  void make_room(std::size_t extra) {
    if (out_.capacity() - out_.size() >= extra) return;
    std::string larger;
    larger.reserve(std::max(out_.size() + extra, 2 * out_.capacity()));
    larger.append(out_);
    out_.swap(larger);
    // After the swap `larger` holds the old block, which has to be wiped before it is freed at the
    // end of this scope.
    wipe(larger);
  }

  std::string out_;
  bool first_ = true;
  bool ok_ = true;
};

// A plain decimal number, fit for a URL path without escaping and for JSON without quotes.
std::string decimal(DeviceId id) { return std::to_string(id.value); }

AccountRequest make(HttpMethod m, ServerUrl url, bool authenticated) {
  AccountRequest r;
  r.method = m;
  r.url = std::move(url);
  r.authenticated = authenticated;
  return r;
}

// One call: URL, optional body, send; the answer's body read by `reader`, or ignored.
template <class T, class Reader>
Task<AccountResult<T>> call(AccountClient& c, HttpMethod m, std::string path, bool authenticated,
                            std::optional<AccountResult<SecretString>> body, Reader reader) {
  // The URL comes first and the body's error is looked at next, both before sending, so a failure
  // in either means no request goes out.
  auto url = account_api_url(c, path);
  if (!url) co_return err(std::move(url.error()));
  auto request = make(m, std::move(*url), authenticated);
  // Two layers: the optional tells whether the call has a body at all, the result inside it
  // whether that body could be written.
  if (body) {
    if (!*body) co_return err(std::move(body->error()));
    // Moved, so that the request takes over the secret instead of a second copy of it being made.
    request.body = std::move(**body);
  }
  auto answer = co_await send_account_request(c, std::move(request));
  if (!answer) co_return err(std::move(answer.error()));
  auto out = read_account_json<T>(*answer, reader);
  // Only after reading, which needs the text whole. `out` is not looked at before this, so an
  // answer that could not be read is wiped too.
  if (answer->body) wipe(*answer->body);
  co_return out;
}

// The same steps as call() up to the answer, for endpoints where success itself is the result. The
// answer's body is not parsed, so its content cannot make the call fail.
Task<AccountResult<void>> call_void(AccountClient& c, HttpMethod m, std::string path,
                                    bool authenticated,
                                    std::optional<AccountResult<SecretString>> body) {
  auto url = account_api_url(c, path);
  if (!url) co_return err(std::move(url.error()));
  auto request = make(m, std::move(*url), authenticated);
  if (body) {
    if (!*body) co_return err(std::move(body->error()));
    request.body = std::move(**body);
  }
  auto answer = co_await send_account_request(c, std::move(request));
  if (!answer) co_return err(std::move(answer.error()));
  co_return AccountResult<void>{};
}

}  // namespace

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII has to be taken here, because utf8_sequence() returns 0 for bytes below 0x80 and the
    // text would be refused.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool append_json_string(std::string& out, std::string_view s) {
  // The check runs before anything is written, which is what keeps `out` unchanged on failure.
  if (!is_utf8(s)) return false;
  json::append_string(out, s);
  return true;
}

AccountResult<SecretString> credentials_body(std::string_view email, const SecretString& password) {
  // The temporary writer lives to the end of the full expression, so the references returned along
  // the chain stay valid until done() has moved the body out.
  return BodyWriter().key("email").text(email).key("password").text(password.view()).done();
}
AccountResult<SecretString> two_factor_login_body(std::string_view challenge,
                                                  const SecretString& code) {
  return BodyWriter().key("challenge").text(challenge).key("code").text(code.view()).done();
}
AccountResult<SecretString> totp_setup_body(const SecretString& password) {
  return BodyWriter().key("password").text(password.view()).done();
}
AccountResult<SecretString> totp_confirm_body(const SecretString& code) {
  return BodyWriter().key("code").text(code.view()).done();
}
AccountResult<SecretString> password_change_body(const SecretString& current,
                                                 const SecretString& next) {
  return BodyWriter()
      .key("current_password")
      .text(current.view())
      .key("new_password")
      .text(next.view())
      .done();
}
AccountResult<SecretString> display_name_body(std::string_view name) {
  return BodyWriter().key("display_name").text(name).done();
}
// Base64 needs no escaping, but text() makes room for the worst case all the same: 3,000 bytes of
// picture become 4,000 characters and ask for 24,002 bytes.
AccountResult<SecretString> photo_upload_body(std::span<const std::uint8_t> data) {
  return BodyWriter().key("data").text(base64_encode(data)).done();
}
AccountResult<SecretString> link_proof_body(std::span<const std::uint8_t> nonce,
                                            const identity::Signature& signature) {
  return BodyWriter()
      .key("nonce")
      .text(base64_encode(nonce))
      .key("signature")
      .text(base64_encode(signature))
      .done();
}
AccountResult<SecretString> new_contact_body(DeviceId device_id, std::string_view name,
                                             std::optional<std::string_view> group) {
  BodyWriter w;
  // The ID goes through raw() to be a JSON number; text() would put it in quotes.
  w.key("device_id").raw(decimal(device_id)).key("name").text(name);
  // An empty but given group is still written, as `"group":""`; only nullopt leaves the key out.
  if (group) w.key("group").text(*group);
  return w.done();
}
AccountResult<SecretString> contact_update_body(const ContactUpdate& u) {
  BodyWriter w;
  w.key("name").text(u.name);
  if (u.change_group) {
    // Once the key is written a value must follow, so both branches write one: null says the
    // contact leaves its group, while a missing key says nothing about the group.
    w.key("group");
    if (u.group)
      w.text(*u.group);
    else
      w.raw("null");
  }
  return w.done();
}
AccountResult<SecretString> group_rename_body(std::string_view name, std::string_view new_name) {
  return BodyWriter().key("name").text(name).key("new_name").text(new_name).done();
}
AccountResult<SecretString> group_dissolve_body(std::string_view name) {
  return BodyWriter().key("name").text(name).done();
}

std::string sessions_path(const SessionQuery& q) {
  std::string path = "me/sessions";
  // The first parameter takes '?' and those after it '&', whichever are given: limit 250 with
  // device 7 gives `me/sessions?limit=100&device=7`.
  char sep = '?';
  const auto add = [&](std::string_view name, std::uint64_t v) {
    path += sep;
    sep = '&';
    path += fmt::format("{}={}", name, v);
  };
  // Being given is what counts, not being non-zero: a limit of 0 is sent as 1, and an offset of 0
  // is still sent.
  if (q.limit) add("limit", std::clamp<std::uint32_t>(*q.limit, 1, 100));
  if (q.offset) add("offset", *q.offset);
  if (q.device) add("device", q.device->value);
  return path;
}

// As in the other endpoints, views and references are not copied into the coroutine: the email's
// text and the password must live until the body has been built from them, and the client until
// the call is over.
Task<AccountResult<void>> register_account(AccountClient& c, std::string_view email,
                                           const SecretString& password) {
  co_return co_await call_void(c, HttpMethod::Post, "auth/register", false,
                               credentials_body(email, password));
}
Task<AccountResult<LoginResponse>> login(AccountClient& c, std::string_view email,
                                         const SecretString& password) {
  // The record type is spelled out because it appears only in the return type of call() and cannot
  // be deduced from the reader.
  co_return co_await call<LoginResponse>(c, HttpMethod::Post, "auth/login", false,
                                         credentials_body(email, password), read_login_response);
}
Task<AccountResult<LoginToken>> login_two_factor(AccountClient& c, std::string_view challenge,
                                                 const SecretString& code) {
  co_return co_await call<LoginToken>(c, HttpMethod::Post, "auth/2fa", false,
                                      two_factor_login_body(challenge, code), read_login_token);
}
Task<AccountResult<void>> logout(AccountClient& c) {
  co_return co_await call_void(c, HttpMethod::Post, "auth/logout", true, std::nullopt);
}
Task<AccountResult<Me>> fetch_me(AccountClient& c) {
  co_return co_await call<Me>(c, HttpMethod::Get, "me", true, std::nullopt, read_me);
}
// The answer is read as the same record that fetch_me() gives, so the caller gets the account's
// data without another request.
Task<AccountResult<Me>> set_display_name(AccountClient& c, std::string_view name) {
  co_return co_await call<Me>(c, HttpMethod::Put, "me/display-name", true, display_name_body(name),
                              read_me);
}
Task<AccountResult<void>> change_password(AccountClient& c, const SecretString& current,
                                          const SecretString& next) {
  co_return co_await call_void(c, HttpMethod::Post, "me/password", true,
                               password_change_body(current, next));
}
Task<AccountResult<Photo>> get_account_photo(AccountClient& c) {
  co_return co_await call<Photo>(c, HttpMethod::Get, "me/photo", true, std::nullopt, read_photo);
}
Task<AccountResult<Me>> upload_account_photo(AccountClient& c, std::span<const std::uint8_t> data) {
  co_return co_await call<Me>(c, HttpMethod::Put, "me/photo", true, photo_upload_body(data),
                              read_me);
}
Task<AccountResult<void>> delete_account_photo(AccountClient& c) {
  co_return co_await call_void(c, HttpMethod::Delete, "me/photo", true, std::nullopt);
}
Task<AccountResult<TotpSetupResponse>> start_totp_setup(AccountClient& c,
                                                        const SecretString& password) {
  co_return co_await call<TotpSetupResponse>(c, HttpMethod::Post, "me/2fa/setup", true,
                                             totp_setup_body(password), read_totp_setup_response);
}
Task<AccountResult<TotpConfirmResponse>> confirm_totp_setup(AccountClient& c,
                                                            const SecretString& code) {
  co_return co_await call<TotpConfirmResponse>(c, HttpMethod::Post, "me/2fa/confirm", true,
                                               totp_confirm_body(code), read_totp_confirm_response);
}
// The query holds plain values and is copied into the coroutine, so a temporary may be passed.
Task<AccountResult<SessionHistory>> fetch_sessions(AccountClient& c, SessionQuery query) {
  co_return co_await call<SessionHistory>(c, HttpMethod::Get, sessions_path(query), true,
                                          std::nullopt, read_session_history);
}
Task<AccountResult<void>> revoke_all_sessions(AccountClient& c) {
  co_return co_await call_void(c, HttpMethod::Post, "me/sessions/revoke-all", true, std::nullopt);
}
Task<AccountResult<DeviceList>> fetch_devices(AccountClient& c) {
  co_return co_await call<DeviceList>(c, HttpMethod::Get, "me/devices", true, std::nullopt,
                                      read_device_list);
}
Task<AccountResult<void>> unlink_device(AccountClient& c, DeviceId device) {
  co_return co_await call_void(c, HttpMethod::Delete, "me/devices/" + decimal(device), true,
                               std::nullopt);
}
Task<AccountResult<LinkChallenge>> request_link_challenge(AccountClient& c) {
  co_return co_await call<LinkChallenge>(c, HttpMethod::Post, "me/devices/link-challenge", true,
                                         std::nullopt, read_link_challenge);
}
// Only encodes and sends: the caller brings the finished signature. The device stands in the path,
// not in the body.
Task<AccountResult<void>> send_link_proof(AccountClient& c, DeviceId device,
                                          std::span<const std::uint8_t> nonce,
                                          const identity::Signature& signature) {
  co_return co_await call_void(c, HttpMethod::Post, "me/devices/" + decimal(device) + "/link", true,
                               link_proof_body(nonce, signature));
}
Task<AccountResult<ContactList>> fetch_contact_list(AccountClient& c) {
  co_return co_await call<ContactList>(c, HttpMethod::Get, "me/contatos", true, std::nullopt,
                                       read_contact_list);
}
Task<AccountResult<Contact>> add_contact(AccountClient& c, DeviceId device, std::string_view name,
                                         std::optional<std::string_view> group) {
  co_return co_await call<Contact>(c, HttpMethod::Post, "me/contatos", true,
                                   new_contact_body(device, name, group), read_contact);
}
// `update` is copied, but the name and group in it are views, so their text must still outlive the
// building of the body.
Task<AccountResult<Contact>> update_contact(AccountClient& c, DeviceId device,
                                            ContactUpdate update) {
  co_return co_await call<Contact>(c, HttpMethod::Put, "me/contatos/" + decimal(device), true,
                                   contact_update_body(update), read_contact);
}
Task<AccountResult<void>> delete_contact(AccountClient& c, DeviceId device) {
  co_return co_await call_void(c, HttpMethod::Delete, "me/contatos/" + decimal(device), true,
                               std::nullopt);
}
Task<AccountResult<Photo>> get_contact_photo(AccountClient& c, DeviceId device) {
  co_return co_await call<Photo>(c, HttpMethod::Get, "me/contatos/" + decimal(device) + "/photo",
                                 true, std::nullopt, read_photo);
}
// Group names travel in the body rather than the path, so a slash or an accent in them needs no
// URL escaping.
Task<AccountResult<ContactList>> rename_group(AccountClient& c, std::string_view name,
                                              std::string_view new_name) {
  co_return co_await call<ContactList>(c, HttpMethod::Post, "me/grupos/renomear", true,
                                       group_rename_body(name, new_name), read_contact_list);
}
Task<AccountResult<ContactList>> dissolve_group(AccountClient& c, std::string_view name) {
  co_return co_await call<ContactList>(c, HttpMethod::Post, "me/grupos/desfazer", true,
                                       group_dissolve_body(name), read_contact_list);
}

}  // namespace ondix::conta
