// The commands whose bodies the application core holds, registered in one call. Other
// subsystems register theirs the same way, each with its own function.
#pragma once

#include "app/comandos/handle.h"
#include "app/comandos/registro.h"

namespace ondix::app {

// Threading: registered by the entry on the main thread before the shell runs; the bodies run
// as app/comandos/registro.h says (sync ones on the shell's event loop, async ones as tasks on
// the runtime, concurrently).
void register_core_commands(CommandRegistry& registry, const AppHandle& app);

}  // namespace ondix::app
