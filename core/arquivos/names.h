// Pure rules for names that come from the peer: making an offered name safe to create in a
// folder, numbering candidates, the names the host refuses, the extensions shown as dangerous,
// and the digest texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ondix::arquivos {

// A sanitized name is at most 200 UTF-16 code units and at most this many bytes, so that the
// longest file made from it, "<name> (999).part.json", fits the 255-byte name limit of Linux
// file systems.
inline constexpr std::size_t kMaxNameBytes = 255 - 16;
inline constexpr std::size_t kMaxNameUnits = 200;
inline constexpr std::string_view kFallbackName = "arquivo";

// A non-empty name that is a single path component, holds no NUL, control character, slash or
// bidirectional mark or override, zero-width space, byte-order mark or line separator, is not
// "." or "..", and does not end in a dot or space. Bytes that
// are not UTF-8 become U+FFFD.
std::string sanitize_file_name(std::string_view offered);

// Candidate n of a name: n = 0 the name itself; otherwise "stem (n).ext", the extension being
// the text from the last dot when that dot is not the first character.
std::string numbered_file_name(std::string_view name, unsigned n);

// Names the host refuses to receive: desktop.ini, folder.htt, autorun.inf and the shortcut
// and launcher extensions (Windows shortcuts and desktop-entry files).
bool is_forbidden_received_name(std::string_view sanitized);

// The extension marks a file type that can run code (shown as a warning; refuses nothing).
bool is_dangerous_extension(std::string_view name);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
bool is_sha256_hex(std::string_view text);

}  // namespace ondix::arquivos
