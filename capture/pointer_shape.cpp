/*
 * Decodes raw pointer bitmaps into RGBA pictures and draws them into BGRA frames. Conversion and
 * composition both pass the shape through is_usable first, and their pixel loops index the bytes
 * without further checks on the strength of it. Conversion can't know the background, so it stands
 * in for inverting pixels with black and a white outline; composition has the frame at hand and
 * does the real XOR. PointerShapeState carries the last raw shape and its picture from one
 * conversion to the next, while composition keeps nothing between calls.
 */
#include "capture/pointer_shape.h"

#include <algorithm>

namespace ondix::capture {

namespace {

// The leftmost pixel is the top bit of its byte: x = 10 reads byte 1 with mask 0x80 >> 2 = 0x20.
// The row counts through both masks, so callers add the image height to reach the XOR bit.
bool mono_bit(const RawPointerShape& s, std::uint32_t x, std::uint32_t row) {
  return (s.bytes[std::size_t{row} * s.pitch + x / 8] & (0x80u >> (x % 8))) != 0;
}

// An odd monochrome height rounds down: 5 raw rows give 2 image rows, and the last raw row is not
// read.
std::uint32_t image_height(const RawPointerShape& s) {
  return s.kind == PointerShapeKind::Monochrome ? s.height / 2 : s.height;
}

}  // namespace

bool is_usable(const RawPointerShape& s) {
  if (s.width == 0) return false;
  // Worked out in 64 bits so that a large width cannot wrap to a small requirement. Monochrome
  // rows round up to whole bytes: 9 pixels need 2.
  std::uint64_t min_pitch = s.kind == PointerShapeKind::Monochrome
                                ? (std::uint64_t{s.width} + 7) / 8
                                : std::min<std::uint64_t>(std::uint64_t{s.width} * 4, 0xFFFFFFFFu);
  if (s.pitch < min_pitch) return false;
  // Surplus bytes are accepted. A colour shape of height 0 passes too, and compose_cursor then
  // ends at its empty-rectangle test.
  if (s.bytes.size() < std::uint64_t{s.pitch} * s.height) return false;
  if (s.kind == PointerShapeKind::Monochrome && s.height / 2 == 0) return false;
  return true;
}

bool convert_pointer_shape(PointerShapeState& state, RawPointerShape shape) {
  // Compares every field, so a new hotspot or pitch alone counts as a different shape and is
  // converted again.
  if (state.last_raw && *state.last_raw == shape) {
    state.last_raw = std::move(shape);
    return false;
  }
  if (!is_usable(shape)) {
    // The old picture is dropped rather than left standing for a shape it doesn't match. If the
    // pointer is visible this still counts as a change.
    state.shape = nullptr;
  } else {
    const std::uint32_t w = shape.width, h = image_height(shape);
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0);
    // Marked apart from the colours because an inverting pixel has alpha 0 after this pass, just
    // like a transparent one. The outline needs a second pass, once all neighbours have their
    // final alpha.
    std::vector<bool> invert(std::size_t{w} * h, false);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* d = &rgba[(std::size_t{y} * w + x) * 4];
        const std::size_t i = std::size_t{y} * w + x;
        switch (shape.kind) {
          case PointerShapeKind::Monochrome: {
            bool a = mono_bit(shape, x, y), xr = mono_bit(shape, x, y + h);
            // AND 1 with XOR 1 inverts; AND 0 paints white or black by the XOR bit; AND 1 with XOR
            // 0 stays at the zeroed, transparent start value.
            if (a && xr) {
              invert[i] = true;
            } else if (!a) {
              std::uint8_t v = xr ? 255 : 0;
              d[0] = d[1] = d[2] = v;
              d[3] = 255;
            }
            break;
          }
          case PointerShapeKind::Color: {
            const std::uint8_t* s = &shape.bytes[std::size_t{y} * shape.pitch + x * 4];
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
            break;
          }
          case PointerShapeKind::MaskedColor: {
            const std::uint8_t* s = &shape.bytes[std::size_t{y} * shape.pitch + x * 4];
            // Under a non-zero mask the colour is XORed, so black changes nothing and stays
            // transparent. Any other colour is treated as a full inversion here.
            if (s[3] == 0) {
              d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
            } else if (s[0] || s[1] || s[2]) {
              invert[i] = true;
            }
            break;
          }
        }
      }
    }
    // Inverting pixels cannot be shown in a plain picture: draw them black with a white outline
    // so that the pointer stays visible on any background.
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (!invert[std::size_t{y} * w + x]) continue;
        std::uint8_t* d = &rgba[(std::size_t{y} * w + x) * 4];
        d[0] = d[1] = d[2] = 0;
        d[3] = 255;
        // Signed 64-bit, so that the left neighbour of column 0 is -1 and fails the range test
        // instead of wrapping.
        const std::int64_t nx[4] = {std::int64_t{x} - 1, std::int64_t{x} + 1, x, x};
        const std::int64_t ny[4] = {y, y, std::int64_t{y} - 1, std::int64_t{y} + 1};
        for (int k = 0; k < 4; ++k) {
          if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
          const std::size_t j =
              static_cast<std::size_t>(ny[k]) * w + static_cast<std::size_t>(nx[k]);
          if (invert[j]) continue;
          std::uint8_t* n = &rgba[j * 4];
          // Only fully transparent neighbours turn white; pixels the pointer itself paints keep
          // their colour.
          if (n[3] == 0) n[0] = n[1] = n[2] = n[3] = 255;
        }
      }
    }
    // A negative hotspot becomes 0 before the cast, which would turn -3 into 4294967293.
    state.shape =
        new_cursor_image(w, h, static_cast<std::uint32_t>(std::max(shape.hot_x, 0)),
                         static_cast<std::uint32_t>(std::max(shape.hot_y, 0)), std::move(rgba));
  }
  // Stored even when unusable, so a repeat of the same bad shape takes the early return above.
  state.last_raw = std::move(shape);
  return state.pointer_visible;
}

RawPointerShape shape_from_premultiplied_argb(std::span<const std::uint32_t> argb,
                                              std::uint32_t width, std::uint32_t height,
                                              std::int32_t hot_x, std::int32_t hot_y) {
  RawPointerShape shape;
  shape.kind = PointerShapeKind::Color;
  shape.width = width;
  shape.height = height;
  shape.pitch = width * 4;
  shape.hot_x = hot_x;
  shape.hot_y = hot_y;
  // Missing input pixels stay transparent black, and elements beyond width × height are ignored.
  const std::size_t n = std::min<std::size_t>(argb.size(), std::size_t{width} * height);
  shape.bytes.assign(std::size_t{width} * height * 4, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t p = argb[i];
    const std::uint32_t a = p >> 24;
    std::uint8_t* d = &shape.bytes[i * 4];
    d[3] = static_cast<std::uint8_t>(a);
    if (a == 0) continue;  // colour of a fully transparent pixel is meaningless
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t v = (p >> (8 * c)) & 0xFF;  // c = 0: blue, 1: green, 2: red
      // Adding a / 2 rounds to nearest: v = 16 with a = 64 gives 4112 / 64 = 64. The cap handles a
      // channel larger than its alpha, such as 200 with a = 100, which would give 510.
      d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
    }
  }
  return shape;
}

std::optional<CursorRect> compose_cursor(std::span<std::uint8_t> frame, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride,
                                         const RawPointerShape* shape, std::int32_t px,
                                         std::int32_t py, bool visible) {
  if (!visible || !shape || !is_usable(*shape)) return std::nullopt;
  if (std::uint64_t{stride} < std::uint64_t{width} * 4) return std::nullopt;
  if (frame.size() < std::uint64_t{stride} * height) return std::nullopt;
  const std::int64_t sh = image_height(*shape);
  // Clipping is done in 64 bits so that position plus size cannot overflow. For px = -2 and a
  // 4-pixel shape, x0 = 0 and x1 = 2, and sx starts at 2.
  const std::int64_t x0 = std::max<std::int64_t>(px, 0);
  const std::int64_t y0 = std::max<std::int64_t>(py, 0);
  const std::int64_t x1 = std::min<std::int64_t>(width, std::int64_t{px} + shape->width);
  const std::int64_t y1 = std::min<std::int64_t>(height, std::int64_t{py} + sh);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  for (std::int64_t fy = y0; fy < y1; ++fy) {
    const auto sy = static_cast<std::uint32_t>(fy - py);
    for (std::int64_t fx = x0; fx < x1; ++fx) {
      const auto sx = static_cast<std::uint32_t>(fx - px);
      std::uint8_t* d =
          &frame[static_cast<std::size_t>(fy) * stride + static_cast<std::size_t>(fx) * 4];
      switch (shape->kind) {
        case PointerShapeKind::MaskedColor: {
          const std::uint8_t* s = &shape->bytes[std::size_t{sy} * shape->pitch + sx * 4];
          for (int c = 0; c < 3; ++c) d[c] = s[3] ? d[c] ^ s[c] : s[c];
          break;
        }
        case PointerShapeKind::Color: {
          const std::uint8_t* s = &shape->bytes[std::size_t{sy} * shape->pitch + sx * 4];
          const std::uint32_t a = s[3];
          if (a == 255) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
          } else if (a != 0) {
            // Straight-alpha blend; the 127 rounds to nearest. White at alpha 128 over black gives
            // (32640 + 127) / 255 = 128.
            for (int c = 0; c < 3; ++c)
              d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
          }
          break;
        }
        case PointerShapeKind::Monochrome: {
          const bool m = mono_bit(*shape, sx, sy);
          const bool x = mono_bit(*shape, sx, sy + static_cast<std::uint32_t>(sh));
          for (int c = 0; c < 3; ++c) {
            if (m)
              d[c] = x ? d[c] ^ 0xFF : d[c];
            else
              d[c] = x ? 0xFF : 0;
          }
          break;
        }
      }
      d[3] = 255;
    }
  }
  // This is the whole clipped box, including pixels where the pointer is transparent.
  return CursorRect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                    static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

}  // namespace ondix::capture
