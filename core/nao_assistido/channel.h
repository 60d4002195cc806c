// The private channel between the ordinary program and its elevated copy: a Unix-domain socket
// "canal" inside a fresh 0700 folder "ondix-viewer-cfg-<32 hex digits>" under the channel base
// (/tmp). The folder's name is the channel's name and travels on the elevated copy's command
// line. Frames are a 4-byte little-endian length N (at most 65,536) and N bytes of UTF-8 JSON:
// one request, then one reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/secret.h"

namespace ondix::nao_assistido {

inline constexpr std::string_view kChannelPrefix = "ondix-viewer-cfg-";
inline constexpr std::size_t kChannelNameLength = 17 + 32;
inline constexpr std::size_t kMaxFrameBytes = 65536;
inline constexpr const char* kDefaultChannelBase = "/tmp";

// "ondix-viewer-cfg-" and the 32 lowercase hex digits of 16 fresh random bytes.
std::string make_channel_name();
// The prefix and exactly 32 hexadecimal digits of either case.
bool is_valid_channel_name(std::string_view name);
std::filesystem::path channel_folder(const std::filesystem::path& base, std::string_view name);
std::filesystem::path channel_socket_path(const std::filesystem::path& base, std::string_view name);

// Every wait of one operation is bounded by `timeout`, or unbounded when it is absent.
using IoTimeout = std::optional<std::chrono::milliseconds>;

// Writes the 4-byte length and the body as one buffer (wiped afterwards). The writer does not
// check the frame bound; the reader does. Errors: "tempo esgotado no pipe", "pipe fechado", the
// system's text.
std::optional<std::string> write_frame(int fd, std::span<const std::uint8_t> body,
                                       IoTimeout timeout);
// Writes raw bytes (the elevated copy writes the length and the body separately).
std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes,
                                     IoTimeout timeout);
// Reads exactly `out.size()` bytes; 0 bytes from the peer is "pipe fechado".
std::optional<std::string> read_exact(int fd, std::span<std::uint8_t> out, IoTimeout timeout);
std::uint32_t decode_length(std::span<const std::uint8_t, 4> bytes);
// One whole frame into a wiping buffer; a length above the bound is "mensagem grande demais".
std::variant<SecretBytes, std::string> read_frame(int fd, IoTimeout timeout);

}  // namespace ondix::nao_assistido
