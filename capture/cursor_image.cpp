/*
 * Makes hashed cursor pictures, encodes them through libpng and shrinks them to the message
 * limits. Pixels enter by `new_cursor_image`, which validates, clamps and hashes them; the halving
 * hands its result to the same function, so a smaller picture gets its own id. The fitting loop
 * alternates encoding and halving. libpng writes into a vector through a callback and reports
 * failure by a long jump back into `encode_cursor_png`.
 */
#include "capture/cursor_image.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>

namespace ondix::capture {

namespace {

void fnv1a(std::uint32_t& h, std::uint8_t byte) {
  h ^= byte;
  h *= 16777619u;
}

// Shifts take the low byte first whatever the host's byte order, which keeps ids equal across
// machines.
void fnv1a_le32(std::uint32_t& h, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) fnv1a(h, static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

SharedCursorImage new_cursor_image(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
                                   std::uint32_t hot_y, std::vector<std::uint8_t> rgba) {
  if (width == 0 || height == 0) return nullptr;
  // Multiplied in 64 bits: 65536 × 16384 × 4 is 2^32, which would wrap to 0 in 32 bits and let an
  // empty buffer pass.
  if (rgba.size() != std::uint64_t{width} * height * 4) return nullptr;
  auto image = std::shared_ptr<CursorImage>(new CursorImage());
  image->width_ = width;
  image->height_ = height;
  // The zero check above keeps `width - 1` from wrapping. Clamping comes before hashing, so
  // hotspots that clamp to the same pixel share an id.
  image->hot_x_ = std::min(hot_x, width - 1);
  image->hot_y_ = std::min(hot_y, height - 1);
  std::uint32_t h = 0x811C9DC5u;
  fnv1a_le32(h, width);
  fnv1a_le32(h, height);
  fnv1a_le32(h, image->hot_x_);
  fnv1a_le32(h, image->hot_y_);
  for (std::uint8_t b : rgba) fnv1a(h, b);
  image->id_ = h == 0 ? 1 : h;
  image->rgba_ = std::move(rgba);
  return image;
}

namespace {

struct PngWriteState {
  std::vector<std::uint8_t>* out;
  std::string error;
};

void png_write_data(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

// The bytes are already in the vector. A null callback would select libpng's default flush, which
// expects a FILE.
void png_flush(png_structp) {}

// libpng requires that an error handler not return. The text is copied into the state first, where
// it outlives the jump.
void png_error_fn(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  state->error = message ? message : "erro desconhecido";
  png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

}  // namespace

ondix::Result<std::vector<std::uint8_t>, std::string> encode_cursor_png(const CursorImage& image) {
  std::vector<std::uint8_t> out;
  PngWriteState state{&out, {}};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_error_fn, png_warning_fn);
  if (!png) return ondix::err(std::string("PNG do cursor: png_create_write_struct falhou"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return ondix::err(std::string("PNG do cursor: png_create_info_struct falhou"));
  }
  // Everything the jump can skip lives outside this frame (no destructors run on longjmp).
  std::vector<png_const_bytep> rows(image.height());
  for (std::uint32_t y = 0; y < image.height(); ++y)
    rows[y] = image.rgba().data() + std::size_t{y} * image.width() * 4;
  // Errors in the libpng calls below resume here with a non-zero value. `png` and `info` are not
  // reassigned after this point, so they are still valid to destroy.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return ondix::err("PNG do cursor: " + state.error);
  }
  png_set_write_fn(png, &state, png_write_data, png_flush);
  png_set_IHDR(png, info, image.width(), image.height(), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Pointer pictures are small; the best compression keeps them under the message size limit.
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), image.height());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

SharedCursorImage downscale_cursor_half(const CursorImage& image) {
  if (image.width() < 2 || image.height() < 2) return nullptr;
  const std::uint32_t w = image.width() / 2, h = image.height() / 2;
  const auto& src = image.rgba();
  const std::size_t src_stride = std::size_t{image.width()} * 4;
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // With `y < h`, row 2y + 1 is at most 2h - 1, inside the source even when its height is odd;
      // the same holds for columns.
      const std::uint8_t* p[4] = {&src[2 * y * src_stride + 2 * x * 4],
                                  &src[2 * y * src_stride + (2 * x + 1) * 4],
                                  &src[(2 * y + 1) * src_stride + 2 * x * 4],
                                  &src[(2 * y + 1) * src_stride + (2 * x + 1) * 4]};
      std::uint32_t t = 0;
      for (auto* q : p) t += q[3];
      std::uint8_t* d = &out[(std::size_t{y} * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        std::uint32_t sum = 0;
        // Weighting keeps hidden colours out of the edges: one opaque 200 beside three clear
        // pixels gives 200 × 255 / 255 = 200, with alpha 255 / 4 = 63.
        for (auto* q : p) sum += std::uint32_t{q[c]} * q[3];
        d[c] = t > 0 ? static_cast<std::uint8_t>(sum / t) : 0;
      }
      d[3] = static_cast<std::uint8_t>(t / 4);
    }
  }
  // Halving can push the hotspot out: width 5 with hotspot 4 gives width 2 and hotspot 2, which
  // `new_cursor_image` clamps to 1.
  return new_cursor_image(w, h, image.hot_x() / 2, image.hot_y() / 2, std::move(out));
}

ondix::Result<std::optional<SendableCursor>, std::string> fit_cursor_png(
    const SharedCursorImage& image) {
  SharedCursorImage p = image;
  // Testing `p` covers a null input and a halving that fails: 1000×3 becomes 500×1, then null.
  while (p && (p->width() > kCursorMaxSide || p->height() > kCursorMaxSide))
    p = downscale_cursor_half(*p);
  // A picture starting at 128×128 is tried at 128, 64, 32 and 16; the halving after the fourth try
  // is discarded.
  for (int attempt = 0; p && attempt < kCursorPngAttempts; ++attempt) {
    auto png = encode_cursor_png(*p);
    if (!png) return ondix::err(png.error());
    if (png->size() <= kCursorMaxPng)
      return std::optional<SendableCursor>(SendableCursor{p, std::move(*png)});
    p = downscale_cursor_half(*p);
  }
  return std::optional<SendableCursor>{};
}

}  // namespace ondix::capture
