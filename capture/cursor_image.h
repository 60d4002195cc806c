// Pointer pictures: the portable RGBA form sent to the controller, its PNG encoding and the
// halving used when a picture is too large to send.
//
// Pure computations on memory; safe on any thread. A `CursorImage` is immutable once made and
// is shared by reference counting between the capture, the video thread and the session.
#pragma once

#include "core/base/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondix::capture {

class CursorImage {
 public:
  // RGBA, not premultiplied, rows from the top, no padding.
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Always inside the picture.
  std::uint32_t hot_x() const { return hot_x_; }
  std::uint32_t hot_y() const { return hot_y_; }
  // FNV-1a of size, hotspot and pixels; never 0. Equal content gives equal ids on every run,
  // which lets the session send each shape once.
  std::uint32_t id() const { return id_; }

 private:
  friend std::shared_ptr<const CursorImage> new_cursor_image(std::uint32_t, std::uint32_t,
                                                             std::uint32_t, std::uint32_t,
                                                             std::vector<std::uint8_t>);
  CursorImage() = default;

  std::vector<std::uint8_t> rgba_;
  std::uint32_t width_ = 0, height_ = 0, hot_x_ = 0, hot_y_ = 0, id_ = 1;
};

using SharedCursorImage = std::shared_ptr<const CursorImage>;

// None when a side is 0 or `rgba` is not width × height × 4 bytes. A hotspot beyond the
// picture is clamped to the last column and row.
SharedCursorImage new_cursor_image(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
                                   std::uint32_t hot_y, std::vector<std::uint8_t> rgba);

// An 8-bit RGBA PNG (colour type 6, no interlacing). Error: "PNG do cursor: <libpng message>".
ondix::Result<std::vector<std::uint8_t>, std::string> encode_cursor_png(const CursorImage& image);

// Half the size, each pixel the alpha-weighted mean of four; an odd last row or column is
// dropped. None when a side is below 2.
SharedCursorImage downscale_cursor_half(const CursorImage& image);

// A picture small enough for a cursor.shape message, and its PNG.
struct SendableCursor {
  SharedCursorImage picture;  // the picture actually encoded (possibly halved)
  std::vector<std::uint8_t> png;
};

// The limits of a cursor.shape message.
inline constexpr std::uint32_t kCursorMaxSide = 128;
inline constexpr std::size_t kCursorMaxPng = 40960;
inline constexpr int kCursorPngAttempts = 4;

// Halves `image` until both sides are at most 128 pixels, then encodes it, halving again after
// each PNG above 40960 bytes, for at most four encodings. None: too large even so (or a halving
// gave none), the pointer must be drawn into the video. Error: the encoder's text.
ondix::Result<std::optional<SendableCursor>, std::string> fit_cursor_png(
    const SharedCursorImage& image);

}  // namespace ondix::capture
