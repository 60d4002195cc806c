// UTF-8 checks for names that come from the file system or the peer.
#pragma once

#include <string>
#include <string_view>

namespace ondix::files {
// Length of the valid UTF-8 sequence at `i` (1..4), or 0 when the bytes there are not one.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i);
bool valid_utf8(std::string_view s);
// The text with every byte that does not start a valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
}  // namespace ondix::files
