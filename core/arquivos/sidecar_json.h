// The one place where the files library reads JSON: the sidecar of a partial file, through the
// strict reader (a key repeated anywhere refuses the sidecar).
#pragma once

#include <optional>
#include <string_view>

namespace ondix::arquivos {
struct Meta;
// An object {versao, sha256, tamanho} (keys in any order, other keys ignored, a repeated key
// refused) or an array [versao, sha256, tamanho]; `versao` a non-negative integer of 32 bits,
// `tamanho` of 64 bits; only blanks, tabs, CR and LF around the value.
std::optional<Meta> read_sidecar_json(std::string_view text);
}  // namespace ondix::arquivos
