/*
 * Translates between the signaling messages and their JSON text. Going out, a message becomes an
 * ordered JSON object whose tag is picked by the variant's index. Coming in, the envelope is
 * checked first, its type selects a payload reader, and that reader describes the record as a list
 * of fields which one shared routine fills in. Readers report failure as text that travels up
 * unchanged or with a key name in front, so one bad nested value rejects the frame. The name
 * tables tie it all together: their order must match the enums and variants in the header.
 */
#include "core/signaling/messages.h"

#include "core/signaling/errors.h"

#include "core/base/base64.h"
#include "core/base/json.h"

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <span>

namespace ondix::signaling {
namespace {

using Node = json::Value;
using ojson = nlohmann::ordered_json;
template <class T>
using R = Result<T, std::string>;

// In the enum tables a name's position is its enumerator's value, used for both reading and
// writing. Index 1 of kEndReasons is "cancelled" and EndReason::Cancelled is 1; reordering one
// side alone would silently change meanings.
constexpr std::string_view kSdpTypes[] = {"offer", "answer"};
constexpr std::string_view kRoles[] = {"controller", "controlled"};
constexpr std::string_view kEndReasons[] = {
    "user_ended",        "cancelled", "auth_failed", "peer_disconnected",
    "connection_failed", "timeout",   "unknown"};
constexpr std::string_view kSessionErrors[] = {
    "target_offline", "target_busy", "rejected", "rate_limited", "timeout",
    "not_found",      "self_target", "busy",     "internal",     "unknown"};
constexpr std::string_view kAuthErrors[] = {"unknown_device", "invalid_signature",
                                            "upgrade_required", "replaced", "unknown"};
constexpr std::string_view kRejectReasons[] = {"user_rejected", "timeout", "busy", "locked",
                                               "unknown"};
// PhotoType::Unknown has the value 3 and no name here, so it is reached only through the fallback
// in read_enum.
constexpr std::string_view kPhotoTypes[] = {"image/jpeg", "image/png", "image/webp"};
// Same order as the alternatives of ClientMessage, because tag_of indexes this table with the
// variant's index.
constexpr std::string_view kClientTags[] = {
    "auth.response", "session.request", "session.accept", "session.reject",
    "signal.sdp",    "signal.ice",      "session.end",    "session.authenticated"};
// Three things share this order: the alternatives of ServerMessage, the case numbers in
// read_payload and this table. Inserting a message type means changing all three at the same
// position.
constexpr std::string_view kServerTags[] = {
    "auth.challenge", "auth.ok",    "auth.error", "session.pending", "session.incoming",
    "session.ready",  "signal.sdp", "signal.ice", "session.end",     "session.error"};

std::string mistyped(std::string_view want, Node n) {
  return fmt::format("tipo inválido: esperado {}, encontrado {}", want, json::type_name(n.type()));
}

// -- field readers -----------------------------------------------------------------------------

R<DeviceId> read_device_id(Node n) {
  if (!n.is_u64()) return err(mistyped("número inteiro não negativo", n));
  auto id = identity::is_valid_device_id(n.u64());
  if (!id) return err(std::string(identity::kInvalidDeviceIdText));
  return *id;
}

R<Uuid> read_uuid(Node n) {
  if (!n.is_string()) return err(mistyped("string", n));
  auto id = Uuid::parse(n.str());
  // At most 64 bytes of the received text are quoted, which keeps the error short however long the
  // input is.
  if (!id) return err("UUID inválido: " + debug_quote(std::string_view(n.str()).substr(0, 64)));
  return *id;
}

R<std::string> read_string(Node n) {
  if (!n.is_string()) return err(mistyped("string", n));
  return std::string(n.str());
}

R<bool> read_bool(Node n) {
  if (!n.is_bool()) return err(mistyped("boolean", n));
  return n.boolean();
}

R<std::uint16_t> read_u16(Node n) {
  // The range is checked before the narrowing cast, which would otherwise turn 65536 into 0.
  if (!n.is_u64() || n.u64() > 65535) return err(std::string("inteiro fora de 0..65535"));
  return static_cast<std::uint16_t>(n.u64());
}

R<std::vector<std::uint8_t>> read_bytes(Node n) {
  if (!n.is_string()) return err(mistyped("string", n));
  auto b = base64_decode(n.str());
  if (!b) return err(std::string("Base64 inválido"));
  return std::move(*b);
}

// An enumeration given as its string or its position. `unknown` is the value that an
// unrecognised string or position maps to; without one, both make the frame unreadable.
template <class E, std::size_t N>
R<E> read_enum(Node n, const std::string_view (&names)[N], std::optional<E> unknown) {
  // With kRoles, "controlled" and the number 1 both give SessionRole::Controlled. The number 2 is
  // past the end and, as roles have no fallback, is an error; in kEndReasons the number 9 becomes
  // EndReason::Unknown instead.
  if (n.is_string()) {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == n.str()) return static_cast<E>(i);
    if (unknown) return *unknown;
    return err("valor desconhecido: " + debug_quote(std::string_view(n.str()).substr(0, 64)));
  }
  if (n.is_u64()) {
    if (n.u64() < N) return static_cast<E>(n.u64());
    if (unknown) return *unknown;
    return err(fmt::format("posição fora da tabela: {}", n.u64()));
  }
  // The fallback covers unrecognised names and positions only. A null, a boolean or a negative
  // number is still an error, even where an Unknown value exists.
  return err(mistyped("string", n));
}

// -- records -----------------------------------------------------------------------------------

struct Field {
  // Also the name put in front of error texts. In the array form of a record it is the field's
  // place in the list that counts, not this key.
  std::string_view key;
  enum Presence {
    Required,
    // Missing and null mean the same here: the reader is not called and the target keeps its
    // initial value.
    Optional,
    MissingOnly
  } presence;  // MissingOnly: may be left out, not null
  // Returns nothing on success and the error text on failure, the reverse of the usual sense of an
  // optional result.
  std::function<std::optional<std::string>(Node)> read;
};

// Joins a reader to the variable it fills. The slot is held by reference, so it must outlive the
// Field list, and it is assigned only when the reader succeeds. The slot may be an optional of the
// reader's type; the assignment then gives it a value.
template <class T, class F>
std::function<std::optional<std::string>(Node)> into(T& slot, F reader) {
  return [&slot, reader](Node n) -> std::optional<std::string> {
    auto r = reader(n);
    if (!r) return std::move(r.error());
    slot = std::move(*r);
    return std::nullopt;
  };
}

// Fills the fields from an object, matched by key, or from an array, matched by position. A
// session.end payload can thus be {"session_id": "…", "reason": "cancelled"} or ["…",
// "cancelled"]. Reading stops at the first error, and fields read before it stay filled, so
// callers must discard the target on failure.
std::optional<std::string> read_record(Node n, std::span<Field> fields) {
  std::vector<bool> seen(fields.size());
  auto apply = [&](std::size_t i, Node v) -> std::optional<std::string> {
    // Checked before the null test, so a repeated key is refused even when one of its values is
    // null.
    if (seen[i]) return fmt::format("chave repetida: {}", fields[i].key);
    seen[i] = true;
    // A MissingOnly field is not let through here: its null goes on to the reader, and read_bool
    // rejects it.
    if (fields[i].presence == Field::Optional && v.is_null()) return std::nullopt;
    if (auto e = fields[i].read(v)) return fmt::format("{}: {}", fields[i].key, *e);
    return std::nullopt;
  };
  if (n.is_object()) {
    // A key that matches no field is passed over without an error, so additional keys in an object
    // do no harm. Additional array values do fail, since they have no name to be told apart by.
    for (Node v : n)
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == v.key()) {
          if (auto e = apply(i, v)) return e;
          break;
        }
  } else if (n.is_array()) {
    if (n.size() > fields.size()) return std::string("valores demais no registro");
    std::size_t i = 0;
    for (Node item : n)
      if (auto e = apply(i++, item)) return e;
  } else {
    return mistyped("object", n);
  }
  // Catches absent keys and short arrays alike. A candidate sent as a one-element array is
  // complete, because its other three fields are optional; an empty array lacks "candidate" and
  // fails.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == Field::Required)
      return fmt::format("falta a chave {}", fields[i].key);
  return std::nullopt;
}

template <class T>
R<std::optional<T>> opt_ok(std::optional<T> v) {
  return v;
}

R<IceCandidate> read_candidate(Node n) {
  // The targets are declared before the field list because its readers keep references to them.
  // The optional parts are moved into the result only once the whole record has been read.
  IceCandidate c;
  std::optional<std::string> mid, ufrag;
  std::optional<std::uint16_t> idx;
  Field f[] = {{"candidate", Field::Required, into(c.candidate, read_string)},
               {"sdp_mid", Field::Optional, into(mid, read_string)},
               {"sdp_mline_index", Field::Optional, into(idx, read_u16)},
               {"username_fragment", Field::Optional, into(ufrag, read_string)}};
  if (auto e = read_record(n, f)) return err(std::move(*e));
  c.sdp_mid = std::move(mid);
  c.sdp_mline_index = idx;
  c.username_fragment = std::move(ufrag);
  return c;
}

R<Photo> read_photo(Node n) {
  Photo p;
  Field f[] = {
      {"content_type", Field::Required,
       into(p.content_type,
            [](Node v) { return read_enum<PhotoType>(v, kPhotoTypes, PhotoType::Unknown); })},
      {"data", Field::Required, into(p.data, read_bytes)}};
  if (auto e = read_record(n, f)) return err(std::move(*e));
  return p;
}

R<RequesterAccount> read_account(Node n) {
  RequesterAccount a;
  std::optional<Photo> photo;
  Field f[] = {{"display_name", Field::Required, into(a.display_name, read_string)},
               {"photo", Field::Optional, into(photo, read_photo)}};
  if (auto e = read_record(n, f)) return err(std::move(*e));
  a.photo = std::move(photo);
  return a;
}

R<std::vector<std::string>> read_string_array(Node n) {
  // An empty array is accepted and gives an empty list; a single item that is not a string fails
  // the whole array.
  if (!n.is_array()) return err(mistyped("array", n));
  std::vector<std::string> out;
  for (Node item : n) {
    auto s = read_string(item);
    if (!s) return err(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

R<IceServer> read_ice_server(Node n) {
  IceServer s;
  std::optional<std::string> user, cred;
  Field f[] = {{"urls", Field::Required, into(s.urls, read_string_array)},
               {"username", Field::Optional, into(user, read_string)},
               {"credential", Field::Optional, into(cred, read_string)}};
  if (auto e = read_record(n, f)) return err(std::move(*e));
  s.username = std::move(user);
  s.credential = std::move(cred);
  return s;
}

R<std::vector<IceServer>> read_ice_servers(Node n) {
  if (!n.is_array()) return err(mistyped("array", n));
  std::vector<IceServer> out;
  for (Node item : n) {
    auto s = read_ice_server(item);
    if (!s) return err(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// An SDP type has no Unknown value to fall back on, so an unrecognised one makes the frame
// unreadable, while an unrecognised end reason is still accepted.
auto sdp_type_reader = [](Node v) { return read_enum<SdpType>(v, kSdpTypes, std::nullopt); };
auto end_reason_reader = [](Node v) {
  return read_enum<EndReason>(v, kEndReasons, EndReason::Unknown);
};

// Reads the payload for the type at position kind in kServerTags. Each case builds its message
// with defaults, lets read_record fill it, and hands both to done, which drops the message if
// there was an error.
R<ServerMessage> read_payload(std::size_t kind, Node p) {
  auto done = [](std::optional<std::string> e, auto value) -> R<ServerMessage> {
    if (e) return err(std::move(*e));
    return ServerMessage(std::move(value));
  };
  switch (kind) {
    case 0: {
      AuthChallenge m;
      Field f[] = {{"nonce", Field::Required, into(m.nonce, read_bytes)}};
      // The record is read in a statement of its own. Inside the call to done, the order in which
      // arguments are evaluated is not fixed, and the message could be moved out before it was
      // filled.
      auto e = read_record(p, f);
      return done(std::move(e), std::move(m));
    }
    case 1: {
      AuthOk m;
      Field f[] = {{"device_id", Field::Required, into(m.device_id, read_device_id)}};
      auto e = read_record(p, f);
      return done(std::move(e), m);
    }
    case 2: {
      AuthError m;
      Field f[] = {{"code", Field::Required, into(m.code, [](Node v) {
                      return read_enum<AuthErrorCode>(v, kAuthErrors, AuthErrorCode::Unknown);
                    })}};
      auto e = read_record(p, f);
      return done(std::move(e), m);
    }
    case 3: {
      SessionPending m;
      Field f[] = {{"session_id", Field::Required, into(m.session_id, read_uuid)},
                   {"target_id", Field::Required, into(m.target_id, read_device_id)}};
      auto e = read_record(p, f);
      return done(std::move(e), m);
    }
    case 4: {
      SessionIncoming m;
      // Receives the account separately; when "from_account" is missing or null it stays empty,
      // and so does the message's field.
      std::optional<RequesterAccount> acc;
      Field f[] = {{"session_id", Field::Required, into(m.session_id, read_uuid)},
                   {"from_id", Field::Required, into(m.from_id, read_device_id)},
                   {"from_name", Field::Required, into(m.from_name, read_string)},
                   {"from_account", Field::Optional, into(acc, read_account)}};
      auto e = read_record(p, f);
      m.from_account = std::move(acc);
      return done(std::move(e), std::move(m));
    }
    case 5: {
      SessionReady m;
      // A role outside the table fails the frame, as there is no neutral role to fall back on. A
      // missing "relay_only" leaves the default false, but a null there is an error.
      Field f[] = {
          {"session_id", Field::Required, into(m.session_id, read_uuid)},
          {"role", Field::Required,
           into(m.role, [](Node v) { return read_enum<SessionRole>(v, kRoles, std::nullopt); })},
          {"peer_id", Field::Required, into(m.peer_id, read_device_id)},
          {"ice_servers", Field::Required, into(m.ice_servers, read_ice_servers)},
          {"relay_only", Field::MissingOnly, into(m.relay_only, read_bool)}};
      auto e = read_record(p, f);
      return done(std::move(e), std::move(m));
    }
    case 6: {
      SignalSdp m;
      Field f[] = {{"session_id", Field::Required, into(m.session_id, read_uuid)},
                   {"sdp_type", Field::Required, into(m.sdp_type, sdp_type_reader)},
                   {"sdp", Field::Required, into(m.sdp, read_string)}};
      auto e = read_record(p, f);
      return done(std::move(e), std::move(m));
    }
    case 7: {
      SignalIce m;
      Field f[] = {{"session_id", Field::Required, into(m.session_id, read_uuid)},
                   {"candidate", Field::Required, into(m.candidate, read_candidate)}};
      auto e = read_record(p, f);
      return done(std::move(e), std::move(m));
    }
    case 8: {
      SessionEnd m;
      Field f[] = {{"session_id", Field::Required, into(m.session_id, read_uuid)},
                   {"reason", Field::Required, into(m.reason, end_reason_reader)}};
      auto e = read_record(p, f);
      return done(std::move(e), m);
    }
    // Takes position 9, session.error, the last one parse_envelope can pass. Its session ID may be
    // missing or null, for an error not tied to a session.
    default: {
      SessionError m;
      std::optional<Uuid> sid;
      Field f[] = {{"session_id", Field::Optional, into(sid, read_uuid)},
                   {"code", Field::Required, into(m.code, [](Node v) {
                      return read_enum<SessionErrorCode>(v, kSessionErrors,
                                                         SessionErrorCode::Unknown);
                    })}};
      auto e = read_record(p, f);
      m.session_id = sid;
      return done(std::move(e), m);
    }
  }
}

// -- writer ------------------------------------------------------------------------------------

ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Builds the payload record for whichever message the variant holds. The ordered JSON type keeps
// keys in the order they are assigned, so the order of these lines is the order on the wire.
ojson payload_of(const ClientMessage& m) {
  ojson p = ojson::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, AuthResponse>) {
          p["device_id"] = r.device_id.value;
          p["signature"] = base64_encode(r.signature);
          p["protocol_version"] = r.protocol_version;
        } else if constexpr (std::is_same_v<T, SessionRequest>) {
          p["target_id"] = r.target_id.value;
        } else if constexpr (std::is_same_v<T, SessionAccept>) {
          p["session_id"] = r.session_id.to_string();
          // Written only when true; a false value is expressed by leaving the key out.
          if (r.auto_accept) p["auto"] = true;
        } else if constexpr (std::is_same_v<T, SessionReject>) {
          p["session_id"] = r.session_id.to_string();
          p["reason"] = to_string(r.reason);
        } else if constexpr (std::is_same_v<T, SignalSdp>) {
          p["session_id"] = r.session_id.to_string();
          p["sdp_type"] = to_string(r.sdp_type);
          p["sdp"] = r.sdp;
        } else if constexpr (std::is_same_v<T, SignalIce>) {
          p["session_id"] = r.session_id.to_string();
          ojson c = ojson::object();
          c["candidate"] = r.candidate.candidate;
          // Absent candidate parts are written as explicit nulls, so the four keys are always
          // present.
          c["sdp_mid"] = opt(r.candidate.sdp_mid);
          c["sdp_mline_index"] =
              r.candidate.sdp_mline_index ? ojson(*r.candidate.sdp_mline_index) : ojson(nullptr);
          c["username_fragment"] = opt(r.candidate.username_fragment);
          p["candidate"] = std::move(c);
        } else if constexpr (std::is_same_v<T, SessionEnd>) {
          p["session_id"] = r.session_id.to_string();
          p["reason"] = to_string(r.reason);
        } else {
          // Takes whatever type is left, at present SessionAuthenticated. A new client message
          // that has a session_id would compile and land here with its other fields left out, so
          // give it its own branch.
          p["session_id"] = r.session_id.to_string();
        }
      },
      m);
  return p;
}

}  // namespace

// -- UUID ----------------------------------------------------------------------------------------

Uuid Uuid::random_v4() {
  Uuid u;
  // libsodium must be initialised before use. A function-local static does this on the first call
  // only, and C++ makes that initialisation safe between threads.
  [[maybe_unused]] static const int ready = sodium_init();
  randombytes_buf(u.bytes.data(), u.bytes.size());  // the system generator; never fails
  // Sets the two fixed parts of a version-4 UUID: the high half of byte 6 becomes 4 and the top
  // two bits of byte 8 become 10. A random 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into
  // 0xBF. The other 122 bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
  // The lengths are the 36 hyphenated characters plus the wrapping: 9 + 36 = 45 for the prefix and
  // 1 + 36 + 1 = 38 for braces. The 32-digit form is therefore accepted only without wrapping, and
  // the prefix only in lower case.
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:")
    t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}')
    t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: a hyphen where a digit belongs, and anything else at the four hyphen
      // positions.
      if (dash != (t[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(t[i]);
    }
  } else if (t.size() == 32) {
    hex = t;
  } else {
    return std::nullopt;
  }
  Uuid u;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Both accepted forms leave exactly 32 characters in hex, so index 2 * i + 1 ends at 31. Each
  // pair makes one byte: "4B" gives 4 and 11, and 4 << 4 | 11 is 75. This is also where characters
  // that are not hex digits are refused.
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the digits into groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// -- names ---------------------------------------------------------------------------------------

std::string_view to_string(SdpType v) { return kSdpTypes[static_cast<int>(v)]; }
// These lookups do no bounds check, so the value must be a declared enumerator. Values from
// read_enum meet this, since it casts only positions inside the table.
std::string_view to_string(SessionRole v) { return kRoles[static_cast<int>(v)]; }
std::string_view to_string(EndReason v) { return kEndReasons[static_cast<int>(v)]; }
std::string_view to_string(SessionErrorCode v) { return kSessionErrors[static_cast<int>(v)]; }
std::string_view to_string(AuthErrorCode v) { return kAuthErrors[static_cast<int>(v)]; }
std::string_view to_string(RejectReason v) { return kRejectReasons[static_cast<int>(v)]; }
std::string_view debug_name(AuthErrorCode v) {
  // Follows the order of AuthErrorCode too; a new code needs an entry both here and in
  // kAuthErrors.
  static constexpr std::string_view k[] = {"UnknownDevice", "InvalidSignature", "UpgradeRequired",
                                           "Replaced", "Unknown"};
  return k[static_cast<int>(v)];
}
std::string_view debug_name(SdpType v) { return v == SdpType::Offer ? "Offer" : "Answer"; }

std::string_view tag_of(const ClientMessage& m) { return kClientTags[m.index()]; }
std::string_view tag_of(const ServerMessage& m) { return kServerTags[m.index()]; }

// -- frames --------------------------------------------------------------------------------------

std::string serialize_client_envelope(const Uuid& id, const ClientMessage& message) {
  ojson env = ojson::object();
  env["id"] = id.to_string();
  env["type"] = tag_of(message);
  env["payload"] = payload_of(message);
  std::string out;
  out.reserve(128);
  // Without an indent argument dump writes compact text. It throws on a string that is not valid
  // UTF-8, so callers need to be ready for an exception; the login catches it and reports a failed
  // serialisation.
  out = env.dump();
  return out;
}

Result<ServerEnvelope, std::string> parse_envelope(std::string_view frame) {
  auto tree = json::read(frame);
  if (!tree) return err("JSON inválido: " + tree.error().text(frame));
  // The array form is accepted for payload records but not for the envelope, which has to be an
  // object.
  if (!tree->root().is_object()) return err(mistyped("object", tree->root()));
  std::optional<Uuid> id;
  std::optional<Node> type;
  std::optional<Node> payload;
  // Only collects the three parts, because keys may come in any order and the payload cannot be
  // read before the type is known. Other keys are ignored.
  for (json::Value v : tree->root()) {
    const std::string_view k = v.key();
    if (k == "id") {
      if (id) return err(std::string("chave repetida: id"));
      auto u = read_uuid(v);
      if (!u) return err("id: " + u.error());
      id = *u;
    } else if (k == "type") {
      if (type) return err(std::string("chave repetida: type"));
      // Kept unchecked for now. A null type counts as present here and is refused further down as
      // a wrong type, not as a missing key.
      type = v;
    } else if (k == "payload") {
      if (payload) return err(std::string("chave repetida: payload"));
      payload = v;
    }
  }
  if (!id) return err(std::string("falta a chave id"));
  if (!type) return err(std::string("falta a chave type"));
  std::size_t kind = 0;
  if (type->is_string()) {
    // Starting at the table's size, 10, marks the type as not found. "signal.ice" sets it to 7,
    // the same result as a type sent as the number 7; the number 10 is out of range and refused.
    kind = std::size(kServerTags);
    for (std::size_t i = 0; i < std::size(kServerTags); ++i)
      if (kServerTags[i] == type->str()) kind = i;
    if (kind == std::size(kServerTags))
      return err("tipo de mensagem desconhecido: " +
                 debug_quote(std::string_view(type->str()).substr(0, 64)));
  } else if (type->is_u64() && type->u64() < std::size(kServerTags)) {
    kind = type->u64();
  } else {
    return err(std::string("type: esperado um dos dez tipos"));
  }
  // Checked after the type, so a frame with an unknown type and no payload is reported for its
  // type.
  if (!payload) return err(std::string("falta a chave payload"));
  auto msg = read_payload(kind, *payload);
  if (!msg) return err(std::move(msg.error()));
  return ServerEnvelope{*id, std::move(*msg)};
}

std::string serialize_ice_server(const IceServer& s) {
  ojson j = ojson::object();
  j["urls"] = s.urls;
  // Here absent values are left out altogether, unlike the nulls that payload_of writes for a
  // candidate.
  if (s.username) j["username"] = *s.username;
  if (s.credential) j["credential"] = *s.credential;
  return j.dump();
}

}  // namespace ondix::signaling
