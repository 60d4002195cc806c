// The writer: one pass straight into the output buffer, members in declaration order.
#include <string>
#include <type_traits>

#include "core/base/base64.h"
#include "core/base/json_text.h"
#include "core/protocol/control_message.h"

namespace ondix::protocol {
namespace {

// Turns a control message into one JSON object, always in the object form and never as an array.
// `serialize_control_message_to` writes the tag, then `std::visit` picks the `Body` overload for
// the alternative held, which appends the fields through the same `Writer`. All writers append to
// one shared string, and each keeps track of the commas of its own object. Entries of this table
// are found by the numeric value of `ControlKind`, so their order must follow that enumeration.
constexpr std::string_view kKindNames[kControlKindCount] = {
    "pake.msg",    "pake.confirm", "auth.result",     "displays.list",  "display.select",
    "quality.set", "cursor.local", "cursor.shape",    "cursor.pos",     "session.recording",
    "key",         "mouse.button", "mouse.wheel",     "clipboard.text", "file.offer",
    "file.accept", "file.reject",  "file.done",       "file.result",    "file.cancel",
    "file.get",    "fs.roots",     "fs.roots.result", "fs.list",        "fs.list.result",
    "fs.error",
};

// Appends `,"key":` (or `"key":` for the first member of a nested record). Keys are plain ASCII
// identifiers, so they need no escaping.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Starts a member and leaves the text open after the colon, so one value must follow before the
  // next call. The comma goes in front of each member but the first, so omitted optional fields
  // leave no stray comma.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  }
  // Takes the narrower unsigned fields too; they widen without loss.
  void u64(std::string_view k, std::uint64_t v) {
    key(k);
    json::append_u64(out_, v);
  }
  void i64(std::string_view k, std::int64_t v) {
    key(k);
    json::append_i64(out_, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_.append(v ? "true" : "false");
  }
  void f32(std::string_view k, float v) {
    key(k);
    json::append_f32(out_, v);
  }
  // For free text such as paths, names and clipboard contents, which may hold quotes or control
  // characters. Sending those through `name` would produce broken JSON.
  void text(std::string_view k, std::string_view v) {
    key(k);
    json::append_string(out_, v);
  }
  // Copies `v` between quotes as it is, so it suits only the fixed names from this file.
  void name(std::string_view k, std::string_view v) {
    // Enumeration names and tags need no escaping either.
    key(k);
    out_.push_back('"');
    out_.append(v);
    out_.push_back('"');
  }
  void bytes(std::string_view k, const Bytes& v) {
    key(k);
    out_.push_back('"');
    base64_encode_append(v, out_);  // Base64 text never needs escaping
    out_.push_back('"');
  }
  template <class F>
  void object(std::string_view k, F&& body) {
    key(k);
    nested(body);
  }
  // Writes each item as an object of its own. An empty vector still gives the key with `[]`.
  template <class T, class F>
  void array(std::string_view k, const std::vector<T>& items, F&& each) {
    key(k);
    out_.push_back('[');
    // Separates the items; `first_` cannot serve here, as it tracks the members of the object that
    // holds the array.
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      nested([&](Writer& w) { each(w, item); });
    }
    out_.push_back(']');
  }
  // The body gets a fresh `Writer`, so its first member has no comma. The outer one keeps its
  // state, and its next member is separated properly after the closing brace.
  template <class F>
  void nested(F&& body) {
    out_.push_back('{');
    Writer inner(out_);
    body(inner);
    out_.push_back('}');
  }

 private:
  // Not owned: the string must outlive the writer, and nested writers append to the same one.
  std::string& out_;
  bool first_ = true;
};

void write_argon2(Writer& w, const PakeArgon2& a) {
  w.u64("m_cost_kib", a.m_cost_kib);
  w.u64("t_cost", a.t_cost);
  w.u64("p_cost", a.p_cost);
}

// Visitor with one overload per kind of message. `std::visit` needs a match for each alternative,
// so a new kind without an overload does not compile. The tag is already written when an overload
// runs, so even its first field gets a comma.
struct Body {
  Writer& w;
  void operator()(const PakeMsg& m) {
    w.bytes("data", m.data);
    w.name("slot", to_string(m.slot));
    // Zero is expressed by leaving the key out.
    if (m.round != 0) w.u64("round", m.round);
    // Tests presence, not content: a `commit` that is present but empty is still written, as `""`.
    if (m.commit) w.bytes("commit", *m.commit);
    if (m.nonce) w.bytes("nonce", *m.nonce);
    if (m.salt) w.bytes("salt", *m.salt);
    if (m.argon2) w.object("argon2", [&](Writer& o) { write_argon2(o, *m.argon2); });
  }
  void operator()(const PakeConfirm& m) {
    w.bytes("mac", m.mac);
    w.name("slot", to_string(m.slot));
    if (m.round != 0) w.u64("round", m.round);
    if (m.nonce) w.bytes("nonce", *m.nonce);
  }
  void operator()(const AuthResult& m) {
    w.boolean("ok", m.ok);
    w.u64("attempts_left", m.attempts_left);
    // Written whenever it is present, even as 0, in contrast to `retry`, which appears only when
    // true.
    if (m.locked_for_secs) w.u64("locked_for_secs", *m.locked_for_secs);
    if (m.retry) w.boolean("retry", true);
  }
  void operator()(const DisplaysList& m) {
    w.array("displays", m.displays, [](Writer& o, const Display& d) {
      o.u64("id", d.id);
      o.u64("width", d.width);
      o.u64("height", d.height);
      o.f32("scale", d.scale);
      o.boolean("primary", d.primary);
    });
    // An absent reason leaves no key; the list itself is written in either case, empty or not.
    if (m.unavailable) w.name("unavailable", to_string(*m.unavailable));
    if (m.view_only) w.boolean("view_only", true);
  }
  void operator()(const DisplaySelect& m) { w.u64("id", m.id); }
  void operator()(const QualitySet& m) {
    w.u64("max_fps", m.max_fps);
    w.u64("max_bitrate_kbps", m.max_bitrate_kbps);
  }
  void operator()(const CursorLocal& m) { w.boolean("enabled", m.enabled); }
  void operator()(const CursorShape& m) {
    w.u64("id", m.id);
    w.u64("width", m.width);
    w.u64("height", m.height);
    w.u64("hot_x", m.hot_x);
    w.u64("hot_y", m.hot_y);
    w.bytes("png", m.png);
  }
  void operator()(const CursorPos& m) {
    w.f32("x", m.x);
    w.f32("y", m.y);
    w.boolean("visible", m.visible);
    w.u64("shape", m.shape);
  }
  void operator()(const SessionRecording& m) { w.boolean("active", m.active); }
  void operator()(const Key& m) {
    w.u64("code", m.code);
    w.boolean("down", m.down);
  }
  void operator()(const MouseButton& m) {
    w.name("button", to_string(m.button));
    w.boolean("down", m.down);
    w.f32("x", m.x);
    w.f32("y", m.y);
  }
  void operator()(const MouseWheel& m) {
    // Wheel steps have a sign, so they need the signed writer; `u64` would turn -1 into a huge
    // number.
    w.i64("dx", m.dx);
    w.i64("dy", m.dy);
  }
  void operator()(const ClipboardText& m) { w.text("text", m.text); }
  void operator()(const FileOffer& m) {
    w.u64("transfer_id", m.transfer_id);
    w.text("name", m.name);
    w.u64("size", m.size);
    w.text("sha256", m.sha256);
    if (m.dest_dir) w.text("dest_dir", *m.dest_dir);
  }
  void operator()(const FileAccept& m) {
    w.u64("transfer_id", m.transfer_id);
    w.u64("offset", m.offset);
  }
  void operator()(const FileReject& m) {
    w.u64("transfer_id", m.transfer_id);
    w.text("reason", m.reason);
  }
  void operator()(const FileDone& m) { w.u64("transfer_id", m.transfer_id); }
  void operator()(const FileResult& m) {
    w.u64("transfer_id", m.transfer_id);
    w.boolean("ok", m.ok);
  }
  void operator()(const FileCancel& m) { w.u64("transfer_id", m.transfer_id); }
  void operator()(const FileGet& m) {
    w.u64("transfer_id", m.transfer_id);
    w.text("path", m.path);
  }
  // Nothing beyond the tag: the whole message is `{"type":"fs.roots"}`.
  void operator()(const FsRoots&) {}
  void operator()(const FsRootsResult& m) {
    w.array("roots", m.roots, [](Writer& o, const FsRoot& r) {
      o.text("path", r.path);
      o.text("label", r.label);
      o.name("kind", to_string(r.kind));
    });
  }
  void operator()(const FsList& m) {
    w.u64("request_id", m.request_id);
    w.text("path", m.path);
    if (m.cursor) w.text("cursor", *m.cursor);
  }
  void operator()(const FsListResult& m) {
    w.u64("request_id", m.request_id);
    w.text("path", m.path);
    w.array("entries", m.entries, [](Writer& o, const FsEntry& e) {
      o.text("name", e.name);
      o.boolean("is_dir", e.is_dir);
      o.u64("size", e.size);
      // Signed, because times before 1970 are negative.
      o.i64("modified", e.modified);
    });
    if (m.next_cursor) w.text("next_cursor", *m.next_cursor);
  }
  void operator()(const FsError& m) {
    w.u64("request_id", m.request_id);
    w.name("code", to_string(m.code));
  }
};

}  // namespace

// The value is used as an index without a range check, so it must be a declared kind.
std::string_view control_kind_name(ControlKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view to_string(PakeSlot v) { return v == PakeSlot::Fixed ? "fixed" : "assisted"; }

std::string_view to_string(MouseButtonKind v) {
  switch (v) {
    case MouseButtonKind::Left:
      return "left";
    case MouseButtonKind::Right:
      return "right";
    case MouseButtonKind::Middle:
      return "middle";
  }
  // Reached only by a value outside the enumeration. With no `default` in the switch, compilers
  // can still warn about a missing enumerator.
  return "left";
}

std::string_view to_string(FsRootKind v) {
  switch (v) {
    case FsRootKind::Home:
      return "home";
    case FsRootKind::Desktop:
      return "desktop";
    case FsRootKind::Documents:
      return "documents";
    case FsRootKind::Downloads:
      return "downloads";
    case FsRootKind::Drive:
      return "drive";
    case FsRootKind::Other:
      return "other";
  }
  return "other";
}

std::string_view to_string(ScreenUnavailable v) {
  switch (v) {
    case ScreenUnavailable::Permission:
      return "permission";
    case ScreenUnavailable::Unsupported:
      return "unsupported";
    case ScreenUnavailable::Ended:
      return "ended";
  }
  // Here the fallback is a real reason, as this enumeration has no catch-all value.
  return "unsupported";
}

std::string_view to_string(FsErrorCode v) {
  switch (v) {
    case FsErrorCode::NotFound:
      return "not_found";
    case FsErrorCode::AccessDenied:
      return "access_denied";
    case FsErrorCode::NotAllowed:
      return "not_allowed";
    case FsErrorCode::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Appends to `out` and keeps what it already holds. `Key{4, true}` becomes
// `{"type":"key","code":4,"down":true}`.
void serialize_control_message_to(const ControlMessage& m, std::string& out) {
  Writer w(out);
  out.push_back('{');
  // Must come before the visit: it puts the tag first and uses up the member without a comma.
  w.name("type", control_kind_name(m));
  // `Body` refers to `w` and does not copy it, so the comma state carries over from the tag.
  std::visit(Body{w}, m);
  out.push_back('}');
}

std::string serialize_control_message(const ControlMessage& m) {
  std::string out;
  // Only a starting capacity that spares short messages repeated growth; longer ones still grow
  // the string.
  out.reserve(128);
  serialize_control_message_to(m, out);
  return out;
}

}  // namespace ondix::protocol
