/*
 * Feeds samples through `cursor_shape_message` and checks both the messages and the state they
 * leave behind. Images are built in memory, and each test starts from its own state. Where a shape
 * falls back to the video, `leave_cursor_out` is asked after the message call, since that call
 * records the id.
 */
#include "app/host/cursor_messages.h"

#include <gtest/gtest.h>

#include <random>

namespace ondix::app::host {
namespace {

capture::SharedCursorImage shape(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1,
                                 bool noisy = false) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 0);
  std::mt19937 rng(seed);
  // Plain images differ by seed in red alone; noisy ones take all three colours from the
  // generator, seeded so that a run repeats. Alpha is opaque throughout.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = noisy ? rng() & 0xFF : seed & 0xFF;
    rgba[i + 1] = noisy ? rng() & 0xFF : 0x40;
    rgba[i + 2] = noisy ? rng() & 0xFF : 0x80;
    rgba[i + 3] = 255;
  }
  return capture::new_cursor_image(w, h, 1, 1, std::move(rgba));
}

// Both flags are needed: with either one false no message is made.
CursorMessageState announced() {
  CursorMessageState s;
  s.local_announced = true;
  s.cursor_local = true;
  return s;
}

TEST(CursorMessages, ASmallShapeIsSentOnceThenOnlyItsPosition) {
  auto st = announced();
  auto arrow = shape(32, 32);
  CursorSample sample{arrow, 0.25f, 0.5f, true};
  auto first = cursor_shape_message(st, sample);
  ASSERT_EQ(first.size(), 2u);
  auto& msg = std::get<protocol::CursorShape>(first[0]);
  EXPECT_EQ(msg.id, arrow->id());
  EXPECT_EQ(msg.width, 32u);
  EXPECT_EQ(msg.hot_x, 1u);
  EXPECT_FALSE(msg.png.empty());
  EXPECT_EQ(std::get<protocol::CursorPos>(first[1]),
            (protocol::CursorPos{0.25f, 0.5f, true, arrow->id()}));
  // The id is in `sent` by now, so the same sample gives its position alone.
  auto again = cursor_shape_message(st, sample);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<protocol::CursorPos>(again[0]).shape, arrow->id());
  EXPECT_TRUE(leave_cursor_out(st, sample));
}

TEST(CursorMessages, NothingUntilTheViewerDrawsThePointer) {
  CursorSample sample{shape(8, 8), 0.1f, 0.1f, true};
  CursorMessageState never;
  EXPECT_TRUE(cursor_shape_message(never, sample).empty());
  EXPECT_FALSE(leave_cursor_out(never, sample));
  auto off = announced();
  off.cursor_local = false;
  EXPECT_TRUE(cursor_shape_message(off, sample).empty());
  EXPECT_TRUE(off.sent.empty());
}

TEST(CursorMessages, ShapesTooLargeOrMissingFallBackToTheVideo) {
  // A halving that gives nothing: composited.
  auto st = announced();
  auto thin = shape(2, 300);
  auto out = cursor_shape_message(st, {thin, 0.5f, 0.5f, true});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<protocol::CursorPos>(out[0]), (protocol::CursorPos{0.5f, 0.5f, true, 0}));
  EXPECT_TRUE(st.composited.contains(thin->id()));
  EXPECT_FALSE(leave_cursor_out(st, CursorSample{thin, 0, 0, true}));
  // The next, sendable shape takes the pointer out of the video again.
  EXPECT_TRUE(leave_cursor_out(st, CursorSample{shape(8, 8), 0, 0, true}));

  // Noise does not compress: 256 × 256 is halved to 128 and then down to 16, never small enough
  // at 128; whatever the outcome, a large shape is sent at most 128 wide.
  auto big = shape(256, 256, 7, true);
  auto msgs = cursor_shape_message(st, {big, 0, 0, true});
  // Either outcome is accepted: two messages mean a size was found that fits, one means the shape
  // went to the video.
  if (msgs.size() == 2) {
    auto& s = std::get<protocol::CursorShape>(msgs[0]);
    EXPECT_EQ(s.id, big->id());
    EXPECT_LE(s.width, 64u);  // 128 × 128 of noise is above 40960 bytes
    EXPECT_LE(s.png.size(), capture::kCursorMaxPng);
  } else {
    EXPECT_TRUE(st.composited.contains(big->id()));
  }

  // No shape: position with shape 0 and the sample's visibility.
  auto none = cursor_shape_message(st, {nullptr, 0.3f, 0.4f, false});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(std::get<protocol::CursorPos>(none[0]), (protocol::CursorPos{0.3f, 0.4f, false, 0}));
}

TEST(CursorMessages, TheSentSetIsEmptiedPastTwoHundredFiftyFiveShapes) {
  auto st = announced();
  // Seeds 1 to 256 give reds 1 to 255 and then 0, so no two images are alike.
  for (std::uint32_t i = 0; i < 256; ++i) {
    auto out = cursor_shape_message(st, {shape(4, 4, i + 1), 0, 0, true});
    ASSERT_EQ(out.size(), 2u) << i;
  }
  // The last of them found 255 ids, which is not over the limit, so nothing was emptied yet.
  EXPECT_EQ(st.sent.size(), 256u);
  // This one finds 256, empties the set and then adds itself, leaving 1.
  cursor_shape_message(st, {shape(5, 5, 999), 0, 0, true});
  EXPECT_EQ(st.sent.size(), 1u);
}

}  // namespace
}  // namespace ondix::app::host
