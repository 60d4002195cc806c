/*
 * Answers from one constant table whether a window label may call an operation, with refusal as
 * the default: an operation without a row and a label without a column both give false.
 */
#include "shell/permissions.h"

#include <array>

namespace ondix::shell {
namespace {

// A new label needs a column here, a value in each row and a branch in operation_allowed.
struct Grant {
  std::string_view op;
  bool main;
  bool indicador;
};

// Each op may have one row only, since the lookup stops at the first match.
constexpr std::array kGrants{
    Grant{"evento.ouvir", true, true},      Grant{"evento.emitir", true, true},
    Grant{"app.versao", true, true},        Grant{"janela.maximizada", true, true},
    Grant{"janela.maximizar", true, false}, Grant{"janela.restaurar", true, false},
    Grant{"janela.fechar", false, true},    Grant{"janela.definir_titulo", false, true},
};

}  // namespace

bool operation_allowed(std::string_view label, std::string_view op) {
  for (const auto& g : kGrants) {
    if (g.op != op) continue;
    if (label == "main") return g.main;
    if (label == "indicador") return g.indicador;
    return false;
  }
  return false;
}

std::string not_allowed_text(std::string_view op) {
  std::string out = "Command ";
  out += op;
  out += " not allowed by ACL";
  return out;
}

}  // namespace ondix::shell
