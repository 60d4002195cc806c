// The program's own folders and files are for this user alone: folders 0700, files 0600.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::base {

// Makes `folder` and every missing folder above it with mode 0700 (whatever the umask), and
// narrows an existing `folder` that this user owns to 0700 (folders made by older versions were
// 0755). A link at `folder` is left alone. The error text on failure.
std::optional<std::string> make_private_folder(const std::filesystem::path& folder);

// Why `folder` cannot hold the program's files. Every folder on the way to it is checked as the
// kernel walks the path when the folder is opened, from "/" down and through the links it meets:
// each one owned by this user or root and writable by nobody else, except a sticky folder (as
// /tmp) whose entry on the way is this user's own or root's (only its owner can move or remove it
// there). Writable by its group counts as writable by nobody else, as umask 002 leaves every
// folder a user with a group of their own makes, when that group is the user's private group
// (the user's primary group, where no group entry with its gid lists anyone but the user and no
// other account has it as its primary group or bears the user's name) and no named user or group
// entry of the folder's access ACL may write (the entry and the ACL's mask, which the group bits
// then show, both grant write). The private group is looked up once per process; an ACL that
// cannot be read counts as letting others write. `folder` itself must be this user's and writable
// by nobody else. Otherwise another user could put a folder of theirs in its place. The text names
// the folder at fault; none when the whole way is safe.
std::optional<std::string> unsafe_folder(const std::filesystem::path& folder);

// The same walk as far as `folder` exists, without asking that the last folder reached be this
// user's own: for the way to a folder the program is about to make.
std::optional<std::string> unsafe_way_to(const std::filesystem::path& folder);

// Whether an access ACL, as the `system.posix_acl_access` extended attribute holds it, lets a
// named user or group other than the file's `owner` and `group` write: such an entry grants
// write, and so does the mask (what a named entry grants is the entry ANDed with the mask). An
// entry of a kind not known here counts as letting others write. None when the value is not an
// ACL of the form the kernel writes.
std::optional<bool> access_acl_lets_others_write(std::string_view value, uid_t owner, gid_t group);

// The mode a new file gets from the process's umask (0666 without its bits): what a received
// file is given when it leaves its private partial form.
unsigned default_file_mode();

}  // namespace ondix::base
