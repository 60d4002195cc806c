/*
 * Picks an error's text by kind, reading at most the one field belonging to it.
 */
#include "input/input_error.h"

#include <fmt/format.h>

namespace ondix::input {

std::string InputError::message() const {
  switch (kind) {
    case Kind::PermissionDenied:
      return "permissão de acessibilidade negada";
    case Kind::UnmappedKey:
      // Width 6 counts the 0x prefix: usage 0x3b gives 0x003b.
      return fmt::format("código HID sem mapeamento: {:#06x}", usage);
    case Kind::DisplayNotFound:
      return fmt::format("monitor não encontrado: {}", capture::debug_form(display));
    case Kind::Os:
      return fmt::format("erro do sistema: {}", os_text);
  }
  // Reached only by a kind outside the enumerators.
  return "erro do sistema";
}

}  // namespace ondix::input
