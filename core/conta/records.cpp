/*
 * Turns JSON answers of the account service into typed records. Each record type has a `fields`
 * overload that visits its members with their keys, and `Decoder::record` uses that one list to
 * match keys, spot repeats and find what is missing, so a new record needs no parser of its own.
 * The `read_*` functions at the end parse the body with shared limits, some through a
 * `SecretTree`, and pass the root to the decoder. The first failure ends the reading with a text,
 * and no partial record is returned.
 */
#include "core/conta/records.h"

#include "core/base/base64.h"
#include "core/base/json.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

namespace ondix::conta {
namespace {

using json::Value;

// Lets `record` tell at compile time which missing fields may be left empty.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::true_type {};

// A timestamp: whole seconds since 1970, signed 64-bit.
struct Timestamp {
  std::int64_t& v;
};
struct OptTimestamp {
  std::optional<std::int64_t>& v;
};

// The fields of each record in declaration order: `f(key, member)`. A member of type
// std::optional is an optional field; every other one is required.
template <class F>
void fields(LoginToken& r, F&& f) {
  // The order matters beyond style: a record can also arrive as a plain list, whose values are
  // matched to fields by position. Inserting or moving a line changes that format.
  f("token", r.token);
  f("expires_in", r.expires_in);
}
template <class F>
void fields(TwoFactorChallenge& r, F&& f) {
  f("challenge", r.challenge);
  f("expires_in", r.expires_in);
}
template <class F>
void fields(SessionHistoryEntry& r, F&& f) {
  f("session_id", r.session_id);
  f("from_device", r.from_device);
  f("from_name", r.from_name);
  f("to_device", r.to_device);
  f("to_name", r.to_name);
  f("started_at", r.started_at);
  f("connected_at", r.connected_at);
  f("ended_at", r.ended_at);
  f("end_reason", r.end_reason);
}
template <class F>
void fields(SessionHistory& r, F&& f) {
  f("sessions", r.sessions);
  f("next_offset", r.next_offset);
}
template <class F>
void fields(Contact& r, F&& f) {
  f("device_id", r.device_id);
  f("name", r.name);
  f("online", r.online);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
  f("photo_updated_at", r.photo_updated_at);
  f("group", r.group);
}
template <class F>
void fields(ContactList& r, F&& f) {
  f("contacts", r.contacts);
}
template <class F>
void fields(AccountError& r, F&& f) {
  f("code", r.code);
}
template <class F>
void fields(TotpSetupResponse& r, F&& f) {
  f("secret", r.secret);
  f("otpauth_uri", r.otpauth_uri);
}
template <class F>
void fields(TotpConfirmResponse& r, F&& f) {
  f("recovery_codes", r.recovery_codes);
}
template <class F>
void fields(Me& r, F&& f) {
  f("user_id", r.user_id);
  f("email", r.email);
  f("totp_enabled", r.totp_enabled);
  f("created_at", r.created_at);
  f("display_name", r.display_name);
  f("photo_updated_at", r.photo_updated_at);
}
template <class F>
void fields(DeviceSummary& r, F&& f) {
  f("device_id", r.device_id);
  f("name", r.name);
  f("os", r.os);
  f("version", r.version);
  f("online", r.online);
  f("last_seen_at", r.last_seen_at);
  f("linked_at", r.linked_at);
}
template <class F>
void fields(DeviceList& r, F&& f) {
  f("devices", r.devices);
}
template <class F>
void fields(LinkChallenge& r, F&& f) {
  f("nonce", r.nonce);
  f("user_id", r.user_id);
  f("expires_in", r.expires_in);
}
template <class F>
void fields(Photo& r, F&& f) {
  f("content_type", r.content_type);
  f("data", r.data);
}

// True for types with a `fields` overload; it selects the nested-record `read` and keeps that
// template away from strings, numbers and lists.
template <class T>
constexpr bool is_record = requires(T& r) {
  fields(r, [](std::string_view, auto&) {});
};

class Decoder {
 public:
  std::string error;

  bool fail(std::string text) {
    // The first text wins, because an inner failure is more precise than whatever its callers
    // might add.
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool wrong_type(std::string_view key, std::string_view expected) {
    return fail(fmt::format("tipo inválido em `{}`: esperado {}", key, expected));
  }

  // An enumeration's text: a string, or an object with the text as its only key and null as value.
  std::optional<std::string_view> enum_text(Value v) {
    if (v.is_string()) return v.str();
    if (v.is_object() && v.size() == 1) {
      const Value only = v.item(0);
      if (only.is_null()) return only.key();
    }
    return std::nullopt;
  }

  bool read(std::string_view key, Value v, std::uint64_t& out) {
    if (!v.is_u64()) return wrong_type(key, "inteiro sem sinal");
    out = v.u64();
    return true;
  }
  bool read(std::string_view key, Value v, std::uint32_t& out) {
    // The range is tested before the cast, so 4294967296 is refused instead of becoming 0.
    if (!v.is_u64() || v.u64() > std::numeric_limits<std::uint32_t>::max())
      return wrong_type(key, "inteiro de 32 bits sem sinal");
    out = static_cast<std::uint32_t>(v.u64());
    return true;
  }
  bool read(std::string_view key, Value v, std::int64_t& out) {
    // A value not typed as signed may still be unsigned; up to 9223372036854775807 it fits, and
    // above that the cast would turn negative.
    if (v.type() == json::Type::I64) {
      out = v.i64();
      return true;
    }
    if (!v.is_u64() ||
        v.u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return wrong_type(key, "inteiro de 64 bits");
    out = static_cast<std::int64_t>(v.u64());
    return true;
  }
  bool read(std::string_view key, Value v, bool& out) {
    if (!v.is_bool()) return wrong_type(key, "booleano");
    out = v.boolean();
    return true;
  }
  bool read(std::string_view key, Value v, std::string& out) {
    if (!v.is_string()) return wrong_type(key, "texto");
    out.assign(v.str());
    return true;
  }
  bool read(std::string_view key, Value v, SecretString& out) {
    if (!v.is_string()) return wrong_type(key, "texto");
    out = SecretString(v.str());
    return true;
  }
  bool read(std::string_view key, Value v, DeviceId& out) {
    if (!v.is_u64()) return wrong_type(key, "inteiro sem sinal");
    // A number can be of the right type and still be no device ID, so this failure has its own
    // text.
    const auto id = identity::is_valid_device_id(v.u64());
    if (!id) return fail(std::string(identity::kInvalidDeviceIdText));
    out = *id;
    return true;
  }
  bool read(std::string_view key, Value v, Uuid& out) {
    if (!v.is_string()) return wrong_type(key, "UUID");
    const auto id = parse_uuid(v.str());
    if (!id) return fail(fmt::format("UUID inválido em `{}`", key));
    out = *id;
    return true;
  }
  bool read(std::string_view key, Value v, std::vector<std::uint8_t>& out) {
    if (!v.is_string()) return wrong_type(key, "Base64");
    if (auto e = base64_decode(v.str(), out))
      return fail(fmt::format("Base64 inválido em `{}`: {}", key, e->message()));
    return true;
  }
  bool read(std::string_view key, Value v, OsKind& out) {
    const auto t = enum_text(v);
    if (!t) return wrong_type(key, "texto");
    // An unknown system refuses the record, unlike an unknown media type or error code below,
    // which becomes `Other` or `Unknown`.
    if (*t == "windows")
      out = OsKind::Windows;
    else if (*t == "macos")
      out = OsKind::Macos;
    else if (*t == "linux")
      out = OsKind::Linux;
    else
      return fail(fmt::format("valor desconhecido em `{}`", key));
    return true;
  }
  bool read(std::string_view key, Value v, PhotoContentType& out) {
    const auto t = enum_text(v);
    if (!t) return wrong_type(key, "texto");
    out = photo_content_type_from_text(*t);
    return true;
  }
  bool read(std::string_view key, Value v, AccountErrorCode& out) {
    const auto t = enum_text(v);
    if (!t) return wrong_type(key, "texto");
    out = account_error_code_from_text(*t);
    return true;
  }
  template <class T>
  bool read(std::string_view key, Value v, std::optional<T>& out) {
    // Null and a missing key end up alike: `record` resets an optional field that did not appear.
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    // Read into a local first, so `out` keeps its old value on failure.
    if (!read(key, v, value)) return false;
    out = std::move(value);
    return true;
  }
  template <class T>
  bool read(std::string_view key, Value v, std::vector<T>& out) {
    if (!v.is_array()) return wrong_type(key, "lista");
    out.clear();
    out.reserve(v.size());
    for (Value item : v) {
      T value{};
      // One bad item refuses the whole list; a wrongly typed one is reported under the list's own
      // key.
      if (!read(key, item, value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
  template <class T>
  requires is_record<T>
  bool read(std::string_view key, Value v, T& out) {
    if (!v.is_object() && !v.is_array()) return wrong_type(key, "objeto");
    return record(v, out, {}, 0);
  }

  // The members of `v` (an object, or an array of the field values from `first`) as `out`'s
  // fields; `skip` is a key taken out beforehand (the login answer's tag).
  template <class T>
  bool record(Value v, T& out, std::string_view skip, std::uint32_t first) {
    // `seen` is indexed by field position, so a record may have at most 16 fields; the largest
    // here has nine.
    constexpr std::size_t kMaxFields = 16;
    bool seen[kMaxFields] = {};
    std::size_t count = 0;
    fields(out, [&](std::string_view, auto&) { ++count; });
    if (v.is_object()) {
      for (Value entry : v) {
        const std::string_view k = entry.key();
        if (k == skip) continue;
        std::size_t i = 0;
        bool ok = true;
        // Visits the fields for each key and lets `i` advance on misses too, so it stays the
        // field's position. A key that matches none is ignored, so an answer with extra members
        // still reads.
        fields(out, [&](std::string_view name, auto& member) {
          if (ok && name == k) {
            // A repeat is refused without reading its value, so neither the first nor the last one
            // silently wins.
            if (seen[i])
              ok = fail(fmt::format("campo repetido: `{}`", name));
            else
              ok = read(name, entry, member);
            seen[i] = true;
          }
          ++i;
        });
        if (!ok) return false;
      }
    } else {
      // The subtraction is unsigned, so the caller must make sure the list has at least `first`
      // values. A login list of a tag and two values has 3 - 1 = 2, which fits the two fields of
      // `LoginToken`.
      if (v.size() - first > count) return fail("valores demais na lista do registro");
      std::size_t i = 0;
      bool ok = true;
      fields(out, [&](std::string_view name, auto& member) {
        // A list shorter than the record is no failure yet; the fields it does not reach stay
        // unseen for the pass below.
        if (ok && first + i < v.size()) {
          ok = read(name, v.item(static_cast<std::uint32_t>(first + i)), member);
          seen[i] = true;
        }
        ++i;
      });
      if (!ok) return false;
    }
    std::size_t i = 0;
    bool ok = true;
    // Final pass for both forms: unseen optional fields are emptied, and the first unseen required
    // one fails the record.
    fields(out, [&](std::string_view name, auto& member) {
      if (ok && !seen[i]) {
        // Decided at compile time, because the required members need not have a `reset`.
        if constexpr (is_optional<std::decay_t<decltype(member)>>::value)
          member.reset();
        else
          ok = fail(fmt::format("campo ausente: `{}`", name));
      }
      ++i;
    });
    return ok;
  }
};

json::Limits record_limits() {
  json::Limits limits;
  limits.max_depth = kRecordMaxDepth;
  // Repeated fields are refused by the record reader; repeated unknown keys are skipped with
  // their values, like any unknown key.
  limits.keep_duplicate_keys = true;
  return limits;
}

std::string read_failure(const json::ReadError& e, std::string_view body) {
  return fmt::format("JSON inválido: {}", e.text(body));
}

template <class T>
Result<T, RecordError> read_top(Value root) {
  // Only a fully read record leaves this function; on failure `out` is dropped and the decoder's
  // text is handed over.
  T out{};
  Decoder d;
  if (!root.is_object() && !root.is_array()) return err(RecordError("esperado um objeto"));
  if (!d.record(root, out, {}, 0)) return err(std::move(d.error));
  return out;
}

template <class T>
Result<T, RecordError> read_plain(std::string_view body) {
  auto tree = json::read(body, record_limits());
  if (!tree) return err(read_failure(tree.error(), body));
  return read_top<T>(tree->root());
}

template <class T>
Result<T, RecordError> read_secret(std::string_view body) {
  // This path serves the login token, the TOTP secret and the recovery codes; a new record with
  // such members belongs here too.
  json::SecretTree tree;
  if (auto e = tree.read(body, record_limits())) return err(read_failure(*e, body));
  return read_top<T>(tree.root());
}

}  // namespace

// Accepts 32 plain hex digits, the 36-character hyphenated form, and that form in braces or after
// `urn:uuid:`. Digits may be of either case, the prefix must be lower case; anything else gives
// `nullopt`.
std::optional<Uuid> parse_uuid(std::string_view t) {
  // The URN and braced forms wrap the hyphenated form only.
  bool wrapped = false;
  if (t.starts_with("urn:uuid:")) {
    t.remove_prefix(9);
    wrapped = true;
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
    wrapped = true;
  }
  std::string_view hex;
  // Declared outside the branches because `hex` may point into it until the loop below is done.
  std::string plain;
  // `wrapped` keeps out 32 bare digits behind the prefix.
  if (t.size() == 32 && !wrapped) {
    hex = t;
  } else if (t.size() == 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-') {
    plain.reserve(32);
    // Drops the four hyphens and leaves 32 characters. A hyphen anywhere else is copied and then
    // refused by `nibble`.
    for (std::size_t i = 0; i < t.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) plain += t[i];
    hex = plain;
  } else {
    return std::nullopt;
  }
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Uuid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Both branches above leave exactly 32 characters, so the highest index, 31, is in range.
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string uuid_text(const Uuid& id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits, a form
    // `parse_uuid` reads back.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

std::string_view os_kind_text(OsKind os) {
  switch (os) {
    case OsKind::Windows:
      return "windows";
    case OsKind::Macos:
      return "macos";
    case OsKind::Linux:
      return "linux";
  }
  return "linux";
}

// The `status` tag decides which record the same body is read as. It is looked up first, since an
// object's keys may come in any order.
Result<LoginResponse, RecordError> read_login_response(std::string_view body) {
  json::SecretTree tree;
  if (auto e = tree.read(body, record_limits())) return err(read_failure(*e, body));
  const Value root = tree.root();
  std::optional<Value> status;
  std::uint32_t first = 0;
  if (root.is_object()) {
    for (Value entry : root) {
      // The scan goes on after a hit, because `record` skips this key and would not notice a
      // repeat.
      if (entry.key() != "status") continue;
      if (status) return err(RecordError("campo repetido: `status`"));
      status = entry;
    }
    if (!status) return err(RecordError("campo ausente: `status`"));
  } else if (root.is_array()) {
    if (root.size() == 0) return err(RecordError("campo ausente: `status`"));
    // In the list form the tag is the first value and the fields start at index 1. An empty list
    // was refused above, which `record` relies on when it subtracts `first`.
    status = root.item(0);
    first = 1;
  } else {
    return err(RecordError("esperado um objeto"));
  }
  // Plain string only: the object form that `enum_text` allows is not taken for the tag.
  if (!status->is_string()) return err(RecordError("tipo inválido em `status`: esperado texto"));
  Decoder d;
  if (status->str() == "ok") {
    LoginToken token;
    if (!d.record(root, token, "status", first)) return err(std::move(d.error));
    return LoginResponse(std::move(token));
  }
  if (status->str() == "two_factor_required") {
    TwoFactorChallenge challenge;
    if (!d.record(root, challenge, "status", first)) return err(std::move(d.error));
    return LoginResponse(std::move(challenge));
  }
  // An unknown tag has no fallback, as there is no telling which fields to read.
  return err(RecordError("variante desconhecida em `status`"));
}

// Same fields as the `ok` login answer but without a tag, so a list starts at index 0.
Result<LoginToken, RecordError> read_login_token(std::string_view b) {
  return read_secret<LoginToken>(b);
}
Result<SessionHistory, RecordError> read_session_history(std::string_view b) {
  return read_plain<SessionHistory>(b);
}
Result<Contact, RecordError> read_contact(std::string_view b) { return read_plain<Contact>(b); }
Result<ContactList, RecordError> read_contact_list(std::string_view b) {
  return read_plain<ContactList>(b);
}
// An unlisted code still succeeds as `Unknown`; a missing one fails the read.
Result<AccountError, RecordError> read_account_error(std::string_view b) {
  return read_plain<AccountError>(b);
}
Result<TotpSetupResponse, RecordError> read_totp_setup_response(std::string_view b) {
  return read_secret<TotpSetupResponse>(b);
}
Result<TotpConfirmResponse, RecordError> read_totp_confirm_response(std::string_view b) {
  return read_secret<TotpConfirmResponse>(b);
}
Result<Me, RecordError> read_me(std::string_view b) { return read_plain<Me>(b); }
Result<DeviceList, RecordError> read_device_list(std::string_view b) {
  return read_plain<DeviceList>(b);
}
Result<LinkChallenge, RecordError> read_link_challenge(std::string_view b) {
  return read_plain<LinkChallenge>(b);
}
// Decodes the Base64 without judging the picture. Size limit, format and agreement with the named
// type are left to `probe_photo` and `photo_type_matches`.
Result<Photo, RecordError> read_photo(std::string_view b) { return read_plain<Photo>(b); }

}  // namespace ondix::conta
