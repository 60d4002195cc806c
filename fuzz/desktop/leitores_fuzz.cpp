// The readers of outside input in the desktop pieces: the recent-connections file, the update
// manifest, a minisign signature and public key. The first byte picks one. Whatever the input, a
// reader returns a value or an error text; a recent-connections list it accepts is written back
// and read again to the same list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop/atualizacao.h"
#include "app/desktop/minisign.h"
#include "app/desktop/recentes.h"

using namespace ondix::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = parse_recentes(text);
      if (auto* list = std::get_if<std::vector<Conexao>>(&r)) {
        auto back = parse_recentes(serialize_recentes(*list));
        if (!std::holds_alternative<std::vector<Conexao>>(back)) std::abort();
        if (std::get<std::vector<Conexao>>(back) != *list) std::abort();
      }
      break;
    }
    case 1: {
      auto r = parse_manifest(text, "0.2.11");
      if (auto* u = std::get_if<UpdateRecord>(&r)) (void)version_above(u->versao, u->versao_atual);
      break;
    }
    case 2:
      (void)minisign::parse_signature(text);
      break;
    default: {
      auto sig = minisign::parse_signature(text);
      if (auto* s = std::get_if<minisign::Signature>(&sig))
        (void)minisign::signed_version(s->trusted_comment);
      (void)minisign::parse_public_key(text);
      break;
    }
  }
  return 0;
}
