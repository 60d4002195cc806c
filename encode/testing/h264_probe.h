// Reading our own H.264 output back in tests: Annex B splitting, the few SPS fields the tests
// check, and OpenH264's decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class ISVCDecoder;

namespace ondix::encode::testing {

// The NAL units of an Annex B access unit (each without its start code). Empty when the data
// does not begin with a start code.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> data);

struct SpsInfo {
  std::uint32_t profile_idc = 0;
  std::uint32_t width = 0;  // after cropping
  std::uint32_t height = 0;
  bool video_signal_type = false;
  bool full_range = false;
  bool colour_description = false;
  std::uint32_t colour_primaries = 0;
  std::uint32_t transfer = 0;
  std::uint32_t matrix = 0;
};
// Parses a Baseline-family SPS NAL unit (header byte included).
std::optional<SpsInfo> parse_sps(std::span<const std::uint8_t> nal);

struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y;  // width × height
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; the picture when the decoder produced one, nothing on an error or
  // when no picture is ready.
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> access_unit);

 private:
  ISVCDecoder* decoder_ = nullptr;
};

}  // namespace ondix::encode::testing
