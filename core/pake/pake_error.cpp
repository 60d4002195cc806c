/*
 * Turns an authentication error into its Portuguese display text, picking the sentence by kind;
 * only an out-of-order error also puts its message name into the text.
 */
#include "core/pake/pake_error.h"

#include <fmt/format.h>

namespace ondix::pake {

std::string pake_error_fmt(const PakeError& e) {
  using K = PakeError::Kind;
  switch (e.kind) {
    case K::OutsideAuth:
      return "mensagem fora da autenticação recebida antes de auth.result ok";
    case K::OutOfOrder:
      // With kind_name "pake.msg" this gives "mensagem pake.msg fora de ordem ou duplicada". The
      // view must still point to live text here.
      return fmt::format("mensagem {} fora de ordem ou duplicada", e.kind_name);
    case K::AlreadyStarted:
      return "autenticação já iniciada";
    case K::InvalidSpake2:
      return "mensagem SPAKE2 inválida";
    case K::CommitMismatch:
      return "nonce do controlador não confere com o compromisso";
    case K::ConfirmMismatch:
      return "confirmação do outro lado não confere (senha ou fingerprint DTLS divergente)";
    case K::SuccessWithoutConfirm:
      return "host declarou sucesso sem confirmação válida";
    case K::AlreadyEnded:
      return "autenticação já encerrada";
    case K::InvalidFixedParams:
      return "sal ou parâmetros da senha fixa recebidos do host são inválidos";
    case K::KeyDerivation:
      return "falha interna na derivação de chaves";
  }
  // Reached only when kind holds a value outside the listed cases.
  return "erro de autenticação";
}

}  // namespace ondix::pake
