// The path, cursor and ordering rules of remote browsing ("fs.list" / "fs.list.result").
//
// A path on the wire is an absolute POSIX path: UTF-8, begins with "/", holds no NUL. The host's
// canonical form (what "fs.list.result" and "fs.roots.result" carry) is the resolved real path:
// "/" separators, no "." or ".." components, links followed, no trailing "/" except the root
// itself. Resolving a path touches the file system and belongs to the file service; this header
// holds only the pure rules.
//
// Listing order: by (kind, folded name, name), kind 0 for folders and 1 for everything else,
// the folded name being the Unicode full default lower-case mapping (final sigma included),
// compared as UTF-8 bytes. Pages hold at most 500 entries; a cursor names the last entry of a
// page and the next page starts after its key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/control_message.h"

namespace ondix::protocol {

inline constexpr std::size_t kFsListPageSize = 500;

// Syntax check of a requested path, before any file-system access: an empty path gives
// NotFound; a path that does not begin with "/", holds a NUL or is not valid UTF-8 gives
// NotAllowed; otherwise nothing.
std::optional<FsErrorCode> check_wire_path(std::string_view path);

// Full default lower-case mapping of a UTF-8 text (invalid UTF-8 is replaced by U+FFFD).
std::string fold_name(std::string_view name);

struct FsSortKey {
  int kind = 1;  // 0 folder, 1 other
  std::string folded;
  std::string name;
  auto operator<=>(const FsSortKey&) const = default;
};
FsSortKey fs_sort_key(bool is_dir, std::string_view name);

// The cursor naming an entry: hex (lower case) of the UTF-8 bytes of "0" or "1", U+0000, name.
std::string make_fs_cursor(bool is_dir, std::string_view name);

struct FsCursorPosition {
  bool is_dir = false;
  std::string name;
};
// Reads a cursor; absent when it is unreadable (the host answers "not_found").
std::optional<FsCursorPosition> read_fs_cursor(std::string_view cursor);

struct FsPage {
  std::vector<FsEntry> entries;
  std::optional<std::string> next_cursor;
};
// Sorts a whole folder and cuts the page that follows `cursor` (the first page without one).
// Absent when the cursor is unreadable.
std::optional<FsPage> make_fs_page(std::vector<FsEntry> folder,
                                   const std::optional<std::string>& cursor);

}  // namespace ondix::protocol
