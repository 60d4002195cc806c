// The file commands: transfers (choose, send, download, cancel, list), browsing (local and remote
// roots and pages), the two raw byte formats of the "file" channel through the page (block
// batches in, pull replies out), showing a received file in its folder, the clipboard permission
// and state, and the file log. Every body receives the managed `AppFiles` as `app`; a failed body
// answers with the files family's error body {codigo, detalhe?}.
#pragma once

#include "app/comandos/registro.h"

namespace ondix::app {

void register_file_commands(CommandRegistry& registry);

}  // namespace ondix::app
