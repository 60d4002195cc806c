// Test builds only: the tests sign their packages with a key of their own.
#include <cstdlib>

#include "app/desktop/atualizacao_app.h"

namespace ondix::app {

std::string update_public_key() {
  if (const char* k = std::getenv("ONDIX_TESTE_CHAVE_ATUALIZACAO"); k != nullptr && k[0] != '\0')
    return k;
  return "RWRFpcGSWseS8623kJgGhG6r9nxPAhjquOfQnyEx8lEe7Y3VFCASwYjC";
}

}  // namespace ondix::app
