// The recording family of IPC commands (`ox_gravacao_iniciar`, `_bloco`, `_finalizar`,
// `_descartar`, `_mostrar`, `_estado`) over the recorder of gravador.h, injected as `gravador`,
// and `ox_gravacao_armar_microfone` over the microphone permission, injected as `arme`.
// A failed command answers {"codigo": code} and nothing else.
#pragma once

#include "app/comandos/registro.h"

namespace ondix::app {

// Threading: registered by the entry on the main thread before the shell runs; the bodies run
// as app/comandos/registro.h says (sync ones on the shell's event loop, async ones as tasks on
// the runtime, concurrently).
void register_recording_commands(CommandRegistry& r);

}  // namespace ondix::app
