// Feeds arbitrary text as a peer's SDP to the fingerprint readers that bind the authentication
// to the DTLS endpoints. What they read must be read back the same from its own line, and the
// SDP given twice must give the same SHA-256 fingerprint (the lines agree with themselves).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pake/sdp_fingerprint.h"

using namespace ondix::pake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const auto fp = sdp_fingerprint_sha256(sdp);
  if (fp) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line = "a=fingerprint:sha-256 ";
    for (std::size_t i = 0; i < fp->size(); ++i) {
      if (i) line += ':';
      line += kHex[(*fp)[i] >> 4];
      line += kHex[(*fp)[i] & 15];
    }
    if (sdp_fingerprint_sha256(line) != fp) __builtin_trap();
    if (sdp_fingerprint_text(line) != line.substr(14)) __builtin_trap();
  }
  const std::string twice = std::string(sdp) + "\n" + std::string(sdp);
  if (sdp_fingerprint_sha256(twice) != fp) __builtin_trap();

  if (const auto text = sdp_fingerprint_text(sdp)) {
    if (sdp_fingerprint_text("a=fingerprint:" + *text) != text) __builtin_trap();
  }
  return 0;
}
