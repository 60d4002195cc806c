// A pointer picture as the X server hands it out (size, hotspot, premultiplied ARGB pixels)
// through the shape conversion, the fitting into a cursor.shape message, and the drawing into a
// frame.
//
// Input: width and height (2 bytes each, little-endian, taken modulo 256, plus one), hotspot x
// and y (2 bytes each, signed), one byte of flags, the drawing position (2 signed bytes), then
// the pixels (4 bytes each; rows that the input does not fill are dropped).
//
// Checked: the picture keeps the size and, for a well-formed premultiplied pixel, its colour;
// the same shape again is no change; a fitted picture is within the message's limits and its PNG
// decodes to exactly its pixels; the messages read back as written; drawing changes nothing
// outside the rectangle it reports.
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/host/cursor_messages.h"
#include "capture/cursor_image.h"
#include "capture/pointer_shape.h"
#include "core/base/log.h"
#include "core/protocol/control_message.h"

using namespace ondix;

namespace {

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void check_png(const capture::CursorImage& picture, const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) __builtin_trap();
  image.format = PNG_FORMAT_RGBA;
  if (image.width != picture.width() || image.height != picture.height()) __builtin_trap();
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) __builtin_trap();
  if (pixels != picture.rgba()) __builtin_trap();
}

void check_round_trip(const protocol::ControlMessage& m) {
  const auto text = protocol::serialize_control_message(m);
  const auto back = protocol::parse_control_message_text(text);
  if (!back.ok() || !(back.value() == m)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::install(log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)quiet;
  constexpr std::size_t kHead = 11;
  if (size < kHead + 4) return 0;
  const std::uint32_t width = 1u + u16(data) % 256;
  const std::uint32_t rows_wanted = 1u + u16(data + 2) % 256;
  const auto hot_x = static_cast<std::int16_t>(u16(data + 4));
  const auto hot_y = static_cast<std::int16_t>(u16(data + 6));
  const std::uint8_t flags = data[8];
  const auto px = static_cast<std::int8_t>(data[9]);
  const auto py = static_cast<std::int8_t>(data[10]);
  const std::size_t pixels = (size - kHead) / 4;
  const std::uint32_t height = std::min<std::size_t>(rows_wanted, pixels / width);
  if (height == 0) return 0;
  std::vector<std::uint32_t> argb(std::size_t{width} * height);
  std::memcpy(argb.data(), data + kHead, argb.size() * 4);

  auto raw = capture::shape_from_premultiplied_argb(argb, width, height, hot_x, hot_y);
  if (!capture::is_usable(raw)) __builtin_trap();

  capture::PointerShapeState state;
  state.pointer_visible = true;
  capture::convert_pointer_shape(state, raw);
  const auto picture = state.shape;
  if (!picture) __builtin_trap();
  if (picture->width() != width || picture->height() != height ||
      picture->rgba().size() != argb.size() * 4 || picture->hot_x() >= width ||
      picture->hot_y() >= height)
    __builtin_trap();
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const std::uint32_t a = argb[i] >> 24;
    const std::uint8_t* rgba = &picture->rgba()[i * 4];
    if (rgba[3] != a) __builtin_trap();
    for (int c = 0; c < 3 && a > 0; ++c) {
      const std::uint32_t premultiplied = (argb[i] >> (8 * (2 - c))) & 0xFF;  // red first
      if (premultiplied > a) continue;  // not a premultiplied pixel: clamped
      const int again = static_cast<int>((rgba[c] * a + 127) / 255);
      if (again - static_cast<int>(premultiplied) > 1 ||
          static_cast<int>(premultiplied) - again > 1)
        __builtin_trap();
    }
  }
  if (capture::convert_pointer_shape(state, raw) || state.shape != picture) __builtin_trap();

  const auto fitted = capture::fit_cursor_png(picture);
  if (fitted && *fitted) {
    const auto& f = **fitted;
    if (f.picture->width() > capture::kCursorMaxSide ||
        f.picture->height() > capture::kCursorMaxSide || f.png.size() > capture::kCursorMaxPng)
      __builtin_trap();
    check_png(*f.picture, f.png);
  }

  app::host::CursorMessageState messages;
  messages.local_announced = true;
  messages.cursor_local = flags & 1;
  app::host::CursorSample sample{picture, static_cast<float>(px), static_cast<float>(py),
                                 (flags & 2) != 0};
  for (const auto& m : app::host::cursor_shape_message(messages, sample)) check_round_trip(m);
  (void)app::host::leave_cursor_out(messages, sample);

  constexpr std::uint32_t kW = 96, kH = 64;
  std::vector<std::uint8_t> frame(kW * kH * 4);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  const auto before = frame;
  const auto rect = capture::compose_cursor(frame, kW, kH, kW * 4, &raw, px, py, (flags & 4) == 0);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const bool inside = rect && x >= rect->x && x < rect->x + rect->width && y >= rect->y &&
                          y < rect->y + rect->height;
      if (!inside && std::memcmp(&frame[(y * kW + x) * 4], &before[(y * kW + x) * 4], 4) != 0)
        __builtin_trap();
    }
  }
  if (rect && (rect->x + rect->width > kW || rect->y + rect->height > kH)) __builtin_trap();
  return 0;
}
