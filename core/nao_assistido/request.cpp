/*
 * Carries a switch-on or switch-off request from JSON text to the stored settings, and its outcome
 * back to JSON. parse_pedido checks only shape and types; the limits on password and IDs belong to
 * validate_unattended_request, which write_unattended_config runs before touching anything. The
 * settings file is replaced in a single last step, so a refused request leaves it alone. Parsing
 * errors are thrown inside and leave as text.
 */
#include "core/nao_assistido/request.h"

#include <unordered_set>

#include <fmt/format.h>

#include "core/base/json_text.h"
#include "core/identity/device_id.h"
#include "core/pake/argon2id.h"
#include "core/pake/strict_json.h"

namespace ondix::nao_assistido {

namespace {

std::optional<std::string> optional_string(const std::optional<json::Value>& j,
                                           std::string_view key) {
  // An absent key and an explicit null both arrive as an empty slot.
  if (!j) return std::nullopt;
  if (!j->is_string()) throw pake::json_error(fmt::format("invalid type for `{}`", key));
  return std::string(j->str());
}

}  // namespace

std::variant<std::vector<std::uint64_t>, CommandError> validate_unattended_request(
    bool ligar, const std::optional<SecretString>& senha, const std::vector<std::uint64_t>& ids) {
  // When switching off, the password is not looked at, so a short or missing one is no error.
  if (ligar) {
    if (!senha) return CommandError{CodigoErro::SenhaCurta, std::nullopt};
    // Counts characters, not bytes: eleven "é" take 22 bytes and are still too short.
    const auto chars = pake::utf8_char_count(senha->view());
    if (chars < pake::kMinFixedPasswordChars) return CommandError{CodigoErro::SenhaCurta, {}};
    if (chars > kMaxPasswordChars) return interno("senha fixa com mais de 128 caracteres");
  }
  // Applies to the list as sent, before repeats are dropped: 257 copies of one ID are refused
  // although they would shrink to a single entry.
  if (ids.size() > kMaxAuthorisedIds) {
    return CommandError{CodigoErro::IdInvalido, "lista de IDs grande demais"};
  }
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen;
  for (const auto id : ids) {
    if (!identity::is_valid_device_id(id)) return CommandError{CodigoErro::IdInvalido, {}};
    // insert reports whether the ID was new, so the first occurrence keeps its place: 1234 56789,
    // 123456789, 987654321 becomes 123456789, 987654321.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

SecretString serialize_pedido(const Pedido& p) {
  const std::size_t password = p.senha ? p.senha->size() : 0;
  // The reserve must cover the whole text: a string that outgrows its buffer frees the old one
  // with password bytes still in it. An escaped byte takes 6 characters, an ID at most 20 digits
  // and a comma, and the fixed text 62 characters with both values null, within the 96 allowed.
  std::string out;
  // Worst case: every password byte written as \u00XX.
  out.reserve(96 + 6 * password + 21 * p.ids_autorizados.size() +
              (p.perfil ? 6 * p.perfil->size() : 0));
  out += "{\"ligar\":";
  out += p.ligar ? "true" : "false";
  out += ",\"senha\":";
  if (p.senha) {
    json::append_string(out, p.senha->view());
  } else {
    out += "null";
  }
  out += ",\"idsAutorizados\":[";
  for (std::size_t i = 0; i < p.ids_autorizados.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(p.ids_autorizados[i]);
  }
  out += "],\"perfil\":";
  if (p.perfil) {
    json::append_string(out, *p.perfil);
  } else {
    out += "null";
  }
  out += '}';
  return SecretString(std::move(out));
}

std::variant<Pedido, std::string> parse_pedido(std::string_view bytes) {
  Pedido out;
  try {
    // The password is decoded straight into the tree's buffer, which is wiped on every path.
    json::SecretTree tree;
    pake::parse_strict(bytes, tree);
    std::optional<json::Value> vals[4];
    pake::record_fields(tree.root(), "struct Pedido",
                        {"ligar", "senha", "idsAutorizados", "perfil"}, 1, vals);
    // Only the first field is demanded by record_fields, so this slot is used directly while the
    // ID list below needs its own presence check.
    if (!vals[0]->is_bool()) throw pake::json_error("invalid type for `ligar`");
    out.ligar = vals[0]->boolean();
    if (vals[1]) {
      if (!vals[1]->is_string()) throw pake::json_error("invalid type for `senha`");
      out.senha = SecretString(vals[1]->str());
    }
    if (!vals[2]) throw pake::json_error("missing field `idsAutorizados`");
    if (!vals[2]->is_array()) throw pake::json_error("invalid type for `idsAutorizados`");
    for (json::Value id : *vals[2]) {
      // Accepts the full 64-bit range; whether the number is a device ID is decided later by the
      // validation.
      out.ids_autorizados.push_back(pake::unsigned_at_most(id, UINT64_MAX));
    }
    out.perfil = optional_string(vals[3], "perfil");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return out;
}

std::string serialize_resposta(const Resposta& r) {
  // The ordered type writes keys in insertion order, which keeps the reply's text fixed.
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["codigo"] = r.codigo ? nlohmann::json(*r.codigo) : nlohmann::json(nullptr);
  j["detalhe"] = r.detalhe ? nlohmann::json(*r.detalhe) : nlohmann::json(nullptr);
  // A detail may quote outside bytes; an invalid sequence must not make the reply unwritable.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::variant<Resposta, std::string> parse_resposta(std::string_view bytes) {
  try {
    json::SecretTree tree;
    pake::parse_strict(bytes, tree);
    std::optional<json::Value> vals[3];
    pake::record_fields(tree.root(), "struct Resposta", {"ok", "codigo", "detalhe"}, 1, vals);
    if (!vals[0]->is_bool()) throw pake::json_error("invalid type for `ok`");
    // The code is taken as free text and is not compared with "ok".
    return Resposta{vals[0]->boolean(), optional_string(vals[1], "codigo"),
                    optional_string(vals[2], "detalhe")};
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

nlohmann::ordered_json serialize_unattended_status(const UnattendedConfig& config) {
  nlohmann::ordered_json j;
  j["ligado"] = config.enabled();
  // Set up front so that the off state shows [] instead of lacking the key.
  j["idsAutorizados"] = nlohmann::ordered_json::array();
  if (config.enabled()) {
    for (const auto id : config.authorised_ids) j["idsAutorizados"].push_back(id);
  }
  return j;
}

Resposta write_unattended_config(const Pedido& pedido, uid_t reader_uid,
                                 const UnattendedPaths& paths) {
  auto checked = validate_unattended_request(pedido.ligar, pedido.senha, pedido.ids_autorizados);
  if (auto* e = std::get_if<CommandError>(&checked)) {
    // Only the short password keeps its own code; other refusals travel as "interno" with the
    // error's name in the detail, such as "IdInvalido: lista de IDs grande demais".
    if (e->codigo == CodigoErro::SenhaCurta)
      return Resposta::failure("senha_curta", "senha fixa curta");
    return Resposta::failure("interno", e->text());
  }
  // The name becomes part of the settings file's name, so something like "../casa" must stop here.
  if (pedido.perfil && !is_valid_profile_name(*pedido.perfil)) {
    return Resposta::failure("interno", "perfil inválido");
  }
  // The current file decides which salt a switched-off profile keeps showing; a refused or
  // unreadable file counts as none.
  auto current = read_unattended_file(paths, pedido.perfil);
  // Starts empty and receives only what the new state needs: switching off thereby drops the
  // verifier and the IDs, and switching on drops the old facade salt.
  UnattendedConfig record;
  if (pedido.ligar) {
    // The password is present here, because the validation refuses switching on without one.
    auto created = pake::create_fixed_verifier_default(pedido.senha->view());
    if (std::holds_alternative<pake::Argon2Error>(created)) {
      return Resposta::failure("senha_curta", "senha fixa recusada");
    }
    record.verifier = std::move(std::get<pake::FixedVerifier>(created));
    record.authorised_ids = std::move(std::get<std::vector<std::uint64_t>>(checked));
  } else if (auto* old = std::get_if<UnattendedConfig>(&current)) {
    // The first switch-off moves the verifier's salt over; a repeated one finds no verifier and
    // carries the facade salt on. A profile that was never on has neither, and the field stays
    // empty.
    if (old->verifier) {
      record.facade_salt = old->verifier->salt;
    } else {
      record.facade_salt = old->facade_salt;
    }
  }
  if (auto e = store_unattended_file(paths, pedido.perfil, reader_uid, record)) {
    return Resposta::failure("interno", *e);
  }
  return Resposta::success();
}

}  // namespace ondix::nao_assistido
