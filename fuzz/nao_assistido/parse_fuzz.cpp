// The readers of outside input in unattended access: the settings file, the request the
// elevated copy receives and the reply the ordinary side receives. The first byte picks one.
// Whatever the input, a reader returns a value or an error text; what it accepts it writes back
// and reads again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/nao_assistido/request.h"
#include "core/nao_assistido/settings_file.h"

using namespace ondix::nao_assistido;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = parse_arquivo(text);
      if (auto* c = std::get_if<UnattendedConfig>(&r)) {
        const auto again = serialize_arquivo(*c);
        auto back = parse_arquivo(again.view());
        if (!std::holds_alternative<UnattendedConfig>(back)) std::abort();
        if (serialize_arquivo(std::get<UnattendedConfig>(back)).view() != again.view())
          std::abort();
      }
      break;
    }
    case 1: {
      auto r = parse_pedido(text);
      if (auto* p = std::get_if<Pedido>(&r)) {
        (void)validate_unattended_request(p->ligar, p->senha, p->ids_autorizados);
        const auto again = serialize_pedido(*p);
        auto back = parse_pedido(again.view());
        if (!std::holds_alternative<Pedido>(back)) std::abort();
        if (serialize_pedido(std::get<Pedido>(back)).view() != again.view()) std::abort();
      }
      break;
    }
    default: {
      auto r = parse_resposta(text);
      if (auto* p = std::get_if<Resposta>(&r)) {
        auto back = parse_resposta(serialize_resposta(*p));
        if (!std::holds_alternative<Resposta>(back)) std::abort();
      }
      break;
    }
  }
  return 0;
}
