/*
 * Turns transfer records, file activity, folder listings and errors into JSON text, and keeps a
 * mutex-guarded registry with the latest record for each session and transfer id. One template
 * builds a record for both JSON types: nlohmann::json sorts keys by name, while ordered_json keeps
 * insertion order, so events and query texts carry the same fields in a different order. Registry
 * listings are copies, sorted by creation time.
 */
#include "core/arquivos/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ondix::arquivos {
namespace {
// Invalid UTF-8 is replaced by U+FFFD where the library's default would throw; Linux file names
// can hold such bytes. The other arguments give compact output with non-ASCII characters left
// unescaped.
template <class J>
std::string dump(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `motivo` and `canceladaPor` are left out when unset, whereas `pasta` is always present and null
// when unset, so readers must handle both forms.
template <class J>
J record(const TransferRecord& r) {
  J j;
  j["id"] = r.id;
  j["sessionId"] = r.session_id;
  j["nome"] = r.nome;
  j["direcao"] = to_string(r.direcao);
  j["tamanho"] = r.tamanho;
  j["transferido"] = r.transferido;
  j["estado"] = to_string(r.estado);
  if (r.motivo) j["motivo"] = *r.motivo;
  if (r.cancelada_por) j["canceladaPor"] = to_string(*r.cancelada_por);
  j["pasta"] = r.pasta ? J(*r.pasta) : J(nullptr);
  j["criadaEm"] = r.criada_em;
  j["perigoso"] = r.perigoso;
  return j;
}
}  // namespace

std::string_view to_string(DirecaoTransferencia v) {
  return v == DirecaoTransferencia::Envio ? "envio" : "recebimento";
}
std::string_view to_string(Origem v) { return v == Origem::Local ? "local" : "remoto"; }
std::string_view to_string(AcaoAtividade v) {
  return v == AcaoAtividade::Baixando ? "baixando" : "enviando";
}
// The enumerator's number is the index into the table, with no range check. Reordering the enum
// changes the published names, and a new enumerator needs its entry at the matching position or
// the read goes past the end.
std::string_view to_string(EstadoTransferencia v) {
  static constexpr std::string_view k[] = {"aguardando",  "transferindo", "retomando", "pausado",
                                           "verificando", "concluida",    "falhou",    "cancelada"};
  return k[static_cast<int>(v)];
}
// Indexed by enumerator number as well, so table and enum must change together.
std::string_view to_string(CodigoFs v) {
  static constexpr std::string_view k[] = {"not_found",  "access_denied",  "not_allowed",
                                           "sem_sessao", "tempo_esgotado", "interno"};
  return k[static_cast<int>(v)];
}

CodigoFs codigo_from_fs_error(protocol::FsErrorCode c) {
  switch (c) {
    case protocol::FsErrorCode::NotFound:
      return CodigoFs::NotFound;
    case protocol::FsErrorCode::AccessDenied:
      return CodigoFs::AccessDenied;
    case protocol::FsErrorCode::NotAllowed:
      return CodigoFs::NotAllowed;
    case protocol::FsErrorCode::Unknown:
      return CodigoFs::Interno;
  }
  // Reached only by a value outside the named enumerators. With no default case above, compilers
  // can warn when a new one is not handled.
  return CodigoFs::Interno;
}

std::string transfer_record_event_json(const TransferRecord& r) {
  return dump(record<nlohmann::json>(r));
}
std::string transfer_record_text(const TransferRecord& r) {
  return dump(record<nlohmann::ordered_json>(r));
}
std::string transfer_list_text(const std::vector<TransferRecord>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : list) arr.push_back(record<nlohmann::ordered_json>(r));
  return dump(arr);
}

std::string file_activity_event_json(const FileActivity& a) {
  nlohmann::json j;
  j["sessionId"] = a.session_id;
  j["transferId"] = a.transfer_id;
  j["parceiro"] = a.parceiro;
  j["nome"] = a.nome;
  j["acao"] = to_string(a.acao);
  j["fim"] = a.fim;
  return dump(j);
}

std::string fs_roots_text(const std::vector<protocol::FsRoot>& roots) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : roots) {
    nlohmann::ordered_json j;
    j["caminho"] = r.path;
    j["rotulo"] = r.label;
    // Kind Other is published as "pasta"; the remaining kinds keep their protocol names.
    j["tipo"] = r.kind == protocol::FsRootKind::Other ? std::string_view("pasta")
                                                      : protocol::to_string(r.kind);
    arr.push_back(std::move(j));
  }
  return dump(arr);
}

std::string serialize_listing_page(const protocol::FsListResult& page) {
  nlohmann::ordered_json j;
  j["caminho"] = page.path;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : page.entries) {
    nlohmann::ordered_json x;
    x["nome"] = e.name;
    x["pasta"] = e.is_dir;
    x["tamanho"] = e.size;
    x["modificado"] = e.modified;
    arr.push_back(std::move(x));
  }
  j["entradas"] = std::move(arr);
  // The key is always written, with null when the page has no next cursor.
  j["proximoCursor"] = page.next_cursor ? nlohmann::ordered_json(*page.next_cursor)
                                        : nlohmann::ordered_json(nullptr);
  return dump(j);
}

std::string serialize_send_result(const std::vector<std::uint32_t>& ids,
                                  const std::vector<IgnoredPath>& ignorados) {
  nlohmann::ordered_json j;
  j["ids"] = ids;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& i : ignorados) {
    nlohmann::ordered_json x;
    x["caminho"] = i.caminho;
    x["motivo"] = i.motivo;
    arr.push_back(std::move(x));
  }
  j["ignorados"] = std::move(arr);
  return dump(j);
}

std::string fs_command_error_json(const FsCommandError& e) {
  nlohmann::json j;
  j["codigo"] = to_string(e.codigo);
  if (e.detalhe) j["detalhe"] = *e.detalhe;
  return dump(j);
}

// Orders by creation time, then id: (time 5, id 7), (5, 2), (3, 9) becomes (3, 9), (5, 2), (5, 7).
// Records from different sessions can tie on both, and the stable sort then keeps their incoming
// order.
void sort_records(std::vector<TransferRecord>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.criada_em != b.criada_em ? a.criada_em < b.criada_em : a.id < b.id;
  });
}

// The session is part of the key so that equal transfer ids in two sessions do not collide.
// Storing the same pair again replaces the record.
void TransferRegistry::store(const TransferRecord& r) {
  std::lock_guard lock(mutex_);
  records_[{r.session_id, r.id}] = r;
}

void TransferRegistry::forget(const std::string& session_id, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  records_.erase({session_id, id});
}

void TransferRegistry::forget_session(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const auto& kv) { return kv.first.first == session_id; });
}

std::vector<TransferRecord> TransferRegistry::list() const {
  std::vector<TransferRecord> out;
  {
    // The lock covers only the copying; sorting happens after its release, so writers do not wait
    // for it.
    std::lock_guard lock(mutex_);
    for (const auto& [key, r] : records_) out.push_back(r);
  }
  sort_records(out);
  return out;
}

}  // namespace ondix::arquivos
