// The elevated side of the unattended-access configuration: the copy of the program started
// with "--configurar-nao-assistido <canal>" connects to the ordinary program's channel, reads one
// request, applies it, answers, and ends with a status:
//   0 reply sent, "ok" true;  1 reply sent, "ok" false;  2 no valid channel name;
//   3 not running as root;    4 the channel could not be opened, read or written, or the request
//                               frame was too long.
// Runs on the main thread before any window or UI exists; single-threaded, blocking.
//
// The channel's name is public (it is on the copy's command line), so the copy trusts nothing
// found under it: the folder must be a real folder (not a link) owned by the user who asked for
// the elevation (pkexec's PKEXEC_UID) with mode 0700, and the process listening on the socket
// must be that user's and this copy's parent (the ordinary program, which pkexec replaced
// itself in). Anything else ends the copy with 4 before a byte is read.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/nao_assistido/channel.h"
#include "core/nao_assistido/settings_file.h"

namespace ondix::app::nao_assistido {

// The switch that turns this process into the elevated unattended-access configurator
// (compared byte for byte, only as the first argument).
inline constexpr std::string_view kConfiguratorSwitch = "--configurar-nao-assistido";

// Effective uid 0.
bool is_process_elevated();

// The uid pkexec puts in PKEXEC_UID: the user who asked for the elevation. None when the variable
// is missing or is not a plain decimal uid.
std::optional<uid_t> uid_from_pkexec();

struct ElevatedOptions {
  ondix::nao_assistido::UnattendedPaths paths;
  std::filesystem::path channel_base = ondix::nao_assistido::kDefaultChannelBase;
  std::function<bool()> is_elevated = is_process_elevated;
  std::function<std::optional<uid_t>()> asking_uid = uid_from_pkexec;
  // The process that must be listening on the channel.
  std::function<pid_t()> parent = [] { return getppid(); };
};

// The product's entry passes no options: the defaults above.
int run_elevated_configurator(const std::optional<std::string>& channel,
                              const ElevatedOptions& options = {});

}  // namespace ondix::app::nao_assistido
