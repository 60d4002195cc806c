// The commands whose bodies the application core holds, registered in one call. Other
// subsystems register theirs the same way, each with its own function.
#pragma once

#include "app/comandos/registro.h"
#include "app/comandos/handle.h"

namespace ondix::app {

void register_core_commands(CommandRegistry& registry, const AppHandle& app);

}  // namespace ondix::app
