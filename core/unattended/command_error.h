// The error value of the unattended-access operations, in the application's command-error
// vocabulary: a code the UI knows and an optional text for the user or the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondix::unattended {

// The codes these operations produce (a subset of the application's command-error codes).
enum class ErrorCode { IdInvalido, ElevacaoRecusada, SenhaCurta, Interno };

// Wire name ("id_invalido", "elevacao_recusada", "senha_curta", "interno").
std::string_view error_code_name(ErrorCode code);
// Debug name ("IdInvalido", ...), used where the code is written into a text.
std::string_view error_code_debug(ErrorCode code);

struct CommandError {
  ErrorCode codigo = ErrorCode::Interno;
  std::optional<std::string> detalhe;

  bool operator==(const CommandError&) const = default;
  // "IdInvalido" or "IdInvalido: lista de IDs grande demais".
  std::string text() const;
  // {"codigo": …, "detalhe": …}, "detalhe" omitted when absent.
  nlohmann::json to_json() const;
};

inline CommandError interno(std::string detalhe) {
  return {ErrorCode::Interno, std::move(detalhe)};
}

}  // namespace ondix::unattended
