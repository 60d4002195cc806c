// The reader of frames received from the signaling service. A frame that reads must also
// write back (for the kinds the client sends too) without failing.
#include "core/signaling/messages.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = ondix::signaling::parse_envelope(text);
  if (r) {
    using namespace ondix::signaling;
    const auto& m = r->message;
    if (auto* sdp = std::get_if<SignalSdp>(&m)) (void)serialize_client_envelope(r->id, *sdp);
    if (auto* ice = std::get_if<SignalIce>(&m)) (void)serialize_client_envelope(r->id, *ice);
    if (auto* end = std::get_if<SessionEnd>(&m)) (void)serialize_client_envelope(r->id, *end);
    if (auto* ready = std::get_if<SessionReady>(&m))
      for (const auto& s : ready->ice_servers) (void)serialize_ice_server(s);
  }
  return 0;
}
