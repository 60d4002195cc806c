// The program's own folders and files are for this user alone: folders 0700, files 0600.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondix::base {

// Makes `folder` and every missing folder above it with mode 0700 (whatever the umask), and
// narrows an existing `folder` that this user owns to 0700 (folders made by older versions were
// 0755). A link at `folder` is left alone. The error text on failure.
std::optional<std::string> make_private_folder(const std::filesystem::path& folder);

// Why `folder` cannot hold the program's files, with a link there followed: it is not a folder,
// another user owns it, or its group or others may write in it (and so replace what the program
// keeps there). None when it is this user's own.
std::optional<std::string> unsafe_folder(const std::filesystem::path& folder);

// The mode a new file gets from the process's umask (0666 without its bits): what a received
// file is given when it leaves its private partial form.
unsigned default_file_mode();

}  // namespace ondix::base
