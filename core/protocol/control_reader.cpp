// The strict reader: the JSON text is read into a buffered tree with the tag judged where it
// stands, then the variant named by the tag decodes its record from the tree, then whatever
// follows the outer value is checked. Record errors carry no position.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/base/base64.h"
#include "core/protocol/control_message.h"
#include "core/protocol/tagged_value.h"

namespace ondix::protocol {
namespace {

using json::Node;
using json::Tree;
using json::Type;
using Err = std::optional<std::string>;

// Turns the JSON text of one control message into a ControlMessage or a DecodeError. The parse
// function fills a per-thread tree, takes the index of the tag and calls the decoder at that index
// in kBodies, which creates the matching variant alternative and fills it through a body overload.
// Each body with fields pairs a field table with a callback that switches on the field index, and
// read_record drives the two. Readers write to an out parameter and return an empty Err on
// success; the first error text ends the whole read. Much rests on matching order: tags with
// variant alternatives, name tables with enumerators, field tables with switch cases.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };
// Only R is tested in read_record; a missing O or D field just keeps the member's default. They
// differ in the reader the bodies choose: O fields accept null, while D fields use a plain reader
// that refuses it.
constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;
constexpr Presence D = Presence::Defaulted;

// The position in a table is the index handed to the callback and also the field's place in the
// array form, so reordering a table changes both.
struct Field {
  std::string_view key;
  Presence presence;
};

// The unit text follows the noun, so (2, " in sequence") gives "2 elements in sequence" and (1,
// "") gives "1 element".
std::string elements(std::size_t n, std::string_view unit) {
  return std::to_string(n) + (n == 1 ? " element" : " elements") + std::string(unit);
}

// Decodes a record (message body or nested record) from an object or array node; `decode`
// takes (field index, value node) and decodes that field.
template <std::size_t N, class F>
Err read_record(const Tree& t, std::uint32_t node, const Field (&fields)[N],
                std::string_view description, F&& decode) {
  const Node& n = t.at(node);
  if (n.type == Type::Object) {
    // One bit per field index, so a table may hold at most 32 fields; the longest one here has 7.
    std::uint32_t seen = 0;
    // Children are stored right after their parent. A child can have a subtree of its own, so the
    // loop advances with next and not by adding one.
    std::uint32_t c = node + 1;
    for (std::uint32_t k = 0; k < n.count; ++k, c = t.next(c)) {
      const std::string_view key = t.key(t.at(c));
      // A key that matches no field falls out of this loop and its value is never decoded, which
      // is how "repeat" on a key message is ignored.
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        // Checked before decoding, so a second value can't overwrite the first. Only known keys
        // are tracked.
        if (seen & (1u << i)) return "duplicate field `" + std::string(key) + "`";
        seen |= 1u << i;
        if (Err e = decode(i, c)) return e;
        break;
      }
    }
    // Runs after all keys are read, so a bad value is reported ahead of a missing field. Among
    // several missing fields the first in table order is named.
    for (std::size_t i = 0; i < N; ++i) {
      if (!(seen & (1u << i)) && fields[i].presence == R) {
        return "missing field `" + std::string(fields[i].key) + "`";
      }
    }
    return std::nullopt;
  }
  if (n.type == Type::Array) {
    const std::size_t count = n.count;
    std::uint32_t c = node + 1;
    // Elements are matched to fields by position, up to the shorter of the two lengths.
    for (std::size_t i = 0; i < N && i < count; ++i, c = t.next(c)) {
      if (Err e = decode(i, c)) return e;
    }
    // Trailing fields may be left out unless one of them is required. For a wheel message with one
    // element, i is 1, dy is required, and the error says length 1 where 2 elements are expected.
    for (std::size_t i = count; i < N; ++i) {
      if (fields[i].presence == R) {
        return "invalid length " + std::to_string(count) + ", expected " +
               std::string(description) + " with " + elements(N, "");
      }
    }
    // Surplus elements are judged last, so a bad value among the first N is reported instead. A
    // key message with three values gives "invalid length 3, expected 2 elements in sequence".
    if (count > N) {
      return "invalid length " + std::to_string(count) + ", expected " +
             elements(N, " in sequence");
    }
    return std::nullopt;
  }
  return "invalid type: " + describe(t, node) + ", expected " + std::string(description);
}

// The zero-field record ("fs.roots"): any object, or an empty array.
Err read_empty_record(const Tree& t, std::uint32_t node) {
  const Node& n = t.at(node);
  // The keys of an object are not looked at, in line with unknown keys being skipped in other
  // records.
  if (n.type == Type::Array && n.count > 0) {
    return "invalid length " + std::to_string(n.count) + ", expected 0 elements in sequence";
  }
  return std::nullopt;
}

std::string invalid_type(const Tree& t, std::uint32_t node, std::string_view expected) {
  return "invalid type: " + describe(t, node) + ", expected " + std::string(expected);
}

template <class U>
Err read_unsigned(const Tree& t, std::uint32_t node, std::string_view name, U& out) {
  const Node& n = t.at(node);
  // The range is checked before the cast, which would otherwise wrap: 65536 for a u16 would become
  // 0. For u64 the comparison can never be true.
  if (n.type == Type::U64) {
    if (n.num.u > std::numeric_limits<U>::max()) {
      return "invalid value: integer `" + std::to_string(n.num.u) + "`, expected " +
             std::string(name);
    }
    out = static_cast<U>(n.num.u);
    return std::nullopt;
  }
  // Reported as a bad value and not a bad type, since it is still an integer. No range test is
  // made, so this relies on non-negative integers arriving as U64.
  if (n.type == Type::I64) {
    return "invalid value: integer `" + std::to_string(n.num.i) + "`, expected " +
           std::string(name);
  }
  return invalid_type(t, node, name);
}

template <class S>
Err read_signed(const Tree& t, std::uint32_t node, std::string_view name, S& out) {
  const Node& n = t.at(node);
  if (n.type == Type::U64) {
    // The limit is cast to unsigned so that both sides compare as 64-bit unsigned. For i32 it is
    // 2147483647, so 2147483648 is refused.
    if (n.num.u > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) {
      return "invalid value: integer `" + std::to_string(n.num.u) + "`, expected " +
             std::string(name);
    }
    out = static_cast<S>(n.num.u);
    return std::nullopt;
  }
  if (n.type == Type::I64) {
    // Only the lower bound is tested, because I64 nodes are expected to hold negative numbers. For
    // i64 the test is never true.
    if (n.num.i < std::numeric_limits<S>::min()) {
      return "invalid value: integer `" + std::to_string(n.num.i) + "`, expected " +
             std::string(name);
    }
    out = static_cast<S>(n.num.i);
    return std::nullopt;
  }
  return invalid_type(t, node, name);
}

// These wrappers fix the type name shown in error texts and share one signature, so they can be
// passed as the reader to optional and sequence.
Err u16(const Tree& t, std::uint32_t v, std::uint16_t& out) {
  return read_unsigned(t, v, "u16", out);
}
Err u32(const Tree& t, std::uint32_t v, std::uint32_t& out) {
  return read_unsigned(t, v, "u32", out);
}
Err u64(const Tree& t, std::uint32_t v, std::uint64_t& out) {
  return read_unsigned(t, v, "u64", out);
}
Err i32(const Tree& t, std::uint32_t v, std::int32_t& out) { return read_signed(t, v, "i32", out); }
Err i64(const Tree& t, std::uint32_t v, std::int64_t& out) { return read_signed(t, v, "i64", out); }

// Any JSON number, to the nearest 32-bit float (beyond its range: infinity of the same sign).
Err f32(const Tree& t, std::uint32_t v, float& out) {
  const Node& n = t.at(v);
  switch (n.type) {
    case Type::U64:
      out = static_cast<float>(n.num.u);
      return std::nullopt;
    case Type::I64:
      out = static_cast<float>(n.num.i);
      return std::nullopt;
    case Type::F64:
      // Narrowing rounds to the nearest float: 0.3333333333333333 becomes about 0.33333334, and
      // 1e300 becomes infinity.
      out = static_cast<float>(n.num.f);
      return std::nullopt;
    default:
      return invalid_type(t, v, "f32");
  }
}

Err boolean(const Tree& t, std::uint32_t v, bool& out) {
  const Node& n = t.at(v);
  // No conversion is made from 0, 1, null or strings.
  if (n.type != Type::Bool) return invalid_type(t, v, "a boolean");
  out = n.b;
  return std::nullopt;
}

Err text(const Tree& t, std::uint32_t v, std::string& out) {
  const Node& n = t.at(v);
  if (n.type != Type::String) return invalid_type(t, v, "a string");
  // The characters are copied out of the tree, which the next message on this thread reuses; the
  // decoded message must not point into it.
  out.assign(t.str(n));
  return std::nullopt;
}

Err bytes(const Tree& t, std::uint32_t v, Bytes& out) {
  const Node& n = t.at(v);
  if (n.type != Type::String) return invalid_type(t, v, "a string");
  // A set result means failure, and its message becomes the record error unchanged.
  if (auto e = base64_decode(t.str(n), out)) return e->message();
  return std::nullopt;
}

bool is_null(const Tree& t, std::uint32_t v) { return t.at(v).type == Type::Null; }

template <class T, class F>
Err optional(const Tree& t, std::uint32_t v, std::optional<T>& out, F&& read) {
  // An explicit null ends in the same state as an absent key.
  if (is_null(t, v)) {
    out.reset();
    return std::nullopt;
  }
  // The value is created first and filled in place. If the read fails it stays half filled, which
  // does no harm because parse then drops the whole message.
  out.emplace();
  return read(t, v, *out);
}

// An enumeration: a name, or an object whose single entry is a name with null or {} as value.
// With a catch-all, unknown names read as it.
template <class E, std::size_t N>
Err enumeration(const Tree& t, std::uint32_t v, const std::array<std::string_view, N>& names,
                std::optional<E> catch_all, E& out) {
  const Node& n = t.at(v);
  std::string_view name;
  std::optional<std::uint32_t> payload;
  if (n.type == Type::String) {
    name = t.str(n);
  } else if (n.type == Type::Object) {
    // Must come before the access to v + 1, since an empty object has no child there.
    if (n.count != 1) return "invalid value: map, expected map with a single key";
    name = t.key(t.at(v + 1));
    // The same child node supplies both the key and the value, so it is kept for the check on the
    // value below.
    payload = v + 1;
  } else {
    return invalid_type(t, v, "string or map");
  }
  bool found = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) {
      // The position in the names is cast straight to the enumerator, so the table must follow the
      // enumerator values: "middle" at index 2 must be MouseButtonKind::Middle.
      out = static_cast<E>(i);
      found = true;
      break;
    }
  }
  if (!found) {
    if (!catch_all) {
      return "unknown variant `" + std::string(name) + "`, expected " + expected_names(names);
    }
    // The unknown name itself is lost; only the catch-all value remains.
    out = *catch_all;
  }
  // Applies to catch-all names too, so {"other":5} and {"something":5} are both refused. An
  // unknown name without a catch-all is reported before its value is looked at.
  if (payload) {
    const Node& p = t.at(*payload);
    const bool unit = p.type == Type::Null || (p.type == Type::Object && p.count == 0);
    if (!unit) return invalid_type(t, *payload, "unit");
  }
  return std::nullopt;
}

// The order in these tables is part of the decoding: enumeration turns an index directly into an
// enumerator. A new name must take the same place here as in its enum.
constexpr std::array<std::string_view, 2> kSlotNames = {"assisted", "fixed"};
constexpr std::array<std::string_view, 3> kButtonNames = {"left", "right", "middle"};
constexpr std::array<std::string_view, 6> kRootKindNames = {"home",      "desktop", "documents",
                                                            "downloads", "drive",   "other"};
constexpr std::array<std::string_view, 4> kErrorCodeNames = {"not_found", "access_denied",
                                                             "not_allowed", "unknown"};
constexpr std::array<std::string_view, 3> kUnavailableNames = {"permission", "unsupported",
                                                               "ended"};

// With no catch-all, an unknown slot or button name fails the message, and the error lists the
// accepted names.
Err slot(const Tree& t, std::uint32_t v, PakeSlot& out) {
  return enumeration<PakeSlot>(t, v, kSlotNames, std::nullopt, out);
}
Err button(const Tree& t, std::uint32_t v, MouseButtonKind& out) {
  return enumeration<MouseButtonKind>(t, v, kButtonNames, std::nullopt, out);
}
// Unknown names read as Other here and as Unknown for error codes, so a name added by a newer peer
// doesn't make the message unreadable.
Err root_kind(const Tree& t, std::uint32_t v, FsRootKind& out) {
  return enumeration<FsRootKind>(t, v, kRootKindNames, FsRootKind::Other, out);
}
Err error_code(const Tree& t, std::uint32_t v, FsErrorCode& out) {
  return enumeration<FsErrorCode>(t, v, kErrorCodeNames, FsErrorCode::Unknown, out);
}
// A reason that a later host may name and this reader does not know reads as no reason, so
// that the list stays readable.
Err screen_unavailable(const Tree& t, std::uint32_t v, std::optional<ScreenUnavailable>& out) {
  out.reset();
  if (is_null(t, v)) return std::nullopt;
  std::size_t index = 0;
  // Reads into a plain index with a catch-all one past the last name. "ended" gives 2 and is
  // stored; an unlisted name gives 3 and leaves the result empty. A wrong type, such as a number,
  // is still an error.
  if (Err e = enumeration<std::size_t>(t, v, kUnavailableNames, kUnavailableNames.size(), index))
    return e;
  if (index < kUnavailableNames.size()) out = static_cast<ScreenUnavailable>(index);
  return std::nullopt;
}

template <class T, class F>
Err sequence(const Tree& t, std::uint32_t v, std::vector<T>& out, F&& read_item) {
  const Node& n = t.at(v);
  if (n.type != Type::Array) return invalid_type(t, v, "a sequence");
  out.clear();
  // The count comes from nodes already in the tree, so the reservation matches the items present
  // and the vector doesn't regrow while it is filled.
  out.reserve(n.count);
  std::uint32_t c = v + 1;
  for (std::uint32_t k = 0; k < n.count; ++k, c = t.next(c)) {
    // The item is added first and decoded in place. The first bad item fails the whole sequence,
    // and the error doesn't say which item it was.
    if (Err e = read_item(t, c, out.emplace_back())) return e;
  }
  return std::nullopt;
}

// --- Nested records ---

Err argon2(const Tree& t, std::uint32_t v, PakeArgon2& a) {
  static constexpr Field f[] = {{"m_cost_kib", R}, {"t_cost", R}, {"p_cost", R}};
  return read_record(t, v, f, "struct PakeArgon2", [&](std::size_t i, std::uint32_t x) -> Err {
    // The last field is handled by default, here and in the other switches. A field added to the
    // table without its own case would land there and overwrite p_cost.
    switch (i) {
      case 0:
        return u32(t, x, a.m_cost_kib);
      case 1:
        return u32(t, x, a.t_cost);
      default:
        return u32(t, x, a.p_cost);
    }
  });
}

Err display(const Tree& t, std::uint32_t v, Display& d) {
  static constexpr Field f[] = {
      {"id", R}, {"width", R}, {"height", R}, {"scale", R}, {"primary", R}};
  return read_record(t, v, f, "struct Display", [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return u32(t, x, d.id);
      case 1:
        return u32(t, x, d.width);
      case 2:
        return u32(t, x, d.height);
      case 3:
        // Written as 2 or 2.0, the scale reads the same, since f32 takes any JSON number.
        return f32(t, x, d.scale);
      default:
        return boolean(t, x, d.primary);
    }
  });
}

Err fs_root(const Tree& t, std::uint32_t v, FsRoot& r) {
  static constexpr Field f[] = {{"path", R}, {"label", R}, {"kind", R}};
  return read_record(t, v, f, "struct FsRoot", [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return text(t, x, r.path);
      case 1:
        return text(t, x, r.label);
      default:
        return root_kind(t, x, r.kind);
    }
  });
}

Err fs_entry(const Tree& t, std::uint32_t v, FsEntry& e) {
  // All four fields are required, so an entry for a directory must carry a size as well.
  static constexpr Field f[] = {{"name", R}, {"is_dir", R}, {"size", R}, {"modified", R}};
  return read_record(t, v, f, "struct FsEntry", [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return text(t, x, e.name);
      case 1:
        return boolean(t, x, e.is_dir);
      case 2:
        return u64(t, x, e.size);
      default:
        // Signed, unlike size: -1 is accepted for modified and refused for size.
        return i64(t, x, e.modified);
    }
  });
}

// --- Message bodies (node 0 of the tree) ---

#define ONDIX_BODY(Type_) Err body(const Tree& t, Type_& m)
// The type name is turned into text and joined to the literal, so Key gives "struct variant
// ControlMessage::Key", the wording used in type and length errors.
#define ONDIX_DESC(Type_) "struct variant ControlMessage::" #Type_

ONDIX_BODY(PakeMsg) {
  // Only data and slot must be present, so an array with just those two values after the tag is
  // complete. A null is accepted for commit through argon2 but not for round.
  static constexpr Field f[] = {{"data", R},  {"slot", R}, {"round", D}, {"commit", O},
                                {"nonce", O}, {"salt", O}, {"argon2", O}};
  return read_record(t, 0, f, ONDIX_DESC(PakeMsg), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return bytes(t, x, m.data);
      case 1:
        return slot(t, x, m.slot);
      case 2:
        return u32(t, x, m.round);
      case 3:
        return optional(t, x, m.commit, bytes);
      case 4:
        return optional(t, x, m.nonce, bytes);
      case 5:
        return optional(t, x, m.salt, bytes);
      default:
        // The nested record may be absent as a whole, but once given it needs all three of its
        // fields.
        return optional(t, x, m.argon2, argon2);
    }
  });
}
ONDIX_BODY(PakeConfirm) {
  // In the array form nonce can only follow a round value, even when that round is 0.
  static constexpr Field f[] = {{"mac", R}, {"slot", R}, {"round", D}, {"nonce", O}};
  return read_record(t, 0, f, ONDIX_DESC(PakeConfirm), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return bytes(t, x, m.mac);
      case 1:
        return slot(t, x, m.slot);
      case 2:
        return u32(t, x, m.round);
      default:
        return optional(t, x, m.nonce, bytes);
    }
  });
}
ONDIX_BODY(AuthResult) {
  static constexpr Field f[] = {
      {"ok", R}, {"attempts_left", R}, {"locked_for_secs", O}, {"retry", D}};
  return read_record(t, 0, f, ONDIX_DESC(AuthResult), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return boolean(t, x, m.ok);
      case 1:
        return u32(t, x, m.attempts_left);
      case 2:
        // A missing or null value gives an empty optional, which stays distinct from a lock of 0
        // seconds.
        return optional(t, x, m.locked_for_secs, u64);
      default:
        return boolean(t, x, m.retry);
    }
  });
}
ONDIX_BODY(DisplaysList) {
  // The two fields after displays may be missing, so a message with only the list still decodes.
  static constexpr Field f[] = {{"displays", R}, {"unavailable", O}, {"view_only", D}};
  return read_record(t, 0, f, ONDIX_DESC(DisplaysList), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return sequence(t, x, m.displays, display);
      case 1:
        // Uses its own reader instead of optional, because an unknown reason must become empty and
        // not an error.
        return screen_unavailable(t, x, m.unavailable);
      default:
        return boolean(t, x, m.view_only);
    }
  });
}
ONDIX_BODY(DisplaySelect) {
  static constexpr Field f[] = {{"id", R}};
  // With a single field the index can only be 0, so the callback ignores it.
  return read_record(t, 0, f, ONDIX_DESC(DisplaySelect),
                     [&](std::size_t, std::uint32_t x) -> Err { return u32(t, x, m.id); });
}
ONDIX_BODY(QualitySet) {
  static constexpr Field f[] = {{"max_fps", R}, {"max_bitrate_kbps", R}};
  return read_record(t, 0, f, ONDIX_DESC(QualitySet), [&](std::size_t i, std::uint32_t x) -> Err {
    // The two-field bodies test only for index 0. A third field needs a switch, or it would be
    // read into the second member.
    return i == 0 ? u32(t, x, m.max_fps) : u32(t, x, m.max_bitrate_kbps);
  });
}
ONDIX_BODY(CursorLocal) {
  static constexpr Field f[] = {{"enabled", R}};
  return read_record(t, 0, f, ONDIX_DESC(CursorLocal),
                     [&](std::size_t, std::uint32_t x) -> Err { return boolean(t, x, m.enabled); });
}
ONDIX_BODY(CursorShape) {
  // All six fields are required. The image travels as base64, which grows it by a third: 40 KiB
  // takes 54616 characters, well under the message limit.
  static constexpr Field f[] = {{"id", R},    {"width", R}, {"height", R},
                                {"hot_x", R}, {"hot_y", R}, {"png", R}};
  return read_record(t, 0, f, ONDIX_DESC(CursorShape), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return u32(t, x, m.id);
      case 1:
        return u32(t, x, m.width);
      case 2:
        return u32(t, x, m.height);
      case 3:
        return u32(t, x, m.hot_x);
      case 4:
        return u32(t, x, m.hot_y);
      default:
        return bytes(t, x, m.png);
    }
  });
}
ONDIX_BODY(CursorPos) {
  static constexpr Field f[] = {{"x", R}, {"y", R}, {"visible", R}, {"shape", R}};
  return read_record(t, 0, f, ONDIX_DESC(CursorPos), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        // Any JSON number is taken, whole numbers included, and one beyond the float range arrives
        // as infinity.
        return f32(t, x, m.x);
      case 1:
        return f32(t, x, m.y);
      case 2:
        return boolean(t, x, m.visible);
      default:
        return u32(t, x, m.shape);
    }
  });
}
ONDIX_BODY(SessionRecording) {
  static constexpr Field f[] = {{"active", R}};
  return read_record(t, 0, f, ONDIX_DESC(SessionRecording),
                     [&](std::size_t, std::uint32_t x) -> Err { return boolean(t, x, m.active); });
}
ONDIX_BODY(Key) {
  static constexpr Field f[] = {{"code", R}, {"down", R}};
  return read_record(t, 0, f, ONDIX_DESC(Key), [&](std::size_t i, std::uint32_t x) -> Err {
    // The code must be written as an integer: 4 is accepted, 4.0 is not, and 65535 is the largest
    // value.
    return i == 0 ? u16(t, x, m.code) : boolean(t, x, m.down);
  });
}
ONDIX_BODY(MouseButton) {
  static constexpr Field f[] = {{"button", R}, {"down", R}, {"x", R}, {"y", R}};
  return read_record(t, 0, f, ONDIX_DESC(MouseButton), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        // The call is to the free function button; the member of that name is only its target.
        return button(t, x, m.button);
      case 1:
        return boolean(t, x, m.down);
      case 2:
        return f32(t, x, m.x);
      default:
        return f32(t, x, m.y);
    }
  });
}
ONDIX_BODY(MouseWheel) {
  static constexpr Field f[] = {{"dx", R}, {"dy", R}};
  return read_record(t, 0, f, ONDIX_DESC(MouseWheel), [&](std::size_t i, std::uint32_t x) -> Err {
    // Both deltas are signed 32-bit integers, so -120 is accepted and -120.0 is refused.
    return i == 0 ? i32(t, x, m.dx) : i32(t, x, m.dy);
  });
}
ONDIX_BODY(ClipboardText) {
  static constexpr Field f[] = {{"text", R}};
  // An empty string is a valid text. The length is bounded only by the limit on the whole message.
  return read_record(t, 0, f, ONDIX_DESC(ClipboardText),
                     [&](std::size_t, std::uint32_t x) -> Err { return text(t, x, m.text); });
}
ONDIX_BODY(FileOffer) {
  static constexpr Field f[] = {
      {"transfer_id", R}, {"name", R}, {"size", R}, {"sha256", R}, {"dest_dir", O}};
  return read_record(t, 0, f, ONDIX_DESC(FileOffer), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return u32(t, x, m.transfer_id);
      case 1:
        return text(t, x, m.name);
      case 2:
        return u64(t, x, m.size);
      case 3:
        // The digest stays the text that was sent, unlike the Bytes fields, which are decoded from
        // base64.
        return text(t, x, m.sha256);
      default:
        return optional(t, x, m.dest_dir, text);
    }
  });
}
ONDIX_BODY(FileAccept) {
  static constexpr Field f[] = {{"transfer_id", R}, {"offset", R}};
  return read_record(t, 0, f, ONDIX_DESC(FileAccept), [&](std::size_t i, std::uint32_t x) -> Err {
    // The offset is 64 bits wide like the offered size, so it can point past 4 GiB.
    return i == 0 ? u32(t, x, m.transfer_id) : u64(t, x, m.offset);
  });
}
ONDIX_BODY(FileReject) {
  static constexpr Field f[] = {{"transfer_id", R}, {"reason", R}};
  return read_record(t, 0, f, ONDIX_DESC(FileReject), [&](std::size_t i, std::uint32_t x) -> Err {
    return i == 0 ? u32(t, x, m.transfer_id) : text(t, x, m.reason);
  });
}
ONDIX_BODY(FileDone) {
  static constexpr Field f[] = {{"transfer_id", R}};
  return read_record(t, 0, f, ONDIX_DESC(FileDone),
                     [&](std::size_t, std::uint32_t x) -> Err { return u32(t, x, m.transfer_id); });
}
ONDIX_BODY(FileResult) {
  static constexpr Field f[] = {{"transfer_id", R}, {"ok", R}};
  return read_record(t, 0, f, ONDIX_DESC(FileResult), [&](std::size_t i, std::uint32_t x) -> Err {
    return i == 0 ? u32(t, x, m.transfer_id) : boolean(t, x, m.ok);
  });
}
ONDIX_BODY(FileCancel) {
  static constexpr Field f[] = {{"transfer_id", R}};
  return read_record(t, 0, f, ONDIX_DESC(FileCancel),
                     [&](std::size_t, std::uint32_t x) -> Err { return u32(t, x, m.transfer_id); });
}
ONDIX_BODY(FileGet) {
  static constexpr Field f[] = {{"transfer_id", R}, {"path", R}};
  return read_record(t, 0, f, ONDIX_DESC(FileGet), [&](std::size_t i, std::uint32_t x) -> Err {
    return i == 0 ? u32(t, x, m.transfer_id) : text(t, x, m.path);
  });
}
ONDIX_BODY(FsRoots) {
  (void)m;
  // A field table can't be empty, as C++ has no zero-length arrays, so this kind has its own
  // reader instead of read_record.
  return read_empty_record(t, 0);
}
ONDIX_BODY(FsRootsResult) {
  static constexpr Field f[] = {{"roots", R}};
  return read_record(t, 0, f, ONDIX_DESC(FsRootsResult), [&](std::size_t, std::uint32_t x) -> Err {
    // An empty list is valid and gives no roots; a missing "roots" key is an error.
    return sequence(t, x, m.roots, fs_root);
  });
}
ONDIX_BODY(FsList) {
  static constexpr Field f[] = {{"request_id", R}, {"path", R}, {"cursor", O}};
  return read_record(t, 0, f, ONDIX_DESC(FsList), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return u32(t, x, m.request_id);
      case 1:
        return text(t, x, m.path);
      default:
        // A null cursor and a missing one are the same to callers.
        return optional(t, x, m.cursor, text);
    }
  });
}
ONDIX_BODY(FsListResult) {
  static constexpr Field f[] = {{"request_id", R}, {"path", R}, {"entries", R}, {"next_cursor", O}};
  return read_record(t, 0, f, ONDIX_DESC(FsListResult), [&](std::size_t i, std::uint32_t x) -> Err {
    switch (i) {
      case 0:
        return u32(t, x, m.request_id);
      case 1:
        return text(t, x, m.path);
      case 2:
        // One entry that fails to decode fails the whole page; no partial list is returned.
        return sequence(t, x, m.entries, fs_entry);
      default:
        return optional(t, x, m.next_cursor, text);
    }
  });
}
ONDIX_BODY(FsError) {
  static constexpr Field f[] = {{"request_id", R}, {"code", R}};
  return read_record(t, 0, f, ONDIX_DESC(FsError), [&](std::size_t i, std::uint32_t x) -> Err {
    // An unlisted code name reads as Unknown, but a number or null in its place is refused.
    return i == 0 ? u32(t, x, m.request_id) : error_code(t, x, m.code);
  });
}

#undef ONDIX_BODY
#undef ONDIX_DESC

// Must follow the order of the variant's alternatives. "key" stands at index 10, so its record is
// decoded into alternative 10, Key; swapping two tags would send a record to the wrong struct. The
// compiler rejects surplus entries but not too few.
constexpr std::string_view kTags[kControlKindCount] = {
    "pake.msg",    "pake.confirm", "auth.result",     "displays.list",  "display.select",
    "quality.set", "cursor.local", "cursor.shape",    "cursor.pos",     "session.recording",
    "key",         "mouse.button", "mouse.wheel",     "clipboard.text", "file.offer",
    "file.accept", "file.reject",  "file.done",       "file.result",    "file.cancel",
    "file.get",    "fs.roots",     "fs.roots.result", "fs.list",        "fs.list.result",
    "fs.error",
};

using BodyFn = Err (*)(const Tree&, ControlMessage&);

template <std::size_t I>
Err decode_kind(const Tree& t, ControlMessage& out) {
  // Replaces whatever the variant held with a default-built alternative, so fields missing from
  // the text keep their defaults. The type of m then selects the body overload.
  auto& m = out.emplace<I>();
  return body(t, m);
}

template <std::size_t... I>
constexpr std::array<BodyFn, sizeof...(I)> make_table(std::index_sequence<I...>) {
  // The pack expands to one decode_kind instance per index, in ascending order.
  return {&decode_kind<I>...};
}
// Built at compile time from the kind count, so an alternative added without a body overload stops
// the build.
constexpr auto kBodies = make_table(std::make_index_sequence<kControlKindCount>{});

DecodeResult<ControlMessage> parse(std::string_view text) {
  // Tested before the tree is touched, so an oversized text costs no parsing. Exactly 1048576
  // bytes still passes.
  if (text.size() > kMaxControlMessageBytes) {
    return err(DecodeError{"message too large: " + std::to_string(text.size()) + " bytes, limit " +
                               std::to_string(kMaxControlMessageBytes),
                           std::nullopt});
  }
  // One tree per thread keeps the buffers of earlier messages; a rare huge message does not
  // pin its memory.
  thread_local Tree tree;
  // A destructor does the trimming so that it runs on every return below, errors included. Up to
  // 4096 nodes and 262144 pool elements are kept for reuse; beyond either limit the tree is
  // replaced by an empty one.
  struct Trim {
    Tree& t;
    ~Trim() {
      if (t.nodes.capacity() > 4096 || t.pool.capacity() > (256u << 10)) t = Tree{};
    }
  } trim{tree};
  // The result holds either an error or the outer value, whose tag is an index into kTags and
  // whose end is where the check for trailing text starts.
  auto outer = read_tagged(text, tree, kTags, "type", "internally tagged enum ControlMessage");
  if (auto* e = std::get_if<DecodeError>(&outer)) return err(std::move(*e));
  const auto& value = std::get<OuterValue>(outer);
  ControlMessage msg;
  // The tree must still hold this message here, because the decoder reads keys and strings from
  // it. A failure is returned without a position.
  if (Err e = kBodies[value.tag](tree, msg)) return err(DecodeError{std::move(*e), std::nullopt});
  // Checked last, so a text with both a bad field and extra characters after the value reports the
  // field.
  if (auto e = check_trailing(text, value.end)) return err(std::move(*e));
  return msg;
}

}  // namespace

std::string DecodeError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

DecodeResult<ControlMessage> parse_control_message(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed as characters without a copy. The length goes along, so a zero byte
  // doesn't end the text early.
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

DecodeResult<ControlMessage> parse_control_message(std::string_view bytes) { return parse(bytes); }

DecodeResult<ControlMessage> parse_control_message_text(std::string_view text) {
  // Takes the same path as the raw payload, so both entry points accept the same texts and give
  // the same errors.
  return parse(text);
}

}  // namespace ondix::protocol
