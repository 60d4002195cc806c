// The commands whose bodies the command layer holds, registered in one call: the session core's
// commands (calls, access requests, sessions, the WebRTC relay, the control path), the two
// unattended-access commands and the reports of the test pages. Every session and unattended body
// receives the session core's `sessao::AppState` as `app`; a failed body answers with the session
// family's error body.
#pragma once

#include <optional>
#include <string>

#include "app/comandos/registro.h"
#include "app/nao_assistido/configure.h"

namespace ondix::app {

// What the unattended-access commands work with besides the session core: the active profile,
// whose settings file they configure and reload, and the configuration's surroundings (settings
// folder, elevation launcher, channel, waits).
struct ComandosDeps {
  std::optional<std::string> perfil;
  nao_assistido::UnattendedContext contexto;
};

// Threading: registered by setup on the main thread before the shell runs; the bodies run as
// app/comandos/registro.h says (sync ones on the shell's event loop, async ones as tasks on the
// runtime, concurrently). The unattended bodies do their file and process work on the
// application state's blocking pool and share `deps` between concurrent calls, read-only.
void register_comandos(CommandRegistry& registry, ComandosDeps deps);

}  // namespace ondix::app
