// The indicator's position file: whatever the text, the reader returns a place or nothing, and a
// place it returns is written and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop/indicador_lugar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = ondix::app::decode_posicao(text)) {
    if (ondix::app::decode_posicao(ondix::app::encode_posicao(*p)) != p) std::abort();
    (void)ondix::app::choose_indicator_place(
        *p, {{-1920, 0, 1920, 1080, 1.25, false}, {0, 0, 2560, 1440, 1.5, true}});
  }
  return 0;
}
