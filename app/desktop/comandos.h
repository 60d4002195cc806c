// The commands of the desktop pieces: the recent connections and the updater.
#pragma once

#include "app/comandos/handle.h"
#include "app/comandos/registro.h"

namespace ondix::app {

// Threading: registered by the entry on the main thread before the shell runs; the bodies run
// as app/comandos/registro.h says (sync ones on the shell's event loop, async ones as tasks on
// the runtime, concurrently).
void register_desktop_commands(CommandRegistry& registry, const AppHandle& app);

}  // namespace ondix::app
