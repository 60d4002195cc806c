// The application's setup hook: environment settings, data folders, managed state, the main
// window, start-up clean-ups, the application state and the background work, in that order.
// Runs once on the shell's event loop (the main thread) before any page can call a command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/handle.h"
#include "core/identity/config.h"

namespace ondix::app {

// The service's base URL when `ONDIX_SERVIDOR` is not set (a build-time setting).
inline constexpr std::string_view kDefaultServer = config::kDefaultServerUrl;
inline constexpr std::string_view kProductName = "Ondix Viewer";

struct EnvSettings {
  std::string servidor;               // never empty
  std::optional<std::string> perfil;  // 1 to 32 of [A-Za-z0-9_-]
};

// Reads `ONDIX_PERFIL` and `ONDIX_SERVIDOR` through `getenv` (injectable for tests).
EnvSettings read_env_settings(const char* (*getenv_fn)(const char*) = nullptr);
// The profile rule: trimmed, 1..32 characters of ASCII letters, digits, "_" and "-".
std::optional<std::string> valid_profile(std::string_view raw);

// `base` without a profile, else `base`/"perfil-<profile>".
std::filesystem::path app_data_path(const EnvSettings& settings, const std::filesystem::path& base);

// XDG folders of this user: roaming data ($XDG_DATA_HOME or ~/.local/share), the web-view data
// root ($XDG_CACHE_HOME or ~/.cache) and the Videos folder (user-dirs.dirs); none when neither
// the variable nor HOME gives an absolute path.
std::optional<std::filesystem::path> user_data_home();
std::optional<std::filesystem::path> user_cache_home();
std::optional<std::filesystem::path> user_videos_dir();

// The main window's title: "Ondix Viewer", or "Ondix Viewer (<profile>)".
std::string main_window_title(const EnvSettings& settings);

// The setup hook. Returns an error text ("pasta de dados do usuário", "pasta local do usuário",
// "janela principal") when start-up must stop.
std::optional<std::string> app_setup(const AppHandle& app, bool streaming_test);

}  // namespace ondix::app
