/*
 * Keeps the list of recent connections, newest first, together with its JSON file. Loading
 * replaces the list with the file's content. After that, the start of a session is remembered by
 * its id until its end arrives, and the two together make one record. Each new record and each
 * clearing rewrites the file and announces the whole list as an event. One mutex guards the list,
 * the open starts and the path.
 */
#include "app/desktop/recentes.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/sessao/vocab.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/small_file.h"

namespace ondix::app {

namespace fs = std::filesystem;

namespace {

spdlog::logger& rlog() { return log::get("ondix_viewer::app::recentes"); }

// The order matters: read_record uses these positions as field numbers, and a record written as a
// list has its values in this order. The names must match those in serialize_recentes.
constexpr std::array<std::string_view, 6> kKeys = {"direcao",  "deviceId", "nome",
                                                   "inicioMs", "duracaoS", "caiu"};

// Thrown by the read functions below and caught in parse_recentes, which returns its text.
struct BadRecord {
  std::string text;
};

std::string_view direcao_text(Direcao d) { return d == Direcao::saida ? "saida" : "entrada"; }

// Accepts the plain text "saida" and also an object with that single key and a null value,
// {"saida": null}; the same holds for "entrada".
Direcao read_direcao(json::Value v) {
  if (v.is_string()) {
    if (v.str() == "saida") return Direcao::saida;
    if (v.str() == "entrada") return Direcao::entrada;
    throw BadRecord{"direcao desconhecida: " + std::string(v.str())};
  }
  if (v.is_object() && v.size() == 1) {
    const json::Value only = *v.begin();
    if (only.is_null()) {
      if (only.key() == "saida") return Direcao::saida;
      if (only.key() == "entrada") return Direcao::entrada;
    }
  }
  throw BadRecord{"direcao inválida"};
}

std::uint64_t read_u64(json::Value v, std::string_view key) {
  if (!v.is_u64()) throw BadRecord{"campo " + std::string(key) + ": inteiro sem sinal esperado"};
  return v.u64();
}

// Reads a record from an object, where unknown keys are ignored, or from a list of exactly six
// values in the order of kKeys.
Conexao read_record(json::Value e) {
  std::array<std::optional<json::Value>, 6> fields;
  if (e.is_object()) {
    for (json::Value m : e) {
      for (std::size_t k = 0; k < kKeys.size(); ++k)
        if (m.key() == kKeys[k]) fields[k] = m;  // the reader refuses repeated keys
    }
  } else if (e.is_array()) {
    if (e.size() != kKeys.size()) throw BadRecord{"registro em lista com tamanho errado"};
    std::size_t k = 0;
    for (json::Value m : e) fields[k++] = m;
  } else {
    throw BadRecord{"registro não é objeto nem lista"};
  }
  // Index 2, "nome", is left out because it may be absent; null also leaves the name empty.
  for (std::size_t k :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}})
    if (!fields[k]) throw BadRecord{"campo " + std::string(kKeys[k]) + " ausente"};
  Conexao c;
  c.direcao = read_direcao(*fields[0]);
  c.device_id = read_u64(*fields[1], kKeys[1]);
  if (fields[2] && !fields[2]->is_null()) {
    if (!fields[2]->is_string()) throw BadRecord{"campo nome: texto ou null esperado"};
    c.nome = std::string(fields[2]->str());
  }
  c.inicio_ms = read_u64(*fields[3], kKeys[3]);
  c.duracao_s = read_u64(*fields[4], kKeys[4]);
  if (!fields[5]->is_bool()) throw BadRecord{"campo caiu: booleano esperado"};
  c.caiu = fields[5]->boolean();
  return c;
}

// Writes `bytes` to a temporary file of this save's own and moves it onto `path`. The error's
// text, or none.
std::optional<std::string> replace_file(const fs::path& path, const std::string& bytes) {
  return base::replace_small_file(path, bytes);
}

}  // namespace

std::string serialize_recentes(const std::vector<Conexao>& list) {
  // The ordered form writes the keys in the order of insertion, where the plain one would sort
  // them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : list) {
    nlohmann::ordered_json o;
    o["direcao"] = direcao_text(c.direcao);
    o["deviceId"] = c.device_id;
    o["nome"] = c.nome ? nlohmann::ordered_json(*c.nome) : nlohmann::ordered_json(nullptr);
    o["inicioMs"] = c.inicio_ms;
    o["duracaoS"] = c.duracao_s;
    o["caiu"] = c.caiu;
    out.push_back(std::move(o));
  }
  // Bytes that are not valid UTF-8, for example in a partner's name, become the replacement
  // character; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one bad record refuses the whole list.
std::variant<std::vector<Conexao>, std::string> parse_recentes(std::string_view text) {
  auto tree = json::read(text);
  if (!tree.ok()) return tree.error().text(text);
  const json::Value root = tree.value().root();
  if (!root.is_array()) return std::string("o arquivo não contém uma lista");
  std::vector<Conexao> list;
  try {
    for (json::Value e : root) list.push_back(read_record(e));
  } catch (const BadRecord& b) {
    return b.text;
  }
  return list;
}

void RecentConnectionsList::load(const fs::path& folder) {
  const fs::path path = folder / std::string(kRecentesFile);
  std::vector<Conexao> loaded;
  auto bytes = base::read_small_file(path);
  if (bytes) {
    auto r = parse_recentes(*bytes);
    if (auto* l = std::get_if<std::vector<Conexao>>(&r)) {
      loaded = std::move(*l);
    } else {
      rlog().warn("últimas conexões ilegíveis; começando vazia erro={}", std::get<std::string>(r));
    }
  } else if (bytes.error().kind != base::SmallFileError::Kind::missing) {
    rlog().warn("últimas conexões ilegíveis; começando vazia erro={}", bytes.error().text);
  }
  // The newest come first, so the cut drops the oldest.
  if (loaded.size() > kMaxRecentes) loaded.resize(kMaxRecentes);
  std::lock_guard lock(mutex_);
  list_ = std::move(loaded);
  // A session that began before this load leaves no record when it ends.
  starts_.clear();
  // Set even when reading failed, so the next save replaces the unreadable file.
  path_ = path;
}

void RecentConnectionsList::track(const sessao::SessionEvent& event, std::uint64_t now_millis) {
  using Tipo = sessao::SessionEvent::Tipo;
  std::lock_guard lock(mutex_);
  const auto& s = event.sessao;
  if (event.tipo == Tipo::Iniciada) {
    // A second start with the same id overwrites the first.
    starts_[s.session_id] =
        Start{s.parceiro.id.value, s.parceiro.nome, s.iniciada_em,
              s.papel == sessao::SessionRole::Controller ? Direcao::saida : Direcao::entrada};
    return;
  }
  if (event.tipo != Tipo::Encerrada) return;
  auto it = starts_.find(s.session_id);
  // An end without a known start adds nothing; neither does a repeated end, because the first one
  // erased the entry.
  if (it == starts_.end()) return;
  // Moved out before the erase, which destroys the entry.
  const Start start = std::move(it->second);
  starts_.erase(it);
  Conexao c;
  c.direcao = start.direcao;
  c.device_id = start.device_id;
  c.nome = start.nome;
  c.inicio_ms = start.inicio_ms;
  // Whole seconds, rounded down: 61,999 ms give 61. A clock set back during the session gives 0
  // instead of a huge unsigned difference.
  c.duracao_s = now_millis < start.inicio_ms ? 0 : (now_millis - start.inicio_ms) / 1000;
  // Every reason other than UserEnded counts as a dropped connection.
  c.caiu = event.motivo != sessao::EndReason::UserEnded;
  list_.insert(list_.begin(), std::move(c));
  if (list_.size() > kMaxRecentes) list_.resize(kMaxRecentes);
  save_locked();
}

std::vector<Conexao> RecentConnectionsList::snapshot() const {
  std::lock_guard lock(mutex_);
  return list_;
}

// The open starts stay, so a session still running is recorded when it ends.
void RecentConnectionsList::clear() {
  std::lock_guard lock(mutex_);
  list_.clear();
  save_locked();
}

// The caller must hold mutex_, and it stays held while the file is written and emit_ runs. Before
// the first load there is no path, so the list is only announced. A failed write is logged, and
// the event still goes out.
void RecentConnectionsList::save_locked() {
  const std::string text = serialize_recentes(list_);
  if (path_) {
    if (auto err = replace_file(*path_, text))
      rlog().warn("falha ao gravar as últimas conexões erro={}", *err);
  }
  rlog().debug("últimas conexões n={}", list_.size());
  if (!emit_) return;
  // Parsed back from the written text, so that listeners get the same content as the file,
  // replaced characters included.
  nlohmann::json payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  emit_("ox:recentes", payload.is_discarded() ? nlohmann::json(nullptr) : payload);
}

}  // namespace ondix::app
