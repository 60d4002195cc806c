/*
 * Answers account requests from an in-memory State. `handle` records a request, then gives a
 * queued scripted answer or passes it to `route`, which parses the body, serves the three sign-in
 * paths and resolves the bearer token for the rest. Sign-up, login and the second factor lead to
 * tokens, and later handlers work on the Account that the token's e-mail points to. Tokens,
 * challenges, locks and timestamps share one clock, so moving it expires them together. Some calls
 * need an earlier one: 2FA setup before confirm, a link challenge before a link.
 */
#include "tests/double/account_api.h"

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/json_value.h"
#include "core/identity/config.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>

namespace ondix::testing {
using json = nlohmann::json;

namespace {

// Failure comes back as a discarded value, which differs from JSON null, so `route` can tell a
// malformed body from an empty one.
json parse_body(std::string_view text) {
  // The qualified name is needed: plain `json` in this namespace is the nlohmann alias.
  auto tree = ondix::json::read(text);
  if (!tree) return json(json::value_t::discarded);
  return ondix::json::to_document<json>(tree->root());
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  randombytes_buf(b.data(), b.size());
  return b;
}

// Two lowercase digits per byte, high nibble first: 0xAF gives "af".
std::string hex(const std::vector<std::uint8_t>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// Cuts the 32 hex digits into the usual 8-4-4-4-12 groups.
std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  std::string h = hex({b.begin(), b.end()});
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Base32 without "=" padding. Bits collect at the low end of `buffer` and leave five at a time;
// older bits shifted off the top have already been written, so the overflow does no harm.
std::string base32(const std::vector<std::uint8_t>& b) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (auto c : b) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlpha[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Left-aligns the leftover bits and fills with zeros. For the single byte 0xFF, the loop writes
  // "7" (31) and leaves three bits; 0xFF << 2, masked to five bits, is 28, or "4", so the result
  // is "74".
  if (bits > 0) out.push_back(kAlpha[(buffer << (5 - bits)) & 31]);
  return out;
}

// RFC 6238 as authenticator apps assume it when given only the key: HMAC-SHA-1, 30-second steps,
// six digits.
std::string totp(const std::vector<std::uint8_t>& secret, std::int64_t unix_seconds) {
  // Times within the same 30 seconds share a code: 30 to 59 give step 1, 60 gives step 2.
  const auto step = static_cast<std::uint64_t>(unix_seconds / 30);
  std::uint8_t msg[8];
  // HMAC needs the counter as eight big-endian bytes, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_size = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac,
           &mac_size) == nullptr ||
      mac_size != 20)
    return {};
  // The last nibble of the MAC picks where to read four bytes. It is at most 15, so the last byte
  // read is at index 18, inside the 20 bytes checked above.
  const int off = mac[mac_size - 1] & 0x0F;
  // Masking the top bit leaves a 31-bit number, so signedness cannot change the remainder.
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[off] & 0x7F) << 24) |
                            (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  // to_string drops leading zeros, and the padding puts them back: 1234 becomes "001234".
  std::string code = std::to_string(bin % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

// A recovery code as the sign-in form takes it: ten letters and digits of the base-32 alphabet
// (no 0, 1, 8 or 9 to mistake for letters), two groups of five joined by a hyphen.
std::string recovery_code() {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string code;
  for (int i = 0; i < 10; ++i) {
    if (i == 5) code.push_back('-');
    // randombytes_uniform picks each of the 32 characters with equal chance.
    code.push_back(kAlpha[randombytes_uniform(32)]);
  }
  return code;
}

// Judges the type by the leading bytes alone; the rest of the image is not examined. The result is
// nullopt for other formats and for data too short to hold a signature.
std::optional<std::string> photo_type(const std::vector<std::uint8_t>& b) {
  auto starts = [&](std::initializer_list<std::uint8_t> m, std::size_t at = 0) {
    // The length test must come before the comparison, which would otherwise read past the end of
    // a short upload.
    if (b.size() < at + m.size()) return false;
    return std::equal(m.begin(), m.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  // Bytes 4 to 7 of a RIFF file hold its size, which varies, so they are skipped and the format
  // name is compared at offset 8.
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  return std::nullopt;
}

// Accepts nine-digit numbers without a leading zero. A number sent as a string, a negative one or
// a fraction fails the type test before `get` is called.
bool valid_device_id(const json& v) {
  if (!v.is_number_unsigned()) return false;
  const auto id = v.get<std::uint64_t>();
  return id >= 100000000u && id <= 999999999u;
}

bool is_text(const json& body, const char* key) {
  // The order matters: operator[] on a const object requires that the key exists. An empty request
  // body is null here, not an object, so handlers that start with this test answer 400 to it.
  return body.is_object() && body.contains(key) && body[key].is_string();
}

ScriptedAnswer answer(unsigned status, const json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}
ScriptedAnswer error(unsigned status, const char* code) {
  return answer(status, json{{"code", code}});
}
ScriptedAnswer no_content() { return {204, {}, {}}; }

}  // namespace

struct AccountApi::State {
  struct Photo {
    std::string content_type;
    std::vector<std::uint8_t> data;
  };
  // A zero `created_at` marks an entry that operator[] has just made; `put_contact` tells new from
  // existing by it.
  struct Contact {
    std::string name;
    std::optional<std::string> group;
    std::int64_t created_at = 0, updated_at = 0;
  };
  struct Account {
    std::array<std::uint8_t, 16> user_id{};
    std::string email, password;
    std::int64_t created_at = 0;
    std::optional<std::string> display_name;
    std::optional<Photo> photo;
    std::optional<std::int64_t> photo_updated_at;
    // Setup fills `pending_secret`, and confirm moves it to `totp_secret`. Sign-in checks codes
    // against `totp_secret`, so an unconfirmed setup does not affect login.
    std::vector<std::uint8_t> totp_secret, pending_secret;
    bool totp_enabled = false;
    std::set<std::string> recovery_codes;
    // The count and the lock belong to the account, not to a challenge, so logging in again for a
    // fresh challenge does not lift them.
    unsigned wrong_codes = 0;
    std::int64_t locked_until = 0;
    std::map<std::uint64_t, Contact> contacts;
    std::map<std::uint64_t, std::int64_t> devices;  // linked: id -> linked_at
    std::vector<json> history;
  };
  struct Token {
    std::string email;
    std::int64_t expires_at = 0;
  };
  struct Challenge {
    std::string email;
    std::int64_t expires_at = 0;
  };

  AccountLimits limits;
  DeviceLookup devices;
  std::optional<std::int64_t> pinned;
  // Entries are not removed, and map nodes stay in place on insertion, so an Account pointer stays
  // valid while a request is handled.
  std::map<std::string, Account> accounts;  // by e-mail
  // An expired token stays here until it is presented, logged out or revoked, so being in the map
  // does not mean it is still accepted.
  std::map<std::string, Token> tokens;
  std::map<std::string, Challenge> two_factor;
  // The lookup compares text, so the client must send the nonce back exactly as it was encoded.
  std::map<std::string, Challenge> links;  // by the nonce's Base64
  // Keyed by path alone, while `counts` and `lasts` use "METHOD path".
  std::map<std::string, std::deque<ScriptedAnswer>> scripted;
  std::map<std::string, std::size_t> counts;
  std::map<std::string, AccountRequest> lasts;

  std::int64_t now() const {
    if (pinned) return *pinned;
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Stores the token as well as returning it: 24 random bytes, so 48 hex characters.
  std::string new_token(const std::string& email) {
    std::string t = hex(random_bytes(24));
    tokens[t] = {email, now() + limits.token_secs};
    return t;
  }

  json login_ok(const std::string& email) {
    return {{"status", "ok"}, {"token", new_token(email)}, {"expires_in", limits.token_secs}};
  }

  json me(const Account& a) const {
    json j{{"user_id", uuid_text(a.user_id)},
           {"email", a.email},
           {"totp_enabled", a.totp_enabled},
           {"created_at", a.created_at}};
    // Unset fields are left out here, whereas `contact` sends them as null.
    if (a.display_name) j["display_name"] = *a.display_name;
    if (a.photo_updated_at) j["photo_updated_at"] = *a.photo_updated_at;
    return j;
  }

  // The account of a device, when one holds it linked.
  Account* owner_of(std::uint64_t device_id) {
    // At most one account can match, because `link` refuses a device that another account holds.
    for (auto& [e, a] : accounts)
      if (a.devices.count(device_id)) return &a;
    return nullptr;
  }

  // `online` comes from the device registry and the photo time from the account that has linked
  // the device, not from the account whose address book this is. A device that is unregistered or
  // unlinked keeps the defaults.
  json contact(std::uint64_t id, const Contact& c) {
    json j{{"device_id", id},
           {"name", c.name},
           {"online", false},
           {"created_at", c.created_at},
           {"updated_at", c.updated_at},
           {"photo_updated_at", nullptr},
           {"group", nullptr}};
    if (auto d = devices(id)) j["online"] = d->online;
    if (auto* o = owner_of(id); o && o->photo_updated_at)
      j["photo_updated_at"] = *o->photo_updated_at;
    if (c.group) j["group"] = *c.group;
    return j;
  }
  json contact_list(const Account& a) {
    json list = json::array();
    for (const auto& [id, c] : a.contacts) list.push_back(contact(id, c));
    return {{"contacts", list}};
  }

  // Counts distinct labels as if `extra` were already in use. With contacts in "a", "a" and "b",
  // an extra "b" gives 2 and an extra "c" gives 3.
  std::size_t groups_with(const Account& a, const std::optional<std::string>& extra) const {
    std::set<std::string> g;
    for (const auto& [id, c] : a.contacts)
      if (c.group) g.insert(*c.group);
    if (extra) g.insert(*extra);
    return g.size();
  }

  // The account of the request's bearer token.
  Account* authenticated(const AccountRequest& r) {
    constexpr std::string_view kBearer = "Bearer ";
    if (!r.authorization.starts_with(kBearer)) return nullptr;
    auto it = tokens.find(r.authorization.substr(kBearer.size()));
    if (it == tokens.end()) return nullptr;
    // The expiry second itself is already too late: a token issued at 1000 for 3600 seconds works
    // at 4599 and is dropped at 4600.
    if (it->second.expires_at <= now()) {
      tokens.erase(it);
      return nullptr;
    }
    auto a = accounts.find(it->second.email);
    return a == accounts.end() ? nullptr : &a->second;
  }

  // Removes the account's tokens except `keep`; without `keep` they all go. The iterator is
  // replaced by erase's result, since the erased one can no longer be advanced.
  void revoke(const std::string& email, const std::string& keep = {}) {
    for (auto it = tokens.begin(); it != tokens.end();)
      it = it->second.email == email && it->first != keep ? tokens.erase(it) : std::next(it);
  }

  ScriptedAnswer sign_up(const json& body) {
    if (!is_text(body, "email") || !is_text(body, "password")) return error(400, "invalid_request");
    const auto email = body["email"].get<std::string>();
    const auto password = body["password"].get<std::string>();
    if (email.find('@') == std::string::npos || password.size() < 8)
      return error(400, "invalid_request");
    if (accounts.count(email)) return error(409, "invalid_request");
    Account a;
    randombytes_buf(a.user_id.data(), a.user_id.size());
    // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits:
    // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    a.user_id[6] = (a.user_id[6] & 0x0F) | 0x40;
    a.user_id[8] = (a.user_id[8] & 0x3F) | 0x80;
    a.email = email;
    a.password = password;
    a.created_at = now();
    accounts[email] = std::move(a);
    return answer(201, json::object());
  }

  ScriptedAnswer login(const json& body) {
    if (!is_text(body, "email") || !is_text(body, "password")) return error(400, "invalid_request");
    auto it = accounts.find(body["email"].get<std::string>());
    // An unknown e-mail and a wrong password get the same answer.
    if (it == accounts.end() || it->second.password != body["password"].get<std::string>())
      return error(401, "invalid_credentials");
    if (!it->second.totp_enabled) return answer(200, login_ok(it->first));
    // With two-factor on, the password earns just a challenge; the token is issued by
    // `second_factor`.
    const std::string challenge = hex(random_bytes(16));
    two_factor[challenge] = {it->first, now() + limits.challenge_secs};
    return answer(200, {{"status", "two_factor_required"},
                        {"challenge", challenge},
                        {"expires_in", limits.challenge_secs}});
  }

  ScriptedAnswer second_factor(const json& body) {
    if (!is_text(body, "challenge") || !is_text(body, "code")) return error(400, "invalid_request");
    auto ch = two_factor.find(body["challenge"].get<std::string>());
    if (ch == two_factor.end() || ch->second.expires_at <= now()) {
      if (ch != two_factor.end()) two_factor.erase(ch);
      return error(401, "challenge_expired");
    }
    Account& a = accounts[ch->second.email];
    const auto code = body["code"].get<std::string>();
    // Success clears the count and the lock and uses up the challenge. The e-mail is copied first
    // because erasing `ch` destroys the string it refers to. The answer is that of a plain login
    // without "status".
    auto finish = [&] {
      a.wrong_codes = 0;
      a.locked_until = 0;
      const std::string email = ch->second.email;
      two_factor.erase(ch);
      json ok = login_ok(email);
      ok.erase("status");
      return answer(200, ok);
    };
    // Recovery codes are tried before the lock, so one still works while the account is locked.
    // Erasing it makes it single-use.
    if (a.recovery_codes.erase(code) > 0) return finish();
    const auto retry = [&] {
      ScriptedAnswer r = error(403, "two_factor_locked");
      r.headers.emplace_back("Retry-After", std::to_string(a.locked_until - now()));
      return r;
    };
    // While the lock lasts, even a correct authenticator code is refused, and attempts do not
    // extend it.
    if (a.locked_until > now()) return retry();
    if (code == totp(a.totp_secret, now())) return finish();
    // With a limit of 3, the first two wrong codes get 401 and the third gets 403 with Retry-After
    // 900. The challenge survives a wrong code, so the client can try again until it expires.
    if (++a.wrong_codes >= limits.wrong_codes) {
      a.locked_until = now() + limits.lock_secs;
      return retry();
    }
    return error(401, "invalid_code");
  }

  // Pages through the entries in the order they were added. Of 120 entries, no query gives the
  // first 50 and `next_offset` 50; "limit=50&offset=100" gives the last 20 and no `next_offset`,
  // which tells the client to stop.
  ScriptedAnswer history(const Account& a, const std::string& query) {
    std::size_t limit = 50, offset = 0;
    for (std::size_t at = 0; at < query.size();) {
      auto end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      const auto pair = query.substr(at, end - at);
      const auto eq = pair.find('=');
      if (eq != std::string::npos) {
        const auto key = pair.substr(0, eq);
        const auto value = std::strtoull(pair.c_str() + eq + 1, nullptr, 10);
        // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 500 becomes 100.
        // Text that is not a number reads as 0.
        if (key == "limit") limit = std::clamp<std::size_t>(value, 1, 100);
        if (key == "offset") offset = value;
      }
      at = end + 1;
    }
    json page = json::array();
    for (std::size_t i = offset; i < a.history.size() && page.size() < limit; ++i)
      page.push_back(a.history[i]);
    json out{{"sessions", page}};
    if (offset + page.size() < a.history.size()) out["next_offset"] = offset + page.size();
    return answer(200, out);
  }

  ScriptedAnswer link(Account& a, std::uint64_t id, const json& body) {
    if (!is_text(body, "nonce") || !is_text(body, "signature"))
      return error(400, "invalid_request");
    auto ch = links.find(body["nonce"].get<std::string>());
    // A nonce issued to another account gets the same answer as an expired one and is not used up.
    if (ch == links.end() || ch->second.email != a.email || ch->second.expires_at <= now())
      return error(400, "challenge_expired");
    // The challenge is used up before the proof is checked, so after a failure below the client
    // needs a new one.
    links.erase(ch);
    auto device = devices(id);
    if (!device) return error(404, "not_found");
    if (Account* other = owner_of(id); other && other != &a) return error(409, "linked_elsewhere");
    auto nonce = ondix::base64_decode(body["nonce"].get<std::string>());
    auto sig = ondix::base64_decode(body["signature"].get<std::string>());
    // libsodium takes bare pointers and reads 64 signature bytes and 32 key bytes, so the sizes
    // must be checked before the call.
    if (!nonce || !sig || sig->size() != 64 || device->public_key.size() != 32)
      return error(400, "invalid_proof");
    // The signed bytes: the link prefix, the nonce, the account's ID, the device ID big-endian.
    std::vector<std::uint8_t> msg(config::kLinkSigningPrefix.begin(),
                                  config::kLinkSigningPrefix.end());
    msg.insert(msg.end(), nonce->begin(), nonce->end());
    // The ID goes in as its 16 raw bytes, not as the hyphenated text the client was given.
    msg.insert(msg.end(), a.user_id.begin(), a.user_id.end());
    // Eight bytes, highest first: 123456789 is appended as 00 00 00 00 07 5B CD 15.
    for (int shift = 56; shift >= 0; shift -= 8)
      msg.push_back(static_cast<std::uint8_t>(id >> shift));
    if (crypto_sign_ed25519_verify_detached(sig->data(), msg.data(), msg.size(),
                                            device->public_key.data()) != 0)
      return error(400, "invalid_proof");
    // Linking again to the same account succeeds, but emplace keeps the first `linked_at`.
    a.devices.emplace(id, now());
    return no_content();
  }

  ScriptedAnswer upload_photo(Account& a, const json& body) {
    if (!is_text(body, "data")) return error(400, "invalid_request");
    auto bytes = ondix::base64_decode(body["data"].get<std::string>());
    if (!bytes) return error(400, "invalid_request");
    // The limit applies to the decoded bytes, not to the longer Base64 text.
    if (bytes->size() > limits.photo_bytes) return error(413, "photo_too_large");
    auto type = photo_type(*bytes);
    if (!type) return error(400, "invalid_photo");
    a.photo = Photo{*type, std::move(*bytes)};
    // Makes the time grow with each replacement, even within one second or on a pinned clock, so
    // clients can see that the photo changed: a second upload at 1000 is stamped 1001.
    const auto t = std::max(now(), a.photo_updated_at.value_or(0) + 1);
    a.photo_updated_at = t;
    return answer(200, me(a));
  }

  ScriptedAnswer photo_of(const Account& a) {
    if (!a.photo) return error(404, "not_found");
    return answer(200, {{"content_type", a.photo->content_type},
                        {"data", ondix::base64_encode(a.photo->data)}});
  }

  // Serves both creation, with no `id` and the device ID in the body, and update, with the ID from
  // the path. An update does not create a missing contact; it answers 404.
  ScriptedAnswer put_contact(Account& a, std::optional<std::uint64_t> id, const json& body) {
    if (!is_text(body, "name") || body["name"].get<std::string>().empty())
      return error(400, "invalid_request");
    // An absent "group" and a null one differ on update: absent keeps the current label, null
    // removes it.
    const bool group_given = body.contains("group");
    if (group_given && !body["group"].is_null() && !body["group"].is_string())
      return error(400, "invalid_request");
    std::optional<std::string> group;
    if (group_given && body["group"].is_string()) group = body["group"].get<std::string>();
    if (!id) {  // a new contact
      if (!body.contains("device_id") || !valid_device_id(body["device_id"]))
        return error(400, "invalid_request");
      id = body["device_id"].get<std::uint64_t>();
      if (a.contacts.count(*id)) return error(409, "contact_exists");
      if (a.contacts.size() >= limits.contacts) return error(409, "contact_limit");
    } else if (!a.contacts.count(*id)) {
      return error(404, "not_found");
    }
    if (group && groups_with(a, group) > limits.groups) return error(409, "group_limit");
    // operator[] creates the entry, so the checks that can refuse the request must stay above this
    // line; otherwise a refused request would leave an empty contact behind.
    Contact& c = a.contacts[*id];
    const bool created = c.created_at == 0;
    if (created) c.created_at = now();
    c.updated_at = now();
    c.name = body["name"].get<std::string>();
    if (created || group_given) c.group = group;
    return answer(created ? 201 : 200, contact(*id, c));
  }

  // Renames a label or, with `rename` false, removes it from its contacts. A group exists only as
  // a label on contacts, so one without members is 404. Renaming to a label already in use merges
  // the two, and needs no limit check because the number of labels cannot grow.
  ScriptedAnswer groups(Account& a, bool rename, const json& body) {
    if (!is_text(body, "name") || (rename && !is_text(body, "new_name")))
      return error(400, "invalid_request");
    const auto name = body["name"].get<std::string>();
    std::vector<Contact*> members;
    for (auto& [id, c] : a.contacts)
      if (c.group == name) members.push_back(&c);
    if (members.empty()) return error(404, "not_found");
    std::optional<std::string> to;
    if (rename) {
      to = body["new_name"].get<std::string>();
      if (to->empty()) return error(400, "invalid_request");
    }
    // `to` is still empty when the group is being dissolved, which clears the label.
    for (auto* c : members) {
      c->group = to;
      c->updated_at = now();
    }
    return answer(200, contact_list(a));
  }

  ScriptedAnswer route(const AccountRequest& r) {
    // An empty body becomes null and is let through, since many routes take none.
    const json body = r.body.empty() ? json() : parse_body(r.body);
    if (!r.body.empty() && body.is_discarded()) return error(400, "invalid_request");
    const auto& m = r.method;
    const auto& p = r.path;
    if (m == "POST" && p == "auth/register") return sign_up(body);
    if (m == "POST" && p == "auth/login") return login(body);
    if (m == "POST" && p == "auth/2fa") return second_factor(body);
    // The routes above work without a token; those below rely on `a` being non-null.
    Account* a = authenticated(r);
    if (!a) return error(401, "unauthorized");
    if (m == "POST" && p == "auth/logout") {
      // 7 is the length of "Bearer ", which `authenticated` has already found at the start.
      tokens.erase(r.authorization.substr(7));
      return no_content();
    }
    if (m == "GET" && p == "me") return answer(200, me(*a));
    if (m == "PUT" && p == "me/display-name") {
      // The limit counts bytes, so an accented letter in UTF-8 uses two or more of the 64.
      if (!is_text(body, "display_name") || body["display_name"].get<std::string>().empty() ||
          body["display_name"].get<std::string>().size() > 64)
        return error(400, "invalid_request");
      a->display_name = body["display_name"].get<std::string>();
      return answer(200, me(*a));
    }
    if (m == "POST" && p == "me/password") {
      if (!is_text(body, "current_password") || !is_text(body, "new_password"))
        return error(400, "invalid_request");
      if (body["current_password"].get<std::string>() != a->password)
        return error(401, "invalid_credentials");
      if (body["new_password"].get<std::string>().size() < 8) return error(400, "invalid_request");
      a->password = body["new_password"].get<std::string>();
      // Signs out the account's other sessions and keeps the one that made the change.
      revoke(a->email, r.authorization.substr(7));
      return no_content();
    }
    if (p == "me/photo") {
      if (m == "GET") return photo_of(*a);
      if (m == "PUT") return upload_photo(*a, body);
      if (m == "DELETE") {
        if (!a->photo) return error(404, "not_found");
        a->photo.reset();
        a->photo_updated_at.reset();
        return no_content();
      }
    }
    if (m == "POST" && p == "me/2fa/setup") {
      if (!is_text(body, "password")) return error(400, "invalid_request");
      if (body["password"].get<std::string>() != a->password)
        return error(401, "invalid_credentials");
      if (a->totp_enabled) return error(409, "two_factor_already_enabled");
      // A repeated setup replaces the pending secret, so codes from the earlier key stop matching.
      // Twenty bytes are 160 bits, exactly 32 Base32 characters with no leftover bits.
      a->pending_secret = random_bytes(20);
      const auto secret = base32(a->pending_secret);
      return answer(200, {{"secret", secret},
                          {"otpauth_uri", "otpauth://totp/Ondix:" + a->email + "?secret=" + secret +
                                              "&issuer=Ondix"}});
    }
    if (m == "POST" && p == "me/2fa/confirm") {
      if (!is_text(body, "code")) return error(400, "invalid_request");
      if (a->totp_enabled) return error(409, "two_factor_already_enabled");
      if (a->pending_secret.empty()) return error(409, "two_factor_not_pending");
      if (body["code"].get<std::string>() != totp(a->pending_secret, now()))
        return error(400, "invalid_code");
      a->totp_secret = std::move(a->pending_secret);
      // An empty vector is what "not pending" means above, and a moved-from one is not something
      // to rely on for that.
      a->pending_secret.clear();
      a->totp_enabled = true;
      json codes = json::array();
      a->recovery_codes.clear();
      // Loops on the set's size and lists a code just when it was new, so a duplicate draw is
      // repeated and the client gets exactly the eight codes stored.
      while (a->recovery_codes.size() < 8) {
        const auto c = recovery_code();
        if (a->recovery_codes.insert(c).second) codes.push_back(c);
      }
      return answer(200, {{"recovery_codes", codes}});
    }
    if (m == "GET" && p == "me/sessions") return history(*a, r.query);
    if (m == "POST" && p == "me/sessions/revoke-all") {
      revoke(a->email);
      return no_content();
    }
    if (m == "GET" && p == "me/devices") {
      json list = json::array();
      for (const auto& [id, linked_at] : a->devices) {
        auto d = devices(id);
        // A linked device that the registry does not know is left out of the list but stays
        // linked.
        if (!d) continue;
        list.push_back({{"device_id", id},
                        {"name", d->name},
                        {"os", d->os},
                        {"version", d->version},
                        {"online", d->online},
                        {"last_seen_at", d->online ? json(now()) : json(nullptr)},
                        {"linked_at", linked_at}});
      }
      return answer(200, {{"devices", list}});
    }
    if (m == "POST" && p == "me/devices/link-challenge") {
      const auto nonce = random_bytes(32);
      // Earlier challenges stay valid, so several can be open at once for an account.
      links[ondix::base64_encode(nonce)] = {a->email, now() + limits.link_secs};
      return answer(200, {{"nonce", ondix::base64_encode(nonce)},
                          {"user_id", uuid_text(a->user_id)},
                          {"expires_in", limits.link_secs}});
    }
    if (m == "GET" && p == "me/contatos") return answer(200, contact_list(*a));
    if (m == "POST" && p == "me/contatos") return put_contact(*a, std::nullopt, body);
    if (m == "POST" && p == "me/grupos/renomear") return groups(*a, true, body);
    if (m == "POST" && p == "me/grupos/desfazer") return groups(*a, false, body);
    // Paths with a device ID.
    auto id_after = [&](std::string_view prefix,
                        std::string_view suffix) -> std::optional<std::uint64_t> {
      // The length test refuses an empty ID and keeps prefix and suffix from overlapping, which
      // would make the subtraction below wrap around.
      if (!p.starts_with(prefix) || !p.ends_with(suffix) ||
          p.size() <= prefix.size() + suffix.size())
        return std::nullopt;
      const auto digits = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
      // Twelve digits fit easily in 64 bits, so stoull cannot throw for overflow. The slash in
      // "123456789/link" fails the digit test, so the routes with an empty suffix do not catch the
      // longer paths.
      if (digits.size() > 12 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
      return std::stoull(digits);
    };
    if (auto id = id_after("me/devices/", "/link"); id && m == "POST") return link(*a, *id, body);
    if (auto id = id_after("me/devices/", ""); id && m == "DELETE") {
      if (a->devices.erase(*id) == 0) return error(404, "not_found");
      return no_content();
    }
    if (auto id = id_after("me/contatos/", "/photo"); id && m == "GET") {
      // A photo is served only for devices in the caller's address book, and it is the photo of
      // the account that linked the device.
      if (!a->contacts.count(*id)) return error(404, "not_found");
      Account* o = owner_of(*id);
      return o ? photo_of(*o) : error(404, "not_found");
    }
    if (auto id = id_after("me/contatos/", ""); id) {
      if (m == "PUT") return put_contact(*a, *id, body);
      if (m == "DELETE") {
        if (a->contacts.erase(*id) == 0) return error(404, "not_found");
        return no_content();
      }
    }
    return error(404, "not_found");
  }
};

AccountApi::AccountApi(AccountLimits limits, DeviceLookup devices) : s_(std::make_unique<State>()) {
  s_->limits = limits;
  s_->devices = std::move(devices);
}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
AccountApi::~AccountApi() = default;

ScriptedAnswer AccountApi::handle(const AccountRequest& r) {
  const std::string key = r.method + " " + r.path;
  // Recording comes first, so scripted and refused requests are counted too.
  ++s_->counts[key];
  s_->lasts[key] = r;
  // A scripted answer replaces `route` altogether: the token is not checked and no account data
  // changes. Once the queue is empty, the path gets real answers again.
  if (auto it = s_->scripted.find(r.path); it != s_->scripted.end() && !it->second.empty()) {
    ScriptedAnswer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  return s_->route(r);
}

void AccountApi::script(std::string path, ScriptedAnswer a) {
  s_->scripted[std::move(path)].push_back(std::move(a));
}
std::size_t AccountApi::count(const std::string& key) const {
  auto it = s_->counts.find(key);
  return it == s_->counts.end() ? 0 : it->second;
}
std::optional<AccountRequest> AccountApi::last(const std::string& key) const {
  auto it = s_->lasts.find(key);
  if (it == s_->lasts.end()) return std::nullopt;
  return it->second;
}
void AccountApi::pin_clock(std::int64_t t) { s_->pinned = t; }
// Also pins the clock: if it was following the system clock, it now stands still at the moved
// time. From 1000, advancing by 60 leaves it at 1060.
void AccountApi::advance_clock(std::int64_t secs) { s_->pinned = s_->now() + secs; }
std::int64_t AccountApi::now() const { return s_->now(); }

std::string AccountApi::totp_code(const std::string& email) const {
  auto it = s_->accounts.find(email);
  if (it == s_->accounts.end()) return {};
  const auto& a = it->second;
  // Picks the secret that the next step checks: the pending one for confirm, the enrolled one for
  // sign-in. The code goes stale when the clock enters the next 30-second step.
  const auto& secret = a.totp_enabled ? a.totp_secret : a.pending_secret;
  return secret.empty() ? std::string() : totp(secret, s_->now());
}

void AccountApi::add_history(const std::string& email, const std::vector<std::string>& entries) {
  auto it = s_->accounts.find(email);
  // An unknown e-mail is ignored without an error, so the account must be signed up first.
  if (it == s_->accounts.end()) return;
  for (const auto& e : entries) it->second.history.push_back(parse_body(e));
}

bool AccountApi::has_account(const std::string& email) const { return s_->accounts.count(email); }

// IDs come in ascending order, and an unknown e-mail gives an empty list. Devices missing from the
// registry are included, unlike in the "me/devices" answer.
std::vector<std::uint64_t> AccountApi::linked_devices(const std::string& email) const {
  std::vector<std::uint64_t> out;
  if (auto it = s_->accounts.find(email); it != s_->accounts.end())
    for (const auto& [id, t] : it->second.devices) out.push_back(id);
  return out;
}

std::size_t AccountApi::live_tokens(const std::string& email) const {
  std::size_t n = 0;
  // Uses the same expiry bound as `authenticated`, so expired tokens still in the map are not
  // counted.
  for (const auto& [t, tok] : s_->tokens) n += tok.email == email && tok.expires_at > s_->now();
  return n;
}

}  // namespace ondix::testing
