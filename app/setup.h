// The application's setup hook: environment settings, data folders, managed state, the main
// window, start-up clean-ups, the application state and the background work, in that order.
// Runs once on the shell's event loop (the main thread) before any page can call a command.
#pragma once

#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/comandos/handle.h"
#include "app/desktop/reinicio.h"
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

// Where this profile keeps its files, computed once at start-up; every folder whose name
// carries the profile is named here.
struct ProfilePaths {
  std::filesystem::path data_root;   // <data home>/ondix-viewer
  std::filesystem::path data;        // the profile's data (app_data_path under data_root)
  std::filesystem::path cache_root;  // <cache home>/ondix-viewer
  std::filesystem::path webview;     // the browser's profile: "webview[-<profile>]"
  std::filesystem::path staging;     // dropped files: "soltos[-<profile>]"
  std::filesystem::path updates;     // update downloads: "atualizacao[-<profile>]"
};
// The error text names the folder that is missing ("pasta de dados do usuário", "pasta local do
// usuário").
std::variant<ProfilePaths, std::string> profile_paths(
    const EnvSettings& settings, const std::optional<std::filesystem::path>& data_home,
    const std::optional<std::filesystem::path>& cache_home);

// XDG folders of this user: roaming data ($XDG_DATA_HOME or ~/.local/share), the web-view data
// root ($XDG_CACHE_HOME or ~/.cache) and the Videos folder (user-dirs.dirs); none when neither
// the variable nor HOME gives an absolute path.
std::optional<std::filesystem::path> user_data_home();
std::optional<std::filesystem::path> user_cache_home();
std::optional<std::filesystem::path> user_videos_dir();

// The signal by which a second program started on a profile in use asks the program that holds
// it to bring its main window forward (only a process of the same user can send it).
inline constexpr int kShowMainWindowSignal = SIGUSR1;

// Why start-up stops when another program holds the profile: "O perfil <profile> já está em uso
// por outro Ondix Viewer." ("padrão" without a profile).
std::string profile_in_use_text(const EnvSettings& settings);
// Why start-up stops when the profile's lock cannot be taken at all: "O perfil <profile> não pôde
// ser travado: <error>".
std::string profile_not_locked_text(const EnvSettings& settings, const std::string& error);

// The main window's title: "Ondix Viewer", or "Ondix Viewer (<profile>)".
std::string main_window_title(const EnvSettings& settings);

// Starts the installed update once the application has exited with status 0. Safe from any
// thread.
using RestartHook = std::function<void(const InstalledUpdate& installed)>;

// Registers every subsystem's commands in `app.commands`, handing each what it needs: the active
// profile to the unattended-access commands, the runtime to the streaming test page. Runs once on
// the main thread before the shell runs; the states that the bodies inject are managed by
// `app_setup` afterwards (a call before that is refused, naming the missing state).
void register_commands(const AppHandle& app, const EnvSettings& settings);

// The setup hook, over the environment read once at start. Returns an error text ("pasta de
// dados do usuário", "pasta local do usuário", each with the folder refused; the profile in use;
// "janela principal") when start-up must stop.
std::optional<std::string> app_setup(const AppHandle& app, const EnvSettings& settings,
                                     RestartHook restart, bool streaming_test);

}  // namespace ondix::app
