// The H.264 encoder seen by the video thread: one abstract interface, the configuration it is
// built for, what one encode yields, and the error every encoder operation reports.
//
// An encoder is owned by the thread that created it and used only from that thread (the video
// thread). It is destroyed with its owner.
#pragma once

#include "core/base/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ondix::encode {

// What an encoder is built for. Both encoders encode the size rounded down to even numbers.
struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;           // nominal frame rate
  std::uint32_t bitrate_kbps = 0;  // 1 kbit = 1000 bit

  // "EncoderConfig { width: 1, height: 1, fps: 60, bitrate_kbps: 12000 }"
  std::string debug() const;
  bool operator==(const EncoderConfig&) const = default;
};

// One captured BGRA picture as the encoder reads it: rows from the top, `stride` bytes apart, at
// least `height` rows of `stride` bytes in `data` (the last row needs only width × 4). The bytes
// belong to the caller and are read only during `encode`.
struct FrameView {
  std::span<const std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  // From the start of the capture to the moment the picture was taken; carried to the output.
  std::chrono::nanoseconds timestamp{0};
};

// The view of a captured frame (`capture::CapturedFrame` or anything with the same members),
// valid while the frame lives.
template <class Frame>
FrameView frame_view(const Frame& frame) {
  return {frame.data, frame.width, frame.height, frame.stride, frame.timestamp};
}

// One H.264 access unit in Annex B form.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds timestamp{0};
  bool keyframe = false;
};

using FrameSize = std::pair<std::uint32_t, std::uint32_t>;  // (width, height)

class EncodeError {
 public:
  enum class Kind { NoEncoder, SizeMismatch, Encoder };

  static EncodeError no_encoder() { return EncodeError(Kind::NoEncoder, {}, {}, {}); }
  static EncodeError size_mismatch(FrameSize expected, FrameSize got) {
    return EncodeError(Kind::SizeMismatch, expected, got, {});
  }
  static EncodeError encoder(std::string text) {
    return EncodeError(Kind::Encoder, {}, {}, std::move(text));
  }

  Kind kind() const { return kind_; }
  FrameSize expected() const { return expected_; }
  FrameSize got() const { return got_; }
  const std::string& text() const { return text_; }

  // The display text: "nenhum encoder H.264 disponível", "dimensões do quadro mudaram: esperado
  // (w, h), recebido (w, h)", "erro do encoder: <text>".
  std::string message() const;
  // The structural form used inside other messages: `NoEncoder`,
  // `SizeMismatch { expected: (w, h), got: (w, h) }`, `Encoder("<text>")`.
  std::string debug() const;

  bool operator==(const EncodeError&) const = default;

 private:
  EncodeError(Kind kind, FrameSize expected, FrameSize got, std::string text)
      : kind_(kind), expected_(expected), got_(got), text_(std::move(text)) {}

  Kind kind_;
  FrameSize expected_;
  FrameSize got_;
  std::string text_;
};

template <class T>
using EncodeResult = Result<T, EncodeError>;

// Success, or the error.
using EncodeStatus = std::optional<EncodeError>;

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // Encodes one picture. Nothing (an empty optional) means this call produced no output, for
  // example a frame the rate control skipped; that is not an error. With `force_key` this picture,
  // or the next one emitted, is a key frame. An error leaves the encoder in place; the caller
  // decides whether to go on.
  virtual EncodeResult<std::optional<EncodedFrame>> encode(const FrameView& frame,
                                                           bool force_key) = 0;
  // Changes the target bitrate of a running encoder.
  virtual EncodeStatus set_bitrate(std::uint32_t kbps) = 0;
  // A label for logs and for the video thread's start report.
  virtual std::string name() const = 0;
  virtual bool is_hardware() const = 0;
};

// Picks the encoder for a video start: the platform's hardware encoders first, in the
// platform's order, then OpenH264. A hardware failure never reaches the caller (it is logged as a
// warning); an OpenH264 failure is returned. The choice holds for the encoder's life.
EncodeResult<std::unique_ptr<VideoEncoder>> create_video_encoder(const EncoderConfig& config);

}  // namespace ondix::encode
