// The JSON records through which the web UI sees the file side, their enumerations, and the
// process-wide registry of the last record emitted for every transfer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/control_message.h"

namespace ondix::arquivos {

enum class DirecaoTransferencia : std::uint8_t { Envio = 0, Recebimento = 1 };
enum class Origem : std::uint8_t { Local = 0, Remoto = 1 };
enum class AcaoAtividade : std::uint8_t { Baixando = 0, Enviando = 1 };
enum class EstadoTransferencia : std::uint8_t {
  Aguardando,
  Transferindo,
  Retomando,
  Pausado,
  Verificando,
  Concluida,
  Falhou,
  Cancelada
};
enum class CodigoFs : std::uint8_t {
  NotFound,
  AccessDenied,
  NotAllowed,
  SemSessao,
  TempoEsgotado,
  Interno
};

std::string_view to_string(DirecaoTransferencia v);
std::string_view to_string(Origem v);
std::string_view to_string(AcaoAtividade v);
std::string_view to_string(EstadoTransferencia v);
std::string_view to_string(CodigoFs v);
inline bool is_final(EstadoTransferencia e) {
  return e == EstadoTransferencia::Concluida || e == EstadoTransferencia::Falhou ||
         e == EstadoTransferencia::Cancelada;
}
// "not_found", "access_denied", "not_allowed" keep their names; "unknown" becomes "interno".
CodigoFs codigo_from_fs_error(protocol::FsErrorCode c);

struct TransferRecord {
  std::uint32_t id = 0;
  std::string session_id;  // hyphenated UUID
  std::string nome;
  DirecaoTransferencia direcao = DirecaoTransferencia::Envio;
  std::uint64_t tamanho = 0, transferido = 0;
  EstadoTransferencia estado = EstadoTransferencia::Aguardando;
  std::optional<std::string> motivo;
  std::optional<Origem> cancelada_por;
  std::optional<std::string> pasta;
  std::uint64_t criada_em = 0;
  bool perigoso = false;
  bool operator==(const TransferRecord&) const = default;
};
// The event payload (keys sorted by byte value) and the command text (declaration order).
std::string transfer_record_event_json(const TransferRecord& r);
std::string transfer_record_text(const TransferRecord& r);
std::string transfer_list_text(const std::vector<TransferRecord>& list);

struct FileActivity {
  std::string session_id;
  std::uint32_t transfer_id = 0;
  std::string parceiro, nome;
  AcaoAtividade acao = AcaoAtividade::Baixando;
  bool fim = false;
};
std::string file_activity_event_json(const FileActivity& a);

// {caminho, rotulo, tipo} per root ("other" is written "pasta"), as a JSON array.
std::string fs_roots_text(const std::vector<protocol::FsRoot>& roots);
// {caminho, entradas: [{nome, pasta, tamanho, modificado}], proximoCursor}
std::string serialize_listing_page(const protocol::FsListResult& page);
struct IgnoredPath {
  std::string caminho, motivo;
};
// {ids, ignorados: [{caminho, motivo}]}
std::string serialize_send_result(const std::vector<std::uint32_t>& ids,
                                  const std::vector<IgnoredPath>& ignorados);
struct FsCommandError {
  CodigoFs codigo = CodigoFs::Interno;
  std::optional<std::string> detalhe;
};
std::string fs_command_error_json(const FsCommandError& e);

// The process-wide copy of the last emitted record of every transfer. Thread-safe. Records are
// kept per (session, id): a peer chooses the ids of the transfers it starts, so the same id may
// name this user's own transfer in another session.
class TransferRegistry {
 public:
  void store(const TransferRecord& r);
  void forget(const std::string& session_id, std::uint32_t id);
  // Every record of a session whose files have ended.
  void forget_session(const std::string& session_id);
  // All records, by criada_em, ties by id.
  std::vector<TransferRecord> list() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, TransferRecord> records_;
};
using TransferRegistryHandle = std::shared_ptr<TransferRegistry>;
void sort_records(std::vector<TransferRecord>& list);

}  // namespace ondix::arquivos
