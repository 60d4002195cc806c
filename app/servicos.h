// What the application's start-up, windows and exit use of the subsystems that are built
// elsewhere (input injection, recording, files, tray, updates, unattended access),
// each with the least its service contract asks until that subsystem provides the real one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/gravacao/gravador.h"
#include "app/gravacao/permissao.h"
#include "app/handle.h"

namespace ondix::app {

// Input injection: tells every input thread to end and gives them together 1 s to confirm that
// they released every held key and button.
void stop_input_thread();

// Recording: the recorder and its save at exit (gravacao/gravador.h).
using gravacao::RecorderState;
using gravacao::save_recording_on_exit;

// The microphone permission (gravacao/permissao.h): every browser the shell starts from now on
// hands its DevTools pipe to `slot`, which denies its prompts and grants the microphone only
// while armed. Called before the first window opens. `label` names the window the arming is
// for; the grant reaches the program's origin, which every window shares.
using gravacao::MicPermissionState;
void install_permission_handler(const AppHandle& app, const std::string& label,
                                const std::shared_ptr<MicPermissionState>& slot);

// Files: deletes partial downloads older than 7 days; how many, or an error text.
std::variant<std::size_t, std::string> clean_old_partials();

// Brings the main window forward (opening it again when it was hidden or closed).
void show_main_window(const AppHandle& app);

}  // namespace ondix::app
