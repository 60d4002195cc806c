// A request to switch unattended access on or off, its checks, the reply, and the status the
// UI receives. The same checks run twice: in the ordinary program before anything is launched,
// and in the process that writes the settings file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/command_error.h"
#include "core/base/secret.h"
#include "core/nao_assistido/settings_file.h"

namespace ondix::nao_assistido {

inline constexpr std::size_t kMaxPasswordChars = 128;
inline constexpr std::size_t kMaxAuthorisedIds = 256;

// One request. The password is wiped when the request goes away. Who asked is not part of it:
// the writer takes the asking user's uid from the kernel.
struct Pedido {
  bool ligar = false;
  std::optional<SecretString> senha;
  std::vector<std::uint64_t> ids_autorizados;
  std::optional<std::string> perfil;
};

// The outcome; success is {"ok":true,"codigo":null,"detalhe":null}.
struct Resposta {
  bool ok = false;
  std::optional<std::string> codigo;
  std::optional<std::string> detalhe;

  static Resposta success() { return {true, std::nullopt, std::nullopt}; }
  static Resposta failure(std::string codigo, std::string detalhe) {
    return {false, std::move(codigo), std::move(detalhe)};
  }
  bool operator==(const Resposta&) const = default;
};

// Password length in characters (12..128, only when switching on), at most 256 IDs, each a
// nine-digit device ID; returns the list without repeats (first occurrence kept, order kept).
// Pure.
std::variant<std::vector<std::uint64_t>, CommandError> validate_unattended_request(
    bool ligar, const std::optional<SecretString>& senha, const std::vector<std::uint64_t>& ids);

// Compact JSON with the keys "ligar", "senha", "idsAutorizados", "perfil"; holds the password,
// hence a wiping buffer.
SecretString serialize_pedido(const Pedido& pedido);
// Strict reading: "ligar" and "idsAutorizados" required, "senha" and "perfil" may be missing or
// null, unknown keys skipped, a duplicate key is an error. Outside input.
std::variant<Pedido, std::string> parse_pedido(std::string_view bytes);

std::string serialize_resposta(const Resposta& resposta);
std::variant<Resposta, std::string> parse_resposta(std::string_view bytes);

// {"ligado": a verifier is present, "idsAutorizados": the IDs while on, [] while off}.
nlohmann::ordered_json serialize_unattended_status(const UnattendedConfig& config);

// Checks the request again and applies it: a new verifier when switching on (Argon2id runs
// here), no verifier and the previous salt kept as facade salt when switching off; then stores
// the file readable by `reader_uid`. Every failure is a reply. Blocking; must run as root.
Resposta write_unattended_config(const Pedido& pedido, uid_t reader_uid,
                                 const UnattendedPaths& paths);

}  // namespace ondix::nao_assistido
