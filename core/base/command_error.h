// The error of a command in the application's vocabulary, as the web UI and the log know it: one
// code and an optional text for the user or the log. Session, WebRTC, control, unattended-access
// and update commands answer with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondix {

enum class CodigoErro {
  ServidorOffline,
  IdInvalido,
  ChamadaEmAndamento,
  SessaoInexistente,
  SessaoEmAndamento,
  SemAtualizacao,
  ElevacaoRecusada,
  SenhaCurta,
  Interno,
};

// Wire name: "servidor_offline", "id_invalido", … ("interno" for a value out of range).
std::string_view to_string(CodigoErro code);
// "ServidorOffline", … as written in log records and texts.
std::string_view debug_name(CodigoErro code);

struct CommandError {
  CodigoErro codigo = CodigoErro::Interno;
  std::optional<std::string> detalhe;

  bool operator==(const CommandError&) const = default;
  // "IdInvalido" or "IdInvalido: lista de IDs grande demais".
  std::string text() const;
  // {"codigo": …, "detalhe": …}, "detalhe" omitted when absent.
  nlohmann::json to_json() const;
};

inline CommandError interno(std::string detalhe) {
  return {CodigoErro::Interno, std::move(detalhe)};
}

}  // namespace ondix
