// The PipeWire capture of mutter's screen-cast streams, inside the headless GNOME session
// (one 1280x800 virtual monitor), against a Wayland window of a known colour.
#include "capture/wayland/screen_capture_pipewire.h"
#include "capture/wayland/dbus_connection.h"
#include "capture/wayland/mutter_remote_desktop.h"
#include "tests/wayland/desktop_window.h"
#include "tests/wayland/test_window.h"

#include <gtest/gtest.h>

namespace ondix::capture {
namespace {

using testing::WaylandTestWindow;
using namespace std::chrono_literals;

struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

Rgb pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
  return {p[2], p[1], p[0]};
}

std::string describe(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// Whether the frame shows the test window's rectangle in `want`, in its place: inside each
// corner the colour, outside each corner the background (a window still being placed shows the
// colour elsewhere).
bool shows_rect(const CapturedFrame& f, Rgb want) {
  using namespace testing;
  const Rgb background{0x20, 0x20, 0x20};
  const std::uint32_t left = kRectX, top = kRectY, right = kRectX + kRectW - 1,
                      bottom = kRectY + kRectH - 1;
  return pixel(f, left + 2, top + 2) == want && pixel(f, right - 2, bottom - 2) == want &&
         pixel(f, right - 2, top + 2) == want && pixel(f, left + 2, bottom - 2) == want &&
         pixel(f, left - 3, top - 3) == background &&
         pixel(f, right + 3, bottom + 3) == background && pixel(f, 100, 100) == background;
}

// Frames until one shows the rectangle in `want`, within the bound; `seen` tells what the last
// frame had at the corners, inside and out, and in the background.
std::optional<CapturedFrame> frame_showing(ScreenCapture& capture, Rgb want, std::string& seen) {
  using namespace testing;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = capture.next_frame(1s);
    if (!f) {
      seen = f.error().message();
      return std::nullopt;
    }
    if (!*f) continue;
    seen.clear();
    for (auto [x, y] : {std::pair{kRectX + 2, kRectY + 2},
                        {kRectX + kRectW - 3, kRectY + kRectH - 3},
                        {kRectX - 3, kRectY - 3},
                        {kRectX + kRectW + 2, kRectY + kRectH + 2},
                        {100u, 100u}})
      seen += describe(pixel(**f, x, y)) + " ";
    if (shows_rect(**f, want)) return std::move(*f);
    if (getenv("PWDUMP")) {
      FILE* o = fopen("/tmp/wl-captura-frame.ppm", "wb");
      fprintf(o, "P6 %u %u 255\n", (*f)->width, (*f)->height);
      for (std::size_t i = 0; i < (*f)->data.size(); i += 4) {
        fputc((*f)->data[i + 2], o);
        fputc((*f)->data[i + 1], o);
        fputc((*f)->data[i], o);
      }
      fclose(o);
    }
  }
  return std::nullopt;
}

class PipeWireCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::desktop_window();
    open();
  }
  void open() {
    auto s = open_remote_desktop_session({});
    ASSERT_TRUE(s) << s.error().message();
    session_ = *s;
    capture_ = create_screen_capture_wayland(session_);
  }
  SharedRemoteDesktop session_;
  std::unique_ptr<ScreenCapture> capture_;
};

TEST_F(PipeWireCaptureTest, ListsTheMonitorAndRefusesWhatIsNotThere) {
  auto displays = capture_->list_displays();
  ASSERT_TRUE(displays) << displays.error().message();
  EXPECT_EQ(*displays, (std::vector<Display>{{DisplayId{0}, 1280, 800, 1.0f, true}}));
  auto early = capture_->next_frame(10ms);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), CaptureError::not_started());
  EXPECT_FALSE(capture_->cursor_state());
  auto missing = capture_->start_duplication(DisplayId{1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CaptureError::display_not_found(DisplayId{1}));
}

TEST_F(PipeWireCaptureTest, FramesShowTheWindowFollowItsColourAndStopWhenStill) {
  auto* window = &testing::desktop_window();
  window->set_color("ff0000");
  capture_->set_compose_cursor(false);
  ASSERT_TRUE(capture_->start_duplication(DisplayId{0}));
  std::string seen;
  auto red = frame_showing(*capture_, {0xff, 0, 0}, seen);
  ASSERT_TRUE(red) << "last seen " << seen;
  EXPECT_EQ(red->width, 1280u);
  EXPECT_EQ(red->height, 800u);
  EXPECT_EQ(red->stride, 1280u * 4);
  EXPECT_EQ(red->data.size(), 1280u * 800 * 4);
  EXPECT_EQ(red->data[3], 255);

  window->set_color("0000ff");
  auto blue = frame_showing(*capture_, {0, 0, 0xff}, seen);
  ASSERT_TRUE(blue) << "last seen " << seen;

  // Nothing changes any more: once the frames the change left are out, a wait ends with none
  // at its timeout, and no error.
  bool quiet = false;
  for (int i = 0; i < 20 && !quiet; ++i) {
    auto f = capture_->next_frame(1s);
    ASSERT_TRUE(f) << f.error().message();
    quiet = !*f;
  }
  EXPECT_TRUE(quiet);
}

TEST_F(PipeWireCaptureTest, TheCursorFollowsAPointerMoveAndIsDrawnWhenAsked) {
  testing::desktop_window().set_color("00ff00");
  ASSERT_TRUE(capture_->start_duplication(DisplayId{0}));
  const CompositorStream& stream = session_->streams()[0];
  std::string seen;
  ASSERT_TRUE(frame_showing(*capture_, {0, 0xff, 0}, seen)) << "last seen " << seen;

  // Each attempt moves somewhere new (a new session's first move may be dropped).
  std::optional<CursorState> state;
  std::optional<CapturedFrame> drawn;
  std::int32_t x = 0, y = 300;
  for (int attempt = 0; attempt < 20 && !drawn; ++attempt) {
    x = 300 + attempt;
    ASSERT_TRUE(session_->pointer_motion_absolute(stream, x, y));
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = capture_->next_frame(200ms);
      ASSERT_TRUE(f) << f.error().message();
      state = capture_->cursor_state();
      if (*f && state && state->x == x && state->y == y) {
        drawn = std::move(*f);
        break;
      }
    }
  }
  ASSERT_TRUE(drawn) << "cursor at " << (state ? state->x : -1) << "," << (state ? state->y : -1);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  ASSERT_TRUE(state->shape);
  EXPECT_GT(state->shape->width(), 0u);
  // Turned off, the very next frame is plain; the composed one differed in the pointer's place.
  capture_->set_compose_cursor(false);
  auto plain = capture_->next_frame(0ms);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(*plain);
  EXPECT_EQ(pixel(**plain, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
            (Rgb{0x20, 0x20, 0x20}));
  const auto& shape = *state->shape;
  bool differs = false;
  for (std::uint32_t dy = 0; dy < shape.height(); ++dy)
    for (std::uint32_t dx = 0; dx < shape.width(); ++dx) {
      const auto px = x - static_cast<std::int32_t>(shape.hot_x()) + static_cast<std::int32_t>(dx);
      const auto py = y - static_cast<std::int32_t>(shape.hot_y()) + static_cast<std::int32_t>(dy);
      if (px >= 0 && py >= 0 && px < 1280 && py < 800) {
        const auto ux = static_cast<std::uint32_t>(px), uy = static_cast<std::uint32_t>(py);
        differs |= pixel(*drawn, ux, uy) != pixel(**plain, ux, uy);
      }
    }
  EXPECT_TRUE(differs);
}

// The compositor ends the session (its client vanished): the capture reports the loss, never
// frames of nothing.
TEST(PipeWireCaptureEndTest, AStreamThatEndsIsAnError) {
  auto bus = wayland::DbusConnection::open({}, 5s);
  ASSERT_TRUE(bus) << bus.error();
  auto session = wayland::open_mutter_remote_desktop(*bus);
  ASSERT_TRUE(session) << session.error().message();
  auto capture = create_screen_capture_wayland(*session);
  ASSERT_TRUE(capture->start_duplication(DisplayId{0}));
  (*bus)->close();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<CaptureError> error;
  while (!error && std::chrono::steady_clock::now() < deadline) {
    auto f = capture->next_frame(1s);
    if (!f) error = f.error();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, CaptureError::access_lost());
  EXPECT_TRUE((*session)->closed());
  EXPECT_FALSE(capture->start_duplication(DisplayId{0}));
}

}  // namespace
}  // namespace ondix::capture
