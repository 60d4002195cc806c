// The file commands: transfers (choose, send, download, cancel, list), browsing (local and remote
// roots and pages), the two raw byte formats of the "file" channel through the page (block
// batches in, pull replies out), showing a received file in its folder, the clipboard permission
// and state, and the file log. Every body receives the managed `AppFiles` as `app`; a failed body
// answers with the files family's error body {codigo, detalhe?}.
#pragma once

#include "app/comandos/registro.h"

namespace ondix::app {

// Nothing beyond the registry: every body finds the file sessions, built by setup after the
// registration, as the managed `AppFiles`.
struct ArquivosDeps {};

// Threading: registered by setup on the main thread before the shell runs. The sync bodies
// (clipboard permission and state, the file log) run on the shell's event loop; the async ones
// run as tasks on the runtime, concurrently, and do their disk work on the blocking pool.
void register_arquivos(CommandRegistry& registry, ArquivosDeps deps);

}  // namespace ondix::app
