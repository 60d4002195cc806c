/*
 * Keeps recent file operations in memory and turns them into JSON for the interface. An entry is
 * stamped on creation, appended under a mutex and later read through a snapshot, which is a copy,
 * so formatting needs no lock. The names for the text log and those for the interface come from
 * separate functions, so one set can change without the other.
 */
#include "core/arquivos/file_log.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/base/log.h"

namespace ondix::arquivos {
namespace {
const char* direcao_name(DirecaoOperacao d) {
  return d == DirecaoOperacao::Recebido ? "Recebido" : "Enviado";
}
const char* resultado_name(ResultadoOperacao r) {
  switch (r) {
    case ResultadoOperacao::Concluido:
      return "Concluido";
    case ResultadoOperacao::Falhou:
      return "Falhou";
    case ResultadoOperacao::Cancelado:
      return "Cancelado";
    case ResultadoOperacao::Recusado:
      return "Recusado";
  }
  // Reached only by a value outside the enum, which then counts as a failure.
  return "Falhou";
}
const char* resultado_ui(ResultadoOperacao r) {
  switch (r) {
    case ResultadoOperacao::Concluido:
      return "concluido";
    case ResultadoOperacao::Falhou:
      return "falhou";
    case ResultadoOperacao::Cancelado:
      return "cancelado";
    case ResultadoOperacao::Recusado:
      return "recusado";
  }
  return "falhou";
}
}  // namespace

OperacaoArquivo new_log_entry(std::string nome, std::uint32_t transfer_id, DirecaoOperacao direcao,
                              std::uint64_t tamanho, ResultadoOperacao resultado) {
  return {std::move(nome), std::chrono::system_clock::now(), tamanho, transfer_id, direcao,
          resultado};
}

void FileLog::append(OperacaoArquivo entry) {
  static auto& log = ondix::log::get("ondix_core::files::registro");
  // The file name stays out of the log.
  log.info("operação de arquivo transfer_id={} direcao={} tamanho={} resultado={}",
           entry.transfer_id, direcao_name(entry.direcao), entry.tamanho,
           resultado_name(entry.resultado));
  // Taken after the log line is written, so the mutex covers only the queue. At 1000 entries the
  // oldest is dropped before the new one is added, so the bound is never exceeded.
  std::lock_guard lock(mutex_);
  while (entries_.size() >= kBound) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<OperacaoArquivo> FileLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::uint64_t epoch_millis(std::chrono::system_clock::time_point t) {
  const auto d = t.time_since_epoch();
  if (d.count() < 0) return 0;
  // Splits the time into whole seconds and the remaining milliseconds, so that overflow can be
  // checked before multiplying. For 1.5 s this gives 1 and 500, and the result is 1500.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The test is rearranged so that it cannot overflow itself: s * 1000 + ms fits exactly when s is
  // at most (kMax - ms) / 1000.
  if (s > (kMax - static_cast<std::uint64_t>(ms)) / 1000) return kMax;
  return s * 1000 + static_cast<std::uint64_t>(ms);
}

// The ordered type keeps the keys in insertion order. The transfer id is left out of the interface
// form.
static nlohmann::ordered_json entry_json(const OperacaoArquivo& e) {
  nlohmann::ordered_json j;
  j["nome"] = e.nome;
  j["direcao"] = e.direcao == DirecaoOperacao::Recebido ? "recebido" : "enviado";
  j["horario"] = epoch_millis(e.horario);
  j["tamanho"] = e.tamanho;
  j["resultado"] = resultado_ui(e.resultado);
  return j;
}

std::string log_entry_for_ui(const OperacaoArquivo& e) {
  // File names may hold bytes that are not valid UTF-8. The replace handler substitutes them,
  // where the default would throw. The indent of -1 gives a single line.
  return entry_json(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string file_log_for_ui(const std::vector<OperacaoArquivo>& entries) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) arr.push_back(entry_json(e));
  // An empty list gives "[]", because arr is created as an array and not as null.
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ondix::arquivos
