// Feeds arbitrary text as the controller's answer to the readers the host applies to it (video
// acceptance, section ids, ICE user fragment, header extension ids), and as an offer to the
// rewriting of track ids.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/host/sdp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sdp(reinterpret_cast<const char*>(data), size);
  (void)ondix::host::answer_accepts_video(sdp, 102);
  (void)ondix::host::sdp_ice_ufrag(sdp);
  // An id a one-byte header extension can carry, or none.
  if (const auto id = ondix::host::video_extmap_id(
          sdp, "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay");
      id && (*id < 1 || *id > 14))
    std::abort();
  const auto mids = ondix::host::sdp_mids(sdp);
  const auto munged = ondix::host::munge_offer(sdp, "ondix-tela", "ondix-video");
  // The rewrite keeps the sections: the same number of m-lines comes out.
  if (ondix::host::sdp_mids(munged).size() != mids.size()) std::abort();
  return 0;
}
