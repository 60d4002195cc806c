// The recent connections: the last 20 sessions of this computer in both directions, newest first,
// kept in "conexoes-recentes.json" in the profile's data folder and pushed to the pages as
// `ox:recentes` after every change.
//
// Fed by the session effect runner (`track`) with every session event: a start is remembered in
// memory, the matching end becomes a record. One blocking lock guards the list, the starts and
// the path; the file is written and the event emitted while it is held, so the file always holds
// the list of the last change and events leave in the order of the changes. The emitter runs
// under that lock and must not call back into the list. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sessao/services.h"

namespace ondix::app {

enum class Direcao { saida, entrada };

struct Conexao {
  Direcao direcao = Direcao::saida;
  std::uint64_t device_id = 0;
  std::optional<std::string> nome;
  std::uint64_t inicio_ms = 0;
  std::uint64_t duracao_s = 0;
  bool caiu = false;
  bool operator==(const Conexao&) const = default;
};

inline constexpr std::size_t kMaxRecentes = 20;
inline constexpr std::string_view kRecentesFile = "conexoes-recentes.json";

// The compact JSON array of the file, keys in their fixed order.
std::string serialize_recentes(const std::vector<Conexao>& list);
// The file's reading rules: one array of records, each an object (any order, unknown keys
// skipped, repeated keys refused, `nome` optional) or an array of the six values in order;
// integers 0..2^64-1 only; `direcao` "saida"/"entrada" or {"saida": null}. One bad element
// fails the whole text: the error's text is returned instead.
std::variant<std::vector<Conexao>, std::string> parse_recentes(std::string_view text);

class RecentConnectionsList final : public sessao::RecentConnections {
 public:
  using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;
  explicit RecentConnectionsList(Emit emit) : emit_(std::move(emit)) {}

  // Reads `folder`/conexoes-recentes.json once at setup; never fails. An absent or unreadable
  // file is an empty list, silently; a file that does not read is an empty list with a warning.
  // Writes nothing and emits nothing.
  void load(const std::filesystem::path& folder);
  void track(const sessao::SessionEvent& event, std::uint64_t now_millis) override;
  std::vector<Conexao> snapshot() const;
  // Empties the list (starts in progress are kept), saves it and emits.
  void clear();

 private:
  struct Start {
    std::uint64_t device_id = 0;
    std::optional<std::string> nome;
    std::uint64_t inicio_ms = 0;
    Direcao direcao = Direcao::saida;
  };
  void save_locked();

  Emit emit_;
  mutable std::mutex mutex_;
  std::vector<Conexao> list_;
  std::map<sessao::SessionId, Start> starts_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace ondix::app
