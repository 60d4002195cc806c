// The control messages of the "control" data channel: the closed set of 26 kinds, the records
// and enumerations they carry, the exact JSON writer and the strict reader.
//
// A message is a plain value that owns all of its data; it may be moved between threads and
// copied freely (a copy shares nothing). Every function here is pure and thread-safe.
//
// The kind index is the position of a variant in `ControlMessage`; callers route on it
// (0..2 authentication, 3..12 display/cursor/input, 13..25 file session), so the order of the
// variant's alternatives is part of the protocol and must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/control_records.h"
#include "core/protocol/decode_result.h"

namespace ondix::protocol {

// --- The 26 variants, in kind-index order ---

struct PakeMsg {  // 0 "pake.msg"
  Bytes data;
  PakeSlot slot = PakeSlot::Assisted;
  std::uint32_t round = 0;  // not written when 0
  std::optional<Bytes> commit;
  std::optional<Bytes> nonce;
  std::optional<Bytes> salt;
  std::optional<PakeArgon2> argon2;
  bool operator==(const PakeMsg&) const = default;
};
struct PakeConfirm {  // 1 "pake.confirm"
  Bytes mac;
  PakeSlot slot = PakeSlot::Assisted;
  std::uint32_t round = 0;  // not written when 0
  std::optional<Bytes> nonce;
  bool operator==(const PakeConfirm&) const = default;
};
struct AuthResult {  // 2 "auth.result"
  bool ok = false;
  std::uint32_t attempts_left = 0;
  std::optional<std::uint64_t> locked_for_secs;
  bool retry = false;  // not written when false
  bool operator==(const AuthResult&) const = default;
};
struct DisplaysList {  // 3 "displays.list"
  std::vector<Display> displays;
  // Later additions, which older readers skip as unknown keys. Why the host has no picture:
  // set only with an empty list, not written when absent. Whether the picture comes without
  // the partner's input reaching the host: not written when false.
  std::optional<ScreenUnavailable> unavailable = std::nullopt;
  bool view_only = false;
  bool operator==(const DisplaysList&) const = default;
};
struct DisplaySelect {  // 4 "display.select"
  std::uint32_t id = 0;
  bool operator==(const DisplaySelect&) const = default;
};
struct QualitySet {  // 5 "quality.set"
  std::uint32_t max_fps = 0;
  std::uint32_t max_bitrate_kbps = 0;
  bool operator==(const QualitySet&) const = default;
};
struct CursorLocal {  // 6 "cursor.local"
  bool enabled = false;
  bool operator==(const CursorLocal&) const = default;
};
struct CursorShape {  // 7 "cursor.shape"
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  Bytes png;
  bool operator==(const CursorShape&) const = default;
};
struct CursorPos {  // 8 "cursor.pos"
  float x = 0;
  float y = 0;
  bool visible = false;
  std::uint32_t shape = 0;
  bool operator==(const CursorPos&) const = default;
};
struct SessionRecording {  // 9 "session.recording"
  bool active = false;
  bool operator==(const SessionRecording&) const = default;
};
struct Key {  // 10 "key"
  std::uint16_t code = 0;
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct MouseButton {  // 11 "mouse.button"
  MouseButtonKind button = MouseButtonKind::Left;
  bool down = false;
  float x = 0;
  float y = 0;
  bool operator==(const MouseButton&) const = default;
};
struct MouseWheel {  // 12 "mouse.wheel"
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const MouseWheel&) const = default;
};
struct ClipboardText {  // 13 "clipboard.text"
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};
struct FileOffer {  // 14 "file.offer"
  std::uint32_t transfer_id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> dest_dir;
  bool operator==(const FileOffer&) const = default;
};
struct FileAccept {  // 15 "file.accept"
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  bool operator==(const FileAccept&) const = default;
};
struct FileReject {  // 16 "file.reject"
  std::uint32_t transfer_id = 0;
  std::string reason;
  bool operator==(const FileReject&) const = default;
};
struct FileDone {  // 17 "file.done"
  std::uint32_t transfer_id = 0;
  bool operator==(const FileDone&) const = default;
};
struct FileResult {  // 18 "file.result"
  std::uint32_t transfer_id = 0;
  bool ok = false;
  bool operator==(const FileResult&) const = default;
};
struct FileCancel {  // 19 "file.cancel"
  std::uint32_t transfer_id = 0;
  bool operator==(const FileCancel&) const = default;
};
struct FileGet {  // 20 "file.get"
  std::uint32_t transfer_id = 0;
  std::string path;
  bool operator==(const FileGet&) const = default;
};
struct FsRoots {  // 21 "fs.roots"
  bool operator==(const FsRoots&) const = default;
};
struct FsRootsResult {  // 22 "fs.roots.result"
  std::vector<FsRoot> roots;
  bool operator==(const FsRootsResult&) const = default;
};
struct FsList {  // 23 "fs.list"
  std::uint32_t request_id = 0;
  std::string path;
  std::optional<std::string> cursor;
  bool operator==(const FsList&) const = default;
};
struct FsListResult {  // 24 "fs.list.result"
  std::uint32_t request_id = 0;
  std::string path;
  std::vector<FsEntry> entries;
  std::optional<std::string> next_cursor;
  bool operator==(const FsListResult&) const = default;
};
struct FsError {  // 25 "fs.error"
  std::uint32_t request_id = 0;
  FsErrorCode code = FsErrorCode::Unknown;
  bool operator==(const FsError&) const = default;
};

using ControlMessage =
    std::variant<PakeMsg, PakeConfirm, AuthResult, DisplaysList, DisplaySelect, QualitySet,
                 CursorLocal, CursorShape, CursorPos, SessionRecording, Key, MouseButton,
                 MouseWheel, ClipboardText, FileOffer, FileAccept, FileReject, FileDone, FileResult,
                 FileCancel, FileGet, FsRoots, FsRootsResult, FsList, FsListResult, FsError>;

// The kind index of a message, 0..25.
enum class ControlKind : std::uint8_t {
  PakeMsg,
  PakeConfirm,
  AuthResult,
  DisplaysList,
  DisplaySelect,
  QualitySet,
  CursorLocal,
  CursorShape,
  CursorPos,
  SessionRecording,
  Key,
  MouseButton,
  MouseWheel,
  ClipboardText,
  FileOffer,
  FileAccept,
  FileReject,
  FileDone,
  FileResult,
  FileCancel,
  FileGet,
  FsRoots,
  FsRootsResult,
  FsList,
  FsListResult,
  FsError,
};
inline constexpr std::size_t kControlKindCount = 26;
static_assert(std::variant_size_v<ControlMessage> == kControlKindCount);

// Kinds before this index are accepted before authentication.
inline constexpr std::size_t kFirstNonAuthKind = 3;
// Kinds from this index on belong to the file session.
inline constexpr std::size_t kFirstFileSessionKind = 13;

inline ControlKind control_kind(const ControlMessage& m) {
  return static_cast<ControlKind>(m.index());
}
// The "type" tag of a kind; a static text, never allocated.
std::string_view control_kind_name(ControlKind kind);
inline std::string_view control_kind_name(const ControlMessage& m) {
  return control_kind_name(control_kind(m));
}

// An equal, independent copy.
inline ControlMessage clone_control_message(const ControlMessage& m) { return m; }

// The exact compact JSON text of a message (UTF-8). Never fails; a non-finite float is written
// as null (and such a text is then refused by the reader).
std::string serialize_control_message(const ControlMessage& m);
// Appends the same text to `out` (no clearing); lets a caller reuse one buffer.
void serialize_control_message_to(const ControlMessage& m, std::string& out);

// The largest message, in bytes, that the readers accept. Chosen well above the largest
// message the peers produce (a 500-entry listing page of 255-byte names, a 40 KiB cursor PNG).
inline constexpr std::size_t kMaxControlMessageBytes = 1u << 20;

// Strict readers. `parse_control_message` takes the raw payload of one data-channel message;
// `parse_control_message_text` the text relayed by the web UI. Both refuse strings whose bytes
// are not valid UTF-8 (a std::string_view carries no such guarantee).
DecodeResult<ControlMessage> parse_control_message(std::span<const std::uint8_t> bytes);
DecodeResult<ControlMessage> parse_control_message(std::string_view bytes);
DecodeResult<ControlMessage> parse_control_message_text(std::string_view text);

}  // namespace ondix::protocol
