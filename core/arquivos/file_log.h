// The in-memory file-operation log: every file received, sent, refused, cancelled or failed
// since the program started, at most 1000 entries (the oldest go first). One per process,
// shared by every file session; any thread may append or take a snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ondix::arquivos {

enum class DirecaoOperacao : std::uint8_t { Recebido = 0, Enviado = 1 };
enum class ResultadoOperacao : std::uint8_t {
  Concluido = 0,
  Falhou = 1,
  Cancelado = 2,
  Recusado = 3
};

struct OperacaoArquivo {
  std::string nome;
  std::chrono::system_clock::time_point horario;
  std::uint64_t tamanho = 0;
  std::uint32_t transfer_id = 0;
  DirecaoOperacao direcao = DirecaoOperacao::Recebido;
  ResultadoOperacao resultado = ResultadoOperacao::Concluido;
};

// An entry stamped with the current wall-clock time.
OperacaoArquivo new_log_entry(std::string nome, std::uint32_t transfer_id, DirecaoOperacao direcao,
                              std::uint64_t tamanho, ResultadoOperacao resultado);

class FileLog {
 public:
  static constexpr std::size_t kBound = 1000;
  void append(OperacaoArquivo entry);
  std::vector<OperacaoArquivo> snapshot() const;  // oldest first

 private:
  mutable std::mutex mutex_;
  std::deque<OperacaoArquivo> entries_;
};
using FileLogHandle = std::shared_ptr<FileLog>;

// The UI form {nome, direcao, horario, tamanho, resultado} as compact JSON, and the array of a
// whole snapshot (the result of the file-log command).
std::string log_entry_for_ui(const OperacaoArquivo& e);
std::string file_log_for_ui(const std::vector<OperacaoArquivo>& entries);
// Milliseconds since the Unix epoch, saturating, 0 before the epoch.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point t);

}  // namespace ondix::arquivos
