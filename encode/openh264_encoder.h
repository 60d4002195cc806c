// The software H.264 encoder on OpenH264, tuned for live screen streaming at a fixed bitrate with
// little CPU: bitrate rate control, one layer, low complexity, frame skipping allowed, Baseline
// profile, key frames only at the start and on request.
//
// OpenH264 spreads a picture over its worker threads only by slices: with one slice it runs on one
// core whatever the thread count. Pictures larger than about 1080p take longer than a 30 fps
// interval on one core, so they are cut into as many slices as worker threads work on them (see
// `openh264_slice_count`); smaller pictures stay one slice. Every slice is its own NAL unit in the
// access unit; the RTP packetization (mode 1) and the decoders take them as they are.
//
// Two settings differ from a plain reading of that list, both measured on this library: the rate
// control is told the rate the pictures really arrive at (see frame_pace.h), and the stream says
// in its SPS that it is BT.709 limited range, which is what the conversion produces, so decoders
// do not guess another matrix.
//
// Owned and used by one thread (the video thread). OpenH264 runs its own worker threads inside
// `encode`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "encode/frame_pace.h"
#include "encode/video_encoder.h"
#include "encode/yuv_convert.h"

class ISVCEncoder;

namespace ondix::encode {

// OpenH264's worker-thread count for `processors` available processors (none: unknown):
// 1 below 2, n / 2 below 8, otherwise 4.
std::uint16_t openh264_worker_threads(std::optional<unsigned> processors);
// The processors this process may run on, when the system can tell.
std::optional<unsigned> available_processors();
// Slices (and busy worker threads) for a `width` × `height` picture with at most `worker_threads`:
// one per started 1920 × 1080 of area, so each slice's share encodes within about half a 30 fps
// interval on one core (measured: 2160p in one slice takes about 50 ms), bounded by the workers.
std::uint16_t openh264_slice_count(std::uint32_t width, std::uint32_t height,
                                   std::uint16_t worker_threads);

// One OpenH264 encoder instance with its parameter set, initialised at the first picture.
class OpenH264Session;
struct OpenH264SessionDeleter {
  void operator()(OpenH264Session* session) const;
};
using OpenH264SessionPtr = std::unique_ptr<OpenH264Session, OpenH264SessionDeleter>;

// Creates an OpenH264 instance and fills its parameters for `fps` and `bitrate_kbps` (the
// picture size is set when the first picture arrives). Fails with `Encoder` and OpenH264's text.
EncodeResult<OpenH264SessionPtr> build_openh264_encoder(std::uint32_t fps,
                                                        std::uint32_t bitrate_kbps);
// The same with an explicit worker-thread count (the bound on slices), for tests and measurements.
EncodeResult<OpenH264SessionPtr> build_openh264_encoder(std::uint32_t fps,
                                                        std::uint32_t bitrate_kbps,
                                                        std::uint16_t worker_threads);

class OpenH264Encoder final : public VideoEncoder {
 public:
  // `config` is kept with its size rounded down to even.
  OpenH264Encoder(OpenH264SessionPtr session, const EncoderConfig& config);
  ~OpenH264Encoder() override;

  // The frame's size rounded down to even must equal the rounded configuration; an odd last
  // column or row is dropped.
  EncodeResult<std::optional<EncodedFrame>> encode(const FrameView& frame, bool force_key) override;
  // A new value applies from the next picture on, in the same stream (no key frame, no new
  // parameter sets): the rate follows the link while a session runs. The current value is a no-op.
  EncodeStatus set_bitrate(std::uint32_t kbps) override;
  std::string name() const override { return "openh264 (software)"; }
  bool is_hardware() const override { return false; }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t bitrate_kbps() const { return bitrate_kbps_; }

 private:
  // Initialises the instance at the picture size and the present rate.
  EncodeStatus start_instance();

  OpenH264SessionPtr session_;
  std::vector<std::uint8_t> y_plane_;
  std::vector<std::uint8_t> u_plane_;
  std::vector<std::uint8_t> v_plane_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t fps_;
  std::uint32_t bitrate_kbps_;
  ConvertKernel kernel_;
  FramePace pace_;
};

// `build_openh264_encoder` from the config's fps and bitrate, then the encoder with the size
// rounded down to even.
EncodeResult<std::unique_ptr<OpenH264Encoder>> new_openh264_encoder(const EncoderConfig& config);

}  // namespace ondix::encode
