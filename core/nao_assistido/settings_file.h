// The unattended-access settings file: one small JSON file per profile in a root-owned folder
// (by default /etc/ondix-viewer/nao-assistido/config[-perfil].json).
//
// Only root writes it (the elevated configurator, or a program that already runs as root); the
// ordinary program reads it and treats anything that someone other than root could have written
// or replaced as absent: a file or folder not owned by root, writable by group or others, or a
// symbolic link. Every operation here is blocking and synchronous; errors are Portuguese texts
// that the callers log or pass on.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/secret.h"
#include "core/pake/argon2id.h"

namespace ondix::nao_assistido {

using Salt16 = std::array<std::uint8_t, 16>;

// The largest settings file (and the largest frame of the configurator's channel).
inline constexpr std::size_t kMaxSettingsBytes = 65536;

// The loaded settings. No verifier means unattended access is off; the verifier's bytes are
// zeroed when the value goes away. Move-only (the verifier is key material): use `clone`.
struct UnattendedConfig {
  std::vector<std::uint64_t> authorised_ids;
  std::optional<pake::FixedVerifier> verifier;
  std::optional<Salt16> facade_salt;

  UnattendedConfig clone() const;
  bool enabled() const { return verifier.has_value(); }
};

// Where the settings live. Tests point `base` at a root-owned temporary folder.
struct UnattendedPaths {
  std::filesystem::path base = "/etc/ondix-viewer";
  std::filesystem::path settings_dir() const { return base / "nao-assistido"; }
};

// At most 32 bytes of ASCII letters, digits, "_" and "-" (the empty name passes).
bool is_valid_profile_name(std::string_view perfil);

// "config.json", or "config-<perfil>.json" when a profile is active.
std::string config_file_name(const std::optional<std::string>& perfil);

// Owner root and no write permission for group or others, on an open file or folder.
// Errors: "dono não é Administradores nem SYSTEM", "DACL dá escrita a outro usuário".
std::optional<std::string> check_owner_and_mode(int fd);

// Opens `name` in `dir_fd` (or the absolute path when dir_fd is AT_FDCWD) as a folder without
// following a link, then checks it. Returns the descriptor or an error text ("a pasta é um
// link", "abrir a pasta: …", or the check's text). `missing` is set when it does not exist.
std::variant<int, std::string> open_checked_folder(int dir_fd, const std::filesystem::path& name,
                                                   bool* missing = nullptr);

// Whether the path itself (not following links) is a symbolic link; false when it is missing.
std::variant<bool, std::string> path_is_link(const std::filesystem::path& path);

struct Absent {};
using ReadResult = std::variant<std::string, Absent, UnattendedConfig>;

// Reads and checks the file of `perfil`: absent when it (or a folder on its way) is missing, an
// error text when anything about it is refused, else the settings.
ReadResult read_unattended_file(const UnattendedPaths& paths,
                                const std::optional<std::string>& perfil);

// Parses the file's bytes (strict: a duplicate key is an error; version 1 only).
std::variant<UnattendedConfig, std::string> parse_arquivo(std::string_view bytes);

// The compact JSON of a settings record (written with "versao" 1). Holds the verifier: a wiping
// buffer.
SecretString serialize_arquivo(const UnattendedConfig& record);

// Replaces the file of `perfil` with `record`, readable by `reader_uid` (root only when it is 0)
// and writable by root only. Creates the folders when missing. Every failure is a text; a failed
// write leaves the previous file as it was. Must run as root.
std::optional<std::string> store_unattended_file(const UnattendedPaths& paths,
                                                 const std::optional<std::string>& perfil,
                                                 uid_t reader_uid, const UnattendedConfig& record);

// Lowercase hexadecimal of some bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The system's text for an errno value: "<message> (0x0000000D)".
std::string system_text(int err);

}  // namespace ondix::nao_assistido
