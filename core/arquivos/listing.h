// Browsing: the roots ("fs.roots") and one page of a folder ("fs.list"), for the controller
// browsing the controlled computer and for the controller's own local pane.
//
// Roots are the home folder, the XDG user folders and the mounted local file systems (not
// proc, sysfs, devtmpfs and other pseudo, network or FUSE mounts, nor anything under /proc,
// /sys, /dev or /run except /run/media).
//
// Symbolic links in a listing are described by their target (a link to a folder is a folder,
// a link to a file has the file's size and time) when the target's canonical path is itself
// allowed under the request's policy, and can then be browsed or downloaded like it. A link
// whose target is missing, unreadable or not allowed (another file system such as /proc, a
// refused folder) is a file of size 0 with the link's own time, and its download is refused.
//
// A page holds at most 500 entries and is cut earlier when its message would exceed
// `kMaxListingMessageBytes`, so that it always fits one data-channel message; `next_cursor`
// then names the last entry sent.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/arquivos/files_error.h"
#include "core/arquivos/known_folders.h"
#include "core/arquivos/records.h"
#include "core/base/runtime.h"
#include "core/protocol/control_message.h"

namespace ondix::arquivos {

// The data channel carries messages of up to 64 KiB; keep a margin for the framing.
inline constexpr std::size_t kMaxListingMessageBytes = 60000;

// "fs.roots.result", or "fs.error" {0, not_allowed} when the policy forbids browsing.
// Blocking (it resolves folders and reads the mount table).
protocol::ControlMessage list_fs_roots(const PathPolicy& policy, const KnownFolders& known);

// The roots of this computer for the local pane, as the UI's list or its error.
std::variant<std::vector<protocol::FsRoot>, FsCommandError> convert_fs_reply(
    const protocol::ControlMessage& reply);

// "fs.list.result" or "fs.error"; the folder is read on the blocking pool.
rt::Task<protocol::ControlMessage> list_directory_page(boost::asio::thread_pool& pool,
                                                       PathPolicy policy, std::string path,
                                                       std::optional<std::string> cursor,
                                                       std::uint32_t request_id);

// The entries of a canonical folder (no "." or "..", names that are not UTF-8 left out); an
// errno on failure. Links are followed only to targets `policy` allows. Blocking.
std::variant<std::vector<protocol::FsEntry>, int> read_directory_entries(
    const std::string& folder, const PathPolicy& policy = {});

// Cuts a sorted page so that its message fits `max_bytes`, setting `next_cursor` when cut.
void fit_listing_page(protocol::FsListResult& page, std::size_t max_bytes);

}  // namespace ondix::arquivos
