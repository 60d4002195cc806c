// The commands of the desktop pieces: the recent connections and the updater.
#pragma once

#include "app/comandos/registro.h"

namespace ondix::app {

// Nothing beyond the registry: the recent connections and the updater are built by setup after
// the registration and injected into each call.
struct AreaDeTrabalhoDeps {};

// Threading: registered by setup on the main thread before the shell runs. The recent
// connections' bodies run on the shell's event loop; the updater's run as tasks on the runtime,
// concurrently (the updater keeps each of its slots behind an asynchronous lock).
void register_area_de_trabalho(CommandRegistry& registry, AreaDeTrabalhoDeps deps);

}  // namespace ondix::app
