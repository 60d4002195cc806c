/*
 * Returns one fixed public key, compiled in, with no run-time override.
 */
#include "app/desktop/atualizacao_app.h"

namespace ondix::app {

std::string update_public_key() {
  return "RWRFpcGSWseS8623kJgGhG6r9nxPAhjquOfQnyEx8lEe7Y3VFCASwYjC";
}

}  // namespace ondix::app
