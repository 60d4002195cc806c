// The account commands (`ox_conta_*`) and the start of the account client.
//
// Every command receives the managed `AccountState` as `conta`, answers a JSON text with its keys
// in their documented order, and fails with the account family's body {codigo, tentarEmSecs?}.
// Passwords and codes are read as secret arguments before anything else and wiped on every path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/comandos/handle.h"
#include "app/comandos/registro.h"
#include "app/conta/estado.h"

namespace ondix::app {

// Nothing beyond the registry: the account state is built by `start_account_client` during setup,
// after the registration, and injected into each call.
struct ContaDeps {};

// Threading: registered by setup on the main thread before the shell runs; the bodies run as
// tasks on the runtime, concurrently, and reach the account service through the state's client
// (its requests run on the blocking pool).
void register_conta(CommandRegistry& registry, ContaDeps deps);

// Builds the account-service client for `server` (none when the address or TLS is refused, with a
// warning), creates the state with events going to every window, and starts the session loader.
std::shared_ptr<conta::AccountState> start_account_client(
    const AppHandle& app, std::shared_ptr<sessao::AppState> state, const std::string& server,
    const std::optional<std::string>& profile);

}  // namespace ondix::app
