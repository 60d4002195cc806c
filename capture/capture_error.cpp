/*
 * Builds the Portuguese display text of a capture error from its kind and payload, and the plain
 * text of a failed platform call.
 */
#include "capture/capture_error.h"

#include <fmt/format.h>

namespace ondix::capture {

std::string debug_form(DisplayId id) { return fmt::format("DisplayId({})", id.value); }

std::string CaptureError::message() const {
  switch (kind) {
    case Kind::DisplayNotFound:
      return fmt::format("monitor não encontrado: {}", debug_form(display));
    case Kind::PermissionDenied:
      return "permissão de gravação de tela negada";
    case Kind::NotStarted:
      return "captura não iniciada";
    case Kind::AccessLost:
      return "acesso à tela perdido";
    case Kind::Os:
      return fmt::format("erro do sistema: {}", os_text);
  }
  // Each case above returns, so this is reached only by a `kind` outside the enumerators.
  return "erro do sistema";
}

std::string os_failure(std::string_view operation, std::string_view system_message,
                       std::uint32_t code) {
  // Code 10 is padded to "(0x0000000A)".
  if (system_message.empty()) return fmt::format("{}: (0x{:08X})", operation, code);
  return fmt::format("{}: {} (0x{:08X})", operation, system_message, code);
}

}  // namespace ondix::capture
