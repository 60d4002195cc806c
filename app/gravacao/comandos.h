// The recording family of IPC commands (`ox_gravacao_iniciar`, `_bloco`, `_finalizar`,
// `_descartar`, `_mostrar`, `_estado`) over the recorder of gravador.h, injected as `gravador`,
// and `ox_gravacao_armar_microfone` over the microphone permission, injected as `arme`.
// A failed command answers {"codigo": code} and nothing else.
#pragma once

#include "app/comandos/registro.h"

namespace ondix::app {

// Nothing beyond the registry: the recorder, the notice and the microphone permission are built
// by setup after the registration and injected into each call.
struct GravacaoDeps {};

// Threading: registered by setup on the main thread before the shell runs. `ox_gravacao_estado`
// runs on the shell's event loop; the others run as tasks on the runtime, concurrently (the
// recorder takes its own asynchronous lock and writes its files on the blocking pool).
void register_gravacao(CommandRegistry& registry, GravacaoDeps deps);

}  // namespace ondix::app
