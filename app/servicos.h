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
#include "app/handle.h"

namespace ondix::app {

struct WindowEventState;

// Input injection: tells every input thread to end and gives them together 1 s to confirm that
// they released every held key and button.
void stop_input_thread();

// Recording: the recorder and its save at exit (gravacao/gravador.h).
using gravacao::RecorderState;
using gravacao::save_recording_on_exit;

// The microphone permission: granted to the main page only until the armed deadline.
struct MicPermissionState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
void arm_microphone(MicPermissionState& slot);
void install_permission_handler(const AppHandle& app, const std::string& label,
                                const std::shared_ptr<MicPermissionState>& slot);

// Files: deletes partial downloads older than 7 days; how many, or an error text.
std::variant<std::size_t, std::string> clean_old_partials();

// Brings the main window forward (opening it again when it was hidden or closed).
void show_main_window(const AppHandle& app);


// The indicator window and its delayed position saving.
struct IndicatorSaveState {};
std::optional<std::string> open_indicator_window(const AppHandle& app,
                                                 const WindowEventState& state);
void on_indicator_window_event(const WindowEventState& state, int x, int y);

}  // namespace ondix::app
