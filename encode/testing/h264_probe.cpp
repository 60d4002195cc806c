/*
 * Takes an H.264 stream apart to check what an encoder wrote. The splitter cuts Annex B data into
 * NAL units, the SPS parser reads profile, cropped size and colour signalling out of one such
 * unit, and the decoder wrapper turns a whole access unit into a luma picture. The returned NAL
 * units are views into the caller's bytes, so that buffer must outlive them. Unparsable or
 * undecodable input gives an empty result, while failure to set up the decoder throws.
 */
#include "encode/testing/h264_probe.h"

#include <wels/codec_api.h>

#include <cstring>
#include <stdexcept>

namespace ondix::encode::testing {

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> nals;
  auto start_code_at = [&](std::size_t i) -> std::size_t {  // length of the start code at i, or 0
    if (i + 3 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
    // Testing the four-byte form at its first zero keeps that zero from being counted as the end
    // of the previous unit.
    if (i + 4 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 &&
        data[i + 3] == 1)
      return 4;
    return 0;
  };
  std::size_t first = start_code_at(0);
  if (first == 0) return nals;
  std::size_t begin = first;
  for (std::size_t i = begin; i < data.size(); ++i) {
    const std::size_t sc = start_code_at(i);
    if (sc == 0) continue;
    std::size_t end = i;
    // For 00 00 00 01 67 42 00 00 01 68 the first unit begins at 4 and the next code is found at
    // 6, giving {67 42} and then {68}. Two codes in a row give an empty unit; a code at the very
    // end adds none.
    nals.push_back(data.subspan(begin, end - begin));
    begin = i + sc;
    // The loop's increment then lands on the first byte after the start code.
    i = begin - 1;
  }
  if (begin < data.size()) nals.push_back(data.subspan(begin));
  return nals;
}

namespace {

// Reads bits from the most significant end of each byte. Running past the end throws
// std::out_of_range, which lets parse_sps read field after field without checking each one.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> nal) {
    // Drop emulation-prevention bytes (00 00 03).
    int zeros = 0;
    for (std::uint8_t b : nal) {
      // 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte, so a following
      // 00 00 03 is recognised as well.
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }
  std::uint32_t bit() {
    if (pos_ >= rbsp_.size() * 8) throw std::out_of_range("sps");
    const std::uint32_t v = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // Unsigned Exp-Golomb: 00101 has two leading zeros, so the value is (4 - 1) + 01b = 4. The limit
  // of 31 zeros keeps the shift within 32 bits.
  std::uint32_t ue() {
    int leading = 0;
    while (bit() == 0) {
      if (++leading > 31) throw std::out_of_range("sps");
    }
    return ((1u << leading) - 1) + bits(leading);
  }
  // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2.
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  std::vector<std::uint8_t> rbsp_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<SpsInfo> parse_sps(std::span<const std::uint8_t> nal) {
  if (nal.empty() || (nal[0] & 0x1F) != 7) return std::nullopt;
  try {
    BitReader r(nal.subspan(1));
    SpsInfo s;
    s.profile_idc = r.bits(8);
    r.bits(8);  // constraint flags
    r.bits(8);  // level
    r.ue();     // sps id
    // These profiles carry extra fields right after the SPS id; reading on without them would
    // shift every later value.
    if (s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 ||
        s.profile_idc == 244 || s.profile_idc == 44 || s.profile_idc == 83 || s.profile_idc == 86 ||
        s.profile_idc == 118 || s.profile_idc == 128) {
      return std::nullopt;  // high profiles are not produced here
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t poc_type = r.ue();
    // The values are discarded, but they must be consumed to keep the bit position right. Type 2
    // has no fields here.
    if (poc_type == 0) {
      r.ue();
    } else if (poc_type == 1) {
      r.bit();
      r.se();
      r.se();
      const std::uint32_t n = r.ue();
      // The count comes from the stream; an excessive one ends in the reader's exception once the
      // data runs out.
      for (std::uint32_t i = 0; i < n; ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_allowed
    const std::uint32_t mbs_w = r.ue() + 1;
    const std::uint32_t map_h = r.ue() + 1;
    const std::uint32_t frame_mbs_only = r.bit();
    if (!frame_mbs_only) r.bit();
    r.bit();  // direct_8x8_inference
    std::uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    if (r.bit()) {
      crop_l = r.ue();
      crop_r = r.ue();
      crop_t = r.ue();
      crop_b = r.ue();
    }
    // With frame_mbs_only at 0 a map unit spans two macroblock rows, so height and vertical crop
    // double. Crop counts in steps of two pixels for 4:2:0: 68 units with a bottom crop of 4 give
    // 1088 - 8 = 1080.
    const std::uint32_t frame_h_mult = 2 - frame_mbs_only;
    s.width = mbs_w * 16 - 2 * (crop_l + crop_r);
    s.height = map_h * 16 * frame_h_mult - 2 * frame_h_mult * (crop_t + crop_b);
    if (r.bit()) {    // vui_parameters_present
      if (r.bit()) {  // aspect_ratio_info_present
        // 255 announces an explicit ratio, two 16-bit numbers.
        if (r.bits(8) == 255) r.bits(32);
      }
      if (r.bit()) r.bit();  // overscan
      s.video_signal_type = r.bit();
      if (s.video_signal_type) {
        r.bits(3);
        s.full_range = r.bit();
        s.colour_description = r.bit();
        if (s.colour_description) {
          s.colour_primaries = r.bits(8);
          s.transfer = r.bits(8);
          s.matrix = r.bits(8);
        }
      }
    }
    return s;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

H264Decoder::H264Decoder() {
  if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr) {
    throw std::runtime_error("WelsCreateDecoder");
  }
  SDecodingParam param;
  std::memset(&param, 0, sizeof(param));
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (decoder_->Initialize(&param) != 0) throw std::runtime_error("decoder Initialize");
}

H264Decoder::~H264Decoder() {
  // The decoder is shut down before the object itself is released.
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

std::optional<DecodedPicture> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
      access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  // A status of 1 means a picture is ready; only then are the plane pointer and sizes used.
  if (state != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
  DecodedPicture pic;
  pic.width = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iWidth);
  pic.height = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iHeight);
  const int stride = info.UsrData.sSystemBuffer.iStride[0];
  pic.y.resize(static_cast<std::size_t>(pic.width) * pic.height);
  // The decoder's rows may be padded, while the result is packed, so each row is copied
  // separately. Only the luma plane is kept, and the copy does not depend on the decoder's
  // buffers.
  for (std::uint32_t row = 0; row < pic.height; ++row) {
    std::memcpy(pic.y.data() + static_cast<std::size_t>(row) * pic.width,
                planes[0] + static_cast<std::size_t>(row) * stride, pic.width);
  }
  return pic;
}

}  // namespace ondix::encode::testing
