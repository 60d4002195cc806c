// The commands of the desktop pieces: the recent connections and the updater.
#pragma once

#include "app/comandos/registro.h"
#include "app/comandos/handle.h"

namespace ondix::app {

void register_desktop_commands(CommandRegistry& registry, const AppHandle& app);

}  // namespace ondix::app
