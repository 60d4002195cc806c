// The updater as the application runs it: built at setup over the service the program uses,
// with the built-in signing key, the running program as the install target and the program's
// own exit steps and restart.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/comandos/handle.h"
#include "app/desktop/reinicio.h"
#include "app/sessao/app_state.h"

namespace ondix::app {

// The update-signing public key built into the program (minisign, one line). No build of the
// program takes another: the tests sign for a program of their own.
std::string update_public_key();

// "atualizacoes/latest.json" under the service's base address.
std::string manifest_url(std::string_view server_base);

// Registers `Atualizacao`, reports the good start of a program an install started, removes what
// an earlier install or download left behind and starts the background check; never fails.
// Downloads go to `download_dir`; the sessions of `sessions` hold an install back; an installed
// update calls `restart` and then ends the application with status 0. Called by setup on the
// event loop.
void start_updater(const AppHandle& app, std::string_view server_base,
                   std::filesystem::path download_dir, std::shared_ptr<sessao::AppState> sessions,
                   std::function<void(const InstalledUpdate& installed)> restart);

}  // namespace ondix::app
