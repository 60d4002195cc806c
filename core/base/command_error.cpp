/*
 * Gives error codes their two fixed spellings, both from one table, and builds from them the log
 * text and the JSON of a CommandError.
 */
#include "core/base/command_error.h"

namespace ondix {
namespace {

struct Names {
  std::string_view wire, debug;
};
// Rows follow the order of CodigoErro, as the code's value is the index; the "interno" row must
// stay last, being the fallback.
constexpr Names kNames[] = {{"servidor_offline", "ServidorOffline"},
                            {"id_invalido", "IdInvalido"},
                            {"chamada_em_andamento", "ChamadaEmAndamento"},
                            {"sessao_inexistente", "SessaoInexistente"},
                            {"sessao_em_andamento", "SessaoEmAndamento"},
                            {"sem_atualizacao", "SemAtualizacao"},
                            {"elevacao_recusada", "ElevacaoRecusada"},
                            {"senha_curta", "SenhaCurta"},
                            {"interno", "Interno"}};

const Names& names(CodigoErro code) {
  const auto i = static_cast<std::size_t>(code);
  // A negative code turns into a huge index, so it ends on the last row just as 9 does with these
  // nine rows.
  return i < std::size(kNames) ? kNames[i] : kNames[std::size(kNames) - 1];
}

}  // namespace

std::string_view to_string(CodigoErro code) { return names(code).wire; }
std::string_view debug_name(CodigoErro code) { return names(code).debug; }

std::string CommandError::text() const {
  std::string out(debug_name(codigo));
  if (detalhe) out += ": " + *detalhe;
  return out;
}

nlohmann::json CommandError::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["codigo"] = std::string(to_string(codigo));
  if (detalhe) j["detalhe"] = *detalhe;
  return j;
}

}  // namespace ondix
