// The elevated side of the unattended-access configuration: the copy of the program started
// with "--configurar-nao-assistido <canal>" connects to the ordinary program's channel, reads one
// request, applies it, answers, and ends with a status:
//   0 reply sent, "ok" true;  1 reply sent, "ok" false;  2 no valid channel name;
//   3 not running as root;    4 the channel could not be opened, read or written, or the request
//                               frame was too long.
// Runs on the main thread before any window or UI exists; single-threaded, blocking.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/unattended/channel.h"
#include "core/unattended/settings_file.h"

namespace ondix::app::nao_assistido {

// Effective uid 0.
bool is_process_elevated();

struct ElevatedOptions {
  unattended::UnattendedPaths paths;
  std::filesystem::path channel_base = unattended::kDefaultChannelBase;
  std::function<bool()> is_elevated = is_process_elevated;
};

int run_elevated_configurator(const std::optional<std::string>& channel,
                              const ElevatedOptions& options);

}  // namespace ondix::app::nao_assistido
