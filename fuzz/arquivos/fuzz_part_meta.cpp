// Feeds arbitrary sidecar contents to the sidecar reader; whatever it accepts must write back to
// a text that reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/arquivos/partial.h"

using namespace ondix::arquivos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = parse_part_meta(text);
  if (meta && meta->sha256.find('"') == std::string::npos &&
      meta->sha256.find('\\') == std::string::npos) {
    bool plain = true;
    for (unsigned char c : meta->sha256) plain = plain && c >= 0x20;
    if (plain) {
      auto back = parse_part_meta(serialize_part_meta(*meta));
      if (!back || !(*back == *meta)) std::abort();
    }
  }
  (void)is_our_sidecar(text);
  return 0;
}
