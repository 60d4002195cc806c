// The program's own small files (records, lists and places kept in its folders): read whole
// within a bound and replaced in one step, never through a link or a special file that someone
// else placed at their names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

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

// The whole content of the regular file at `path`, at most `limit` bytes. A link at the last
// component is not followed and a FIFO or device is refused without waiting on it.
Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                    std::size_t limit = kSmallFileLimit);

struct ReplaceOptions {
  // Where the bytes are written before they take the file's name; empty: "<path>.tmp". Whatever
  // is at that name beforehand (a leftover, a link) is removed, never written through.
  std::filesystem::path temp;
  // On a failure after the temporary was created it is left in place instead of removed.
  bool keep_temp_on_failure = false;
};

// Replaces the file at `path` with `bytes`: written to a temporary created anew with mode 0600,
// flushed to the disk, then renamed over `path` (a link at `path` is replaced, not followed).
// The error's text ("<what>: <reason>"), or none.
std::optional<std::string> replace_small_file(const std::filesystem::path& path,
                                              std::string_view bytes,
                                              const ReplaceOptions& options = {});

}  // namespace ondix::base
