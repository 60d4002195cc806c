/*
 * Parses a sidecar into Meta by picking three values from an object or array, then applying the
 * same type checks to both forms.
 */
#include "core/arquivos/sidecar_json.h"

#include <string>

#include "core/arquivos/partial.h"
#include "core/base/json.h"

namespace ondix::arquivos {

std::optional<Meta> read_sidecar_json(std::string_view text) {
  auto tree = json::read(text);
  if (!tree) return std::nullopt;
  const json::Value root = tree->root();
  std::optional<json::Value> versao, sha, tamanho;
  if (root.is_object()) {
    versao = root.find("versao");
    sha = root.find("sha256");
    tamanho = root.find("tamanho");
  } else if (root.is_array() && root.size() == 3) {
    versao = root.item(0);
    sha = root.item(1);
    tamanho = root.item(2);
  } else {
    return std::nullopt;
  }
  // A missing key leaves its optional empty and is refused here or below. The range check precedes
  // the narrowing cast, which would turn 4294967296 into 0.
  if (!versao || !versao->is_u64() || versao->u64() > UINT32_MAX) return std::nullopt;
  if (!sha || !sha->is_string()) return std::nullopt;
  if (!tamanho || !tamanho->is_u64()) return std::nullopt;
  return Meta{static_cast<std::uint32_t>(versao->u64()), std::string(sha->str()), tamanho->u64()};
}

}  // namespace ondix::arquivos
