#include "core/unattended/command_error.h"

namespace ondix::unattended {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::IdInvalido:
      return "id_invalido";
    case ErrorCode::ElevacaoRecusada:
      return "elevacao_recusada";
    case ErrorCode::SenhaCurta:
      return "senha_curta";
    case ErrorCode::Interno:
      break;
  }
  return "interno";
}

std::string_view error_code_debug(ErrorCode code) {
  switch (code) {
    case ErrorCode::IdInvalido:
      return "IdInvalido";
    case ErrorCode::ElevacaoRecusada:
      return "ElevacaoRecusada";
    case ErrorCode::SenhaCurta:
      return "SenhaCurta";
    case ErrorCode::Interno:
      break;
  }
  return "Interno";
}

std::string CommandError::text() const {
  std::string out(error_code_debug(codigo));
  if (detalhe) out += ": " + *detalhe;
  return out;
}

nlohmann::json CommandError::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["codigo"] = std::string(error_code_name(codigo));
  if (detalhe) j["detalhe"] = *detalhe;
  return j;
}

}  // namespace ondix::unattended
