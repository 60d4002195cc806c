/*
 * Exercises shape validation, conversion, un-premultiplying and composition on small shapes built
 * by hand. The builders make uniform shapes that are valid as they stand, and tests then alter
 * single bits or fields so that one rule at a time decides the result. Shapes and frames are
 * written in B, G, R, alpha order, but converted pictures are read back as R, G, B, alpha, so
 * expected colours appear reversed there.
 */
#include "capture/pointer_shape.h"

#include <gtest/gtest.h>

#include <array>

namespace ondix::capture {
namespace {

// A monochrome shape of w × h pixels (both masks), all AND=1 / XOR=0 (transparent).
RawPointerShape mono(std::uint32_t w, std::uint32_t h) {
  RawPointerShape s;
  s.kind = PointerShapeKind::Monochrome;
  s.width = w;
  // The raw height counts both masks, so it is twice the picture's height.
  s.height = h * 2;
  s.pitch = (w + 7) / 8;
  s.bytes.assign(std::size_t{s.pitch} * s.height, 0);
  // Fills only the upper, AND half with ones; the XOR half keeps the zeros from assign.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t b = 0; b < s.pitch; ++b) s.bytes[y * s.pitch + b] = 0xFF;
  return s;
}

// y is a picture row from 0 to h - 1; the matching XOR bit lies h rows further down. Only the one
// bit in each mask changes, so pixels sharing the byte keep theirs.
void set_mono(RawPointerShape& s, std::uint32_t x, std::uint32_t y, bool a, bool xr) {
  const std::uint32_t h = s.height / 2;
  auto bit = [&](std::uint32_t row, bool v) {
    auto& byte = s.bytes[std::size_t{row} * s.pitch + x / 8];
    byte = v ? (byte | (0x80 >> (x % 8))) : (byte & ~(0x80 >> (x % 8)));
  };
  bit(y, a);
  bit(y + h, xr);
}

// Repeats one 4-byte pixel over the whole shape. It suits Color and MaskedColor, which share this
// layout and differ only in the meaning of the fourth byte.
RawPointerShape color(std::uint32_t w, std::uint32_t h, PointerShapeKind kind,
                      std::array<std::uint8_t, 4> bgra) {
  RawPointerShape s;
  s.kind = kind;
  s.width = w;
  s.height = h;
  s.pitch = w * 4;
  s.bytes.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = bgra[i % 4];
  return s;
}

// The offset relies on picture rows being packed without padding.
const std::uint8_t* px(const CursorImage& img, std::uint32_t x, std::uint32_t y) {
  return &img.rgba()[(y * img.width() + x) * 4];
}

TEST(PointerShape, UsableRules) {
  struct Case {
    const char* name;
    RawPointerShape shape;
    bool usable;
  };
  auto narrow = color(4, 4, PointerShapeKind::Color, {0, 0, 0, 0});
  // Four pixels need 16 bytes a row, so this is one short.
  narrow.pitch = 15;
  auto short_buf = color(4, 4, PointerShapeKind::Color, {0, 0, 0, 0});
  // Leaves 63 of the 64 bytes that pitch × height calls for.
  short_buf.bytes.pop_back();
  auto one_row_mono = mono(8, 1);
  // Pitch and buffer still suffice; only the halved height, 1 / 2 = 0, makes it unusable.
  one_row_mono.height = 1;
  auto zero_width = color(1, 1, PointerShapeKind::Color, {0, 0, 0, 0});
  // The other fields stay valid, so the width test alone must refuse it.
  zero_width.width = 0;
  const Case cases[] = {
      {"colour", color(4, 4, PointerShapeKind::Color, {0, 0, 0, 0}), true},
      {"mono 32x64", mono(32, 32), true},
      {"pitch too small", narrow, false},
      {"buffer too short", short_buf, false},
      {"mono with one row", one_row_mono, false},
      {"zero width", zero_width, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable(c.shape), c.usable) << c.name;
}

TEST(PointerShape, MonochromeConversionOutlinesInvertedPixels) {
  auto s = mono(32, 32);
  // Placed away from the edges and from the other two pixels, so that all four neighbours start
  // transparent and can take the outline.
  set_mono(s, 5, 5, true, true);    // invert
  set_mono(s, 0, 0, false, false);  // black
  set_mono(s, 1, 0, false, true);   // white
  PointerShapeState st;
  st.pointer_visible = true;
  EXPECT_TRUE(convert_pointer_shape(st, s));
  ASSERT_NE(st.shape, nullptr);
  const auto& img = *st.shape;
  EXPECT_EQ(img.width(), 32u);
  EXPECT_EQ(img.height(), 32u);
  auto eq = [](const std::uint8_t* p, std::array<std::uint8_t, 4> v) {
    return p[0] == v[0] && p[1] == v[1] && p[2] == v[2] && p[3] == v[3];
  };
  EXPECT_TRUE(eq(px(img, 5, 5), {0, 0, 0, 255}));
  // Only neighbours sharing an edge are outlined, each in opaque white.
  for (auto [x, y] : {std::pair{4, 5}, {6, 5}, {5, 4}, {5, 6}})
    EXPECT_TRUE(eq(px(img, x, y), {255, 255, 255, 255})) << x << "," << y;
  EXPECT_TRUE(eq(px(img, 4, 4), {0, 0, 0, 0})) << "diagonals stay transparent";
  EXPECT_TRUE(eq(px(img, 0, 0), {0, 0, 0, 255}));
  EXPECT_TRUE(eq(px(img, 1, 0), {255, 255, 255, 255}));
}

TEST(PointerShape, ColourAndMaskedColourConversion) {
  // One state serves all four conversions. Each shape differs from the one before, so none is
  // skipped as a repeat. The pointer stays hidden, which makes the return values false, so only
  // the pictures are checked.
  PointerShapeState st;
  convert_pointer_shape(st, color(1, 1, PointerShapeKind::Color, {10, 20, 30, 40}));
  EXPECT_EQ(st.shape->rgba(), (std::vector<std::uint8_t>{30, 20, 10, 40}));
  convert_pointer_shape(st, color(1, 1, PointerShapeKind::MaskedColor, {10, 20, 30, 0}));
  EXPECT_EQ(st.shape->rgba(), (std::vector<std::uint8_t>{30, 20, 10, 255}));
  // XOR with zero leaves the background alone, so the picture is transparent although the mask is
  // set.
  convert_pointer_shape(st, color(1, 1, PointerShapeKind::MaskedColor, {0, 0, 0, 0xFF}));
  EXPECT_EQ(st.shape->rgba(), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // One non-zero channel is enough to count as inverting. A 1 × 1 picture has no neighbours, so
  // there is no outline.
  convert_pointer_shape(st, color(1, 1, PointerShapeKind::MaskedColor, {1, 0, 0, 0xFF}));
  EXPECT_EQ(st.shape->rgba(), (std::vector<std::uint8_t>{0, 0, 0, 255})) << "inverting pixel";
}

TEST(PointerShape, ChangeReportingAndHotspot) {
  PointerShapeState st;
  st.pointer_visible = true;
  auto s = color(4, 4, PointerShapeKind::Color, {1, 2, 3, 255});
  s.hot_x = -3;
  // Beyond the last row, 3. The conversion itself only lifts negative values, so this bound is
  // kept by new_cursor_image.
  s.hot_y = 9;
  EXPECT_TRUE(convert_pointer_shape(st, s));
  // Held so that the repeat below can be shown to leave this very picture in place.
  auto first = st.shape;
  EXPECT_EQ(first->hot_x(), 0u) << "negative hotspot becomes 0";
  EXPECT_EQ(first->hot_y(), 3u) << "hotspot beyond the picture is clamped";
  EXPECT_FALSE(convert_pointer_shape(st, s)) << "the same shape twice";
  EXPECT_EQ(st.shape, first) << "the converted picture is kept";
  s.hot_x = 1;
  EXPECT_TRUE(convert_pointer_shape(st, s)) << "only the hotspot differs";
  st.pointer_visible = false;
  // The hotspot must differ again; otherwise the false result could come from the repeat test
  // instead of the hidden pointer.
  s.hot_x = 2;
  EXPECT_FALSE(convert_pointer_shape(st, s)) << "a hidden pointer shows no change";
  auto bad = s;
  // Far below the 16 bytes a row needs, so the shape cannot be converted.
  bad.pitch = 1;
  convert_pointer_shape(st, bad);
  EXPECT_EQ(st.shape, nullptr);
  ASSERT_TRUE(st.last_raw.has_value());
  EXPECT_EQ(st.last_raw->pitch, 1u) << "the raw shape is kept for composition";
}

TEST(PointerShape, UnpremultipliesXFixesPixels) {
  // Premultiplied ARGB: half-alpha pure red is 0x80800000.
  const std::uint32_t argb[] = {0x80800000u, 0xFF00FF00u, 0x00000000u, 0x40102030u};
  // The last pixel shows the rounding at alpha 64: blue 48 gives (12240 + 32) / 64 = 191, green 32
  // gives 128 and red 16 gives 64. The first has red equal to its alpha, 128, which comes back as
  // full 255.
  auto s = shape_from_premultiplied_argb(argb, 2, 2, 1, 1);
  EXPECT_EQ(s.kind, PointerShapeKind::Color);
  EXPECT_EQ(s.pitch, 8u);
  EXPECT_EQ(s.bytes, (std::vector<std::uint8_t>{0, 0, 255, 128,  //
                                                0, 255, 0, 255,  //
                                                0, 0, 0, 0,      //
                                                191, 128, 64, 64}));
}

// Rows are packed, so callers pass a stride of w × 4.
std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h,
                                std::array<std::uint8_t, 4> bgra) {
  std::vector<std::uint8_t> f;
  for (std::uint32_t i = 0; i < w * h; ++i) f.insert(f.end(), bgra.begin(), bgra.end());
  return f;
}

TEST(PointerShape, ComposePixelRules) {
  struct Case {
    const char* name;
    RawPointerShape shape;
    std::array<std::uint8_t, 4> before;
    std::array<std::uint8_t, 4> after;
  };
  auto m_inv = mono(1, 1);
  set_mono(m_inv, 0, 0, true, true);
  // Left as built, AND 1 and XOR 0, to stand for the transparent case.
  auto m_keep = mono(1, 1);
  auto m_white = mono(1, 1);
  set_mono(m_white, 0, 0, false, true);
  auto m_black = mono(1, 1);
  set_mono(m_black, 0, 0, false, false);
  // Most frames start with alpha 0, so the 255 afterwards shows that alpha is written even where
  // the colour is kept. The masked XOR case uses mask 1 to show that any non-zero mask will do:
  // 0x0F ^ 0xFF = 0xF0, 0x0F ^ 0x0F = 0.
  const Case cases[] = {
      {"colour alpha 128 over black",
       color(1, 1, PointerShapeKind::Color, {255, 255, 255, 128}),
       {0, 0, 0, 0},
       {128, 128, 128, 255}},
      {"colour alpha 0 keeps",
       color(1, 1, PointerShapeKind::Color, {255, 255, 255, 0}),
       {1, 2, 3, 0},
       {1, 2, 3, 255}},
      {"colour opaque replaces",
       color(1, 1, PointerShapeKind::Color, {9, 8, 7, 255}),
       {1, 2, 3, 0},
       {9, 8, 7, 255}},
      {"masked 0xFF with colour 0 keeps",
       color(1, 1, PointerShapeKind::MaskedColor, {0, 0, 0, 0xFF}),
       {1, 2, 3, 0},
       {1, 2, 3, 255}},
      {"masked xor",
       color(1, 1, PointerShapeKind::MaskedColor, {0xFF, 0x0F, 0, 1}),
       {0x0F, 0x0F, 3, 0},
       {0xF0, 0, 3, 255}},
      {"masked replace",
       color(1, 1, PointerShapeKind::MaskedColor, {4, 5, 6, 0}),
       {1, 2, 3, 0},
       {4, 5, 6, 255}},
      {"mono invert", m_inv, {0x0F, 0, 0xFF, 0}, {0xF0, 0xFF, 0, 255}},
      {"mono transparent", m_keep, {1, 2, 3, 0}, {1, 2, 3, 255}},
      {"mono white", m_white, {1, 2, 3, 0}, {255, 255, 255, 255}},
      {"mono black", m_black, {1, 2, 3, 0}, {0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    auto f = frame(1, 1, c.before);
    auto rect = compose_cursor(f, 1, 1, 4, &c.shape, 0, 0, true);
    ASSERT_TRUE(rect) << c.name;
    EXPECT_EQ(f, std::vector<std::uint8_t>(c.after.begin(), c.after.end())) << c.name;
  }
}

TEST(PointerShape, ComposeClipsAndRefusesBadInput) {
  auto shape = color(4, 4, PointerShapeKind::Color, {9, 9, 9, 255});
  auto f = frame(8, 6, {0, 0, 0, 0});
  // The 4 × 4 shape loses two columns on the left and one row at the top, leaving 2 × 3 at the
  // origin.
  auto rect = compose_cursor(f, 8, 6, 32, &shape, -2, -1, true);
  ASSERT_TRUE(rect);
  EXPECT_EQ(*rect, (CursorRect{0, 0, 2, 3}));
  EXPECT_EQ(f[0], 9);
  EXPECT_EQ(f[2 * 4], 0) << "column 2 is beyond the clipped shape";
  // Here the right and bottom edges cut in: 8 - 6 = 2 columns and 6 - 4 = 2 rows remain.
  rect = compose_cursor(f, 8, 6, 32, &shape, 6, 4, true);
  EXPECT_EQ(*rect, (CursorRect{6, 4, 2, 2}));

  auto untouched = frame(8, 6, {0, 0, 0, 0});
  // All the refused calls share this buffer, so the single comparison after them shows that none
  // wrote a byte.
  auto g = untouched;
  EXPECT_FALSE(compose_cursor(g, 8, 6, 32, &shape, 0, 0, false)) << "hidden";
  EXPECT_FALSE(compose_cursor(g, 8, 6, 32, nullptr, 0, 0, true)) << "no shape";
  EXPECT_FALSE(compose_cursor(g, 8, 6, 28, &shape, 0, 0, true)) << "stride too small";
  // The frame needs 32 × 6 = 192 bytes.
  EXPECT_FALSE(compose_cursor(std::span(g).first(100), 8, 6, 32, &shape, 0, 0, true))
      << "frame too short";
  // Touching is not overlapping: x0 and x1 are both 8. At -4 the shape's right edge is 0, which is
  // just as empty.
  EXPECT_FALSE(compose_cursor(g, 8, 6, 32, &shape, 8, 0, true)) << "entirely outside";
  EXPECT_FALSE(compose_cursor(g, 8, 6, 32, &shape, -4, 0, true)) << "entirely left";
  EXPECT_EQ(g, untouched);

  auto m = mono(32, 32);  // 32 × 64 raw: draws 32 rows
  auto big = frame(40, 40, {0, 0, 0, 0});
  rect = compose_cursor(big, 40, 40, 160, &m, 0, 0, true);
  EXPECT_EQ(*rect, (CursorRect{0, 0, 32, 32}));
}

}  // namespace
}  // namespace ondix::capture
