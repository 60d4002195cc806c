// The file commands: transfers (choose, send, download, cancel, list), browsing (local and remote
// roots and pages), the two raw byte formats of the "file" channel through the page (block
// batches in, pull replies out), showing a received file in its folder, the clipboard permission
// and state, and the file log. Every body receives the managed `AppFiles` as `app`; a failed body
// answers with the files family's error body {codigo, detalhe?}.
#pragma once

#include "app/comandos/registro.h"

namespace ondix::app {

// Threading: registered by the entry on the main thread before the shell runs; the bodies run
// as app/comandos/registro.h says (sync ones on the shell's event loop, async ones as tasks on
// the runtime, concurrently).
void register_file_commands(CommandRegistry& registry);

}  // namespace ondix::app
