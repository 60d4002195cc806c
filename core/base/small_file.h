// The program's own small files (records, lists and places kept in its folders): read whole
// within a bound and replaced in one step, never through a link or a special file that someone
// else placed at their names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace ondix::base {

// Far beyond any file the program keeps for itself.
inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;

struct SmallFileError {
  enum class Kind {
    missing,      // nothing at the name
    not_regular,  // a link, a folder, a FIFO, a device or a socket
    too_large,    // over the bound
    io,           // any other failure to open or read
  };
  Kind kind = Kind::io;
  std::string reason;
  std::string text;  // "<path>: <reason>"
};

// Writes all of `bytes` to `fd`, going on after a short or interrupted write; false when a write
// fails or writes nothing (errno tells which, when it is set). Only write(2): fit for a child
// between fork and exec.
bool write_all(int fd, std::string_view bytes);

// The whole content of the regular file at `path`, at most `limit` bytes. A link at the last
// component is not followed and a FIFO or device is refused without waiting on it.
Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                    std::size_t limit = kSmallFileLimit);

// Replaces the file at `path` with `bytes`: written to a temporary of this write's own beside it
// ("<name>.<16 hex digits>.tmp", created exclusively with mode 0600, never through a link),
// flushed to the disk, then renamed over `path` (a link at `path` is replaced, not followed).
// Writers of one file, in this process or another, never touch each other's temporary: the file
// always holds one whole write. On any failure the file is left as it was and the temporary is
// removed. The error's text ("<what>: <reason>"), or none.
std::optional<std::string> replace_small_file(const std::filesystem::path& path,
                                              std::string_view bytes);

// A fresh name for a temporary beside `path`, of the form replace_small_file uses
// ("<name>.<16 hex digits>.tmp"), for a writer that cannot call it (a child between fork and
// exec) and creates the file itself, exclusively and never through a link. None when the
// system's random source fails (errno set).
std::optional<std::filesystem::path> temporary_name_beside(const std::filesystem::path& path);

// Removes the temporaries that replaces in `folder` left when their process died before the
// rename: files and links whose name ends in ".tmp" (folders are left alone). Only for a folder
// in which no other process writes at the time (a profile's, under its lock). How many were
// removed.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder);

}  // namespace ondix::base
