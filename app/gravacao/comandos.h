// The recording family of IPC commands (`ox_gravacao_iniciar`, `_bloco`, `_finalizar`,
// `_descartar`, `_mostrar`, `_estado`) over the recorder of gravador.h, injected as `gravador`,
// and `ox_gravacao_armar_microfone` over the microphone permission, injected as `arme`.
// A failed command answers {"codigo": code} and nothing else.
#pragma once

#include "app/comandos/registro.h"

namespace ondix::app {

void register_recording_commands(CommandRegistry& r);

}  // namespace ondix::app
