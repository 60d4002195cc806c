// The ordinary side of the unattended-access configuration, and loading the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/nao_assistido/configurator.h"
#include "app/nao_assistido/elevation_launcher.h"
#include "core/base/command_error.h"
#include "core/base/secret.h"
#include "core/nao_assistido/settings_file.h"

namespace ondix::app::nao_assistido {

struct ChannelTimeouts {
  // For the elevated copy to connect, counted from its launch (the user answers a prompt).
  std::chrono::milliseconds connect{300'000};
  // For each wait of one read or write on the channel.
  std::chrono::milliseconds io{60'000};
  // For the copy to end after its reply (only its status is logged).
  std::chrono::milliseconds exit{10'000};
};

// Everything the configuration needs from its surroundings; tests replace any part.
struct UnattendedContext {
  ondix::nao_assistido::UnattendedPaths paths;
  std::filesystem::path channel_base = ondix::nao_assistido::kDefaultChannelBase;
  std::shared_ptr<ElevationLauncher> launcher = std::make_shared<PkexecLauncher>();
  ChannelTimeouts timeouts;
  std::function<bool()> is_elevated = is_process_elevated;
};

// Switches unattended access on (password and authorised IDs) or off for `perfil`. Checks the
// request, then writes in place when this process runs as root, or else launches the elevated
// copy and hands it the request over a fresh private channel, accepting only the process it
// launched. Takes the password and wipes it on every path. Blocking (up to the connect wait plus
// the I/O waits): run it on the blocking pool.
std::optional<ondix::CommandError> configure_unattended(bool ligar,
                                                        std::optional<SecretString> senha,
                                                        std::vector<std::uint64_t> ids,
                                                        const std::optional<std::string>& perfil,
                                                        const UnattendedContext& context);

// The settings of `perfil`; a missing file gives the empty settings silently, a refused one the
// empty settings with a warning. Never fails. Blocking.
ondix::nao_assistido::UnattendedConfig load_unattended_config(
    const std::optional<std::string>& perfil, const ondix::nao_assistido::UnattendedPaths& paths);

}  // namespace ondix::app::nao_assistido
