// The facade salt: a random 16-byte salt per profile, kept in "fachada-senha-fixa.json" in the
// profile's data folder, that the host shows in decoy fixed-password exchanges while no verifier
// exists, so that nobody can tell from the salt whether unattended access is on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/nao_assistido/settings_file.h"

namespace ondix::nao_assistido {

inline constexpr const char* kFacadeSaltFileName = "fachada-senha-fixa.json";

// Returns the salt stored at `path`; when the file is missing, unreadable or not a valid
// {"sal":[16 bytes]} document, makes a fresh salt, stores it through a temporary of its own and a
// rename, and returns it (also when storing fails: it is then logged, and the next start draws
// again). Never fails. Blocking.
Salt16 ensure_facade_salt(const std::filesystem::path& path);

// The salt of the file's text; none when it is not a valid {"sal":[16 bytes]} document.
std::optional<Salt16> parse_facade_salt(std::string_view text);
// The file's text for `salt`.
std::string facade_salt_text(const Salt16& salt);

}  // namespace ondix::nao_assistido
