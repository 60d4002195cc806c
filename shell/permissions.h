// Which built-in shell operations each window may call (the program's own commands are not
// listed here: every page of our origin may call every command, and each command decides itself
// what it refuses).
#pragma once

#include <string>
#include <string_view>

namespace ondix::shell {

// Operations the pages use:
//   "evento.ouvir", "evento.emitir"          events            main, indicador
//   "app.versao"                             version query     main, indicador
//   "janela.maximizada"                      window query      main, indicador
//   "janela.maximizar", "janela.restaurar"   maximise/restore  main
//   "janela.fechar", "janela.definir_titulo" close, set title  indicador
// A window with any other label may call none of them.
bool operation_allowed(std::string_view label, std::string_view op);

// The refusal text for an operation that is not allowed.
std::string not_allowed_text(std::string_view op);

}  // namespace ondix::shell
