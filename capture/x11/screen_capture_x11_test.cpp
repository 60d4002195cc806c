// The X11 capture against a private Xvfb: monitors, pixels, "nothing new", the pointer.
// gtest first: Xlib's macros (None, Bool, …) would break its templates.
#include <gtest/gtest.h>

#include "capture/screen_capture.h"
#include "tests/xvfb/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <chrono>
#include <functional>

namespace ondix::capture {
namespace {

using namespace std::chrono_literals;
using testing::Xvfb;

// Runs the capture against a virtual X server with two monitors side by side, while a second X
// connection plays the user by drawing, moving the pointer and changing the cursor. The fixture
// starts the server, sets the monitors and then connects both clients. Tests change the screen
// through the drawing client and pull frames until the expected pixels appear, since the change
// travels through the server and may take more than one call. The colours are RGB values; captured
// pixels add an opaque alpha.
constexpr std::uint32_t kBlue = 0x0000FF, kGreen = 0x00FF00, kRed = 0xFF0000;

// A plain X client on the test server: draws on the root window, moves the pointer, sets the
// root window's cursor.
class Client {
 public:
  // A throw here ends the set-up, and the test is reported as failed.
  explicit Client(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) throw std::runtime_error("no display");
    root_ = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
  }
  ~Client() {
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    XSetForeground(d_, gc_, rgb);
    XFillRectangle(d_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // Waits until the server has carried out the drawing, so that a capture started next sees it.
    XSync(d_, False);
  }
  void warp(int x, int y) {
    // With no source window the move is unconditional and the coordinates are absolute on the root
    // window.
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }
  // An ARGB cursor of one colour (premultiplied ARGB value) with the given hotspot.
  void set_cursor(int w, int h, std::uint32_t argb, int hot_x, int hot_y) {
    Pixmap pm = XCreatePixmap(d_, root_, static_cast<unsigned>(w), static_cast<unsigned>(h), 32);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w * h), argb);
    // The image borrows the vector's memory. Its data pointer is cleared before XDestroyImage,
    // which would otherwise free memory it does not own.
    XImage* img = XCreateImage(d_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
    // A GC fits drawables of the depth it was made for, and gc_ belongs to the root window, not to
    // this 32-bit pixmap.
    GC gc = XCreateGC(d_, pm, 0, nullptr);
    XPutImage(d_, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    img->data = nullptr;
    XDestroyImage(img);
    XFreeGC(d_, gc);
    Picture pic =
        XRenderCreatePicture(d_, pm, XRenderFindStandardFormat(d_, PictStandardARGB32), 0, nullptr);
    Cursor c =
        XRenderCreateCursor(d_, pic, static_cast<unsigned>(hot_x), static_cast<unsigned>(hot_y));
    XDefineCursor(d_, root_, c);
    // The server keeps the cursor while the root window uses it, so the client's handles can be
    // released right away.
    XRenderFreePicture(d_, pic);
    XFreePixmap(d_, pm);
    XFreeCursor(d_, c);
    XSync(d_, False);
  }

 private:
  ::Display* d_;
  Window root_;
  GC gc_;
};

// Puts the BGRA bytes together as 0xAARRGGBB: the bytes FF 00 00 FF give 0xFF0000FF, opaque blue.
std::uint32_t pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &f.data[y * f.stride + x * 4];
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         p[0];
}

class CaptureX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Xvfb::start(3840, 1080);
    // Display 0 is the right half, display 1 (at the origin) the left half.
    server_->set_monitors({{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}});
    client_ = std::make_unique<Client>(server_->display_name());
    auto c = create_screen_capture(server_->display_name());
    ASSERT_TRUE(c) << c.error().message();
    capture_ = std::move(*c);
  }

  // Pulls frames until one satisfies `accept`, for at most 5 s.
  std::optional<CapturedFrame> frame_where(
      const std::function<bool(const CapturedFrame&)>& accept) {
    // Calls that bring no frame, or one that is refused, just lead to the next try. An error is
    // recorded as a test failure and ends the search.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = capture_->next_frame(200ms);
      EXPECT_TRUE(r) << r.error().message();
      if (!r) return std::nullopt;
      if (*r && accept(**r)) return std::move(**r);
    }
    return std::nullopt;
  }

  // Declared first so that it is destroyed last: both connections close while the server still
  // runs.
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<ScreenCapture> capture_;
};

TEST_F(CaptureX11, ListsMonitorsWithPrimaryAtOriginAndScaleFromXftDpi) {
  // The scale is the DPI over 96, so 144 gives 1.5. A DPI of 0 and a missing entry both fall back
  // to 1.0 below.
  server_->set_resources("Xft.dpi:\t144\n");
  auto displays = capture_->list_displays();
  ASSERT_TRUE(displays) << displays.error().message();
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_EQ((*displays)[0], (Display{DisplayId{0}, 1920, 1080, 1.5f, false}));
  EXPECT_EQ((*displays)[1], (Display{DisplayId{1}, 1920, 1080, 1.5f, true}));

  server_->set_resources("Xft.dpi:\t0\n");
  EXPECT_EQ((*capture_->list_displays())[0].scale, 1.0f);
  server_->set_resources("Xcursor.size:\t24\n");
  EXPECT_EQ((*capture_->list_displays())[0].scale, 1.0f);
}

TEST_F(CaptureX11, ErrorsBeforeStartAfterStopAndForUnknownDisplay) {
  // An error and not an empty result, which would mean that nothing changed.
  EXPECT_EQ(capture_->next_frame(0ms).error(), CaptureError::not_started());
  EXPECT_EQ(capture_->cursor_state(), std::nullopt);
  auto bad = capture_->start_duplication(DisplayId{257});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "monitor não encontrado: DisplayId(257)");
  ASSERT_TRUE(capture_->start_duplication(DisplayId{0}));
  capture_->stop_duplication();
  EXPECT_EQ(capture_->next_frame(0ms).error().message(), "captura não iniciada");
}

TEST_F(CaptureX11, CapturesTheChosenMonitorAndThenOnlyChanges) {
  client_->warp(10, 10);  // keep the pointer off the captured display
  // Painted in layers: red everywhere, blue over display 0, then a green square. Red in a captured
  // frame would mean that the monitor's offset was ignored.
  client_->fill(0, 0, 3840, 1080, kRed);
  client_->fill(1920, 0, 1920, 1080, kBlue);
  client_->fill(1920 + 100, 50, 10, 10, kGreen);
  ASSERT_TRUE(capture_->start_duplication(DisplayId{0}));

  // The first call delivers a frame without waiting for any change.
  auto first = capture_->next_frame(1s);
  ASSERT_TRUE(first && *first);
  const CapturedFrame& f = **first;
  EXPECT_EQ(f.width, 1920u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.stride, 1920u * 4);
  EXPECT_EQ(f.data.size(), 1920u * 1080 * 4);
  EXPECT_LT(f.timestamp, 1s) << "counted from the start";
  EXPECT_EQ(pixel(f, 0, 0), 0xFF000000 | kBlue);
  EXPECT_EQ(pixel(f, 100, 50), 0xFF000000 | kGreen);
  EXPECT_EQ(pixel(f, 109, 59), 0xFF000000 | kGreen);
  // The square is 10 pixels wide from column 100, so column 109 is its last and 110 is background
  // again.
  EXPECT_EQ(pixel(f, 110, 59), 0xFF000000 | kBlue);
  EXPECT_EQ(pixel(f, 1919, 1079), 0xFF000000 | kBlue);

  // Nothing changed: nothing new after the timeout.
  auto idle = capture_->next_frame(50ms);
  // Success with an empty optional means "nothing new", as opposed to a failed result.
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);

  // A change on the other monitor is not news for this one.
  client_->fill(0, 0, 100, 100, kGreen);
  idle = capture_->next_frame(100ms);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);

  client_->fill(1920 + 500, 500, 20, 20, kRed);
  auto changed =
      frame_where([](const CapturedFrame& f) { return pixel(f, 510, 510) == (0xFF000000 | kRed); });
  ASSERT_TRUE(changed);
  // An older pixel is still there, which shows that frames are complete and not limited to the
  // damaged area.
  EXPECT_EQ(pixel(*changed, 100, 50), 0xFF000000 | kGreen);
}

TEST_F(CaptureX11, ComposesThePointerAndFollowsTheComposeSwitch) {
  client_->fill(0, 0, 3840, 1080, kBlue);
  client_->set_cursor(8, 8, 0xFFFF0000, 2, 3);  // opaque red
  client_->warp(1920 + 200, 200);
  ASSERT_TRUE(capture_->start_duplication(DisplayId{0}));

  auto with_pointer =
      frame_where([](const CapturedFrame& f) { return pixel(f, 200, 200) == (0xFF000000 | kRed); });
  ASSERT_TRUE(with_pointer) << "the pointer is drawn at its hotspot";
  // Hotspot (2, 3): the 8×8 picture spans columns 198..205 and rows 197..204.
  EXPECT_EQ(pixel(*with_pointer, 198, 197), 0xFF000000 | kRed);
  EXPECT_EQ(pixel(*with_pointer, 205, 204), 0xFF000000 | kRed);
  // One column past the picture on either side must show the background, which pins down both the
  // hotspot and the size.
  EXPECT_EQ(pixel(*with_pointer, 206, 204), 0xFF000000 | kBlue);
  EXPECT_EQ(pixel(*with_pointer, 197, 197), 0xFF000000 | kBlue);

  auto state = capture_->cursor_state();
  ASSERT_TRUE(state && state->shape);
  EXPECT_TRUE(state->visible);
  EXPECT_EQ(state->x, 200);
  EXPECT_EQ(state->y, 200);
  EXPECT_EQ(state->shape->width(), 8u);
  EXPECT_EQ(state->shape->height(), 8u);
  EXPECT_EQ(state->shape->hot_x(), 2u);
  EXPECT_EQ(state->shape->hot_y(), 3u);
  // The shape's bytes run red first, unlike the frame's, which run blue first.
  EXPECT_EQ(
      std::vector<std::uint8_t>(state->shape->rgba().begin(), state->shape->rgba().begin() + 4),
      (std::vector<std::uint8_t>{255, 0, 0, 255}));

  // Moving the pointer over a still screen gives a repeated frame with the pointer moved.
  client_->warp(1920 + 400, 300);
  // Checks the old place as well: a pointer drawn into the stored pixels would leave a red trace
  // there.
  auto moved = frame_where([](const CapturedFrame& f) {
    return pixel(f, 400, 300) == (0xFF000000 | kRed) && pixel(f, 200, 200) == (0xFF000000 | kBlue);
  });
  ASSERT_TRUE(moved);

  // Switching composition off shows at once, without the pointer.
  capture_->set_compose_cursor(false);
  // The long timeout is the point: the call has to return because of the switch, far sooner than
  // the 10 s it was allowed to wait.
  const auto before = std::chrono::steady_clock::now();
  auto off = capture_->next_frame(10s);
  ASSERT_TRUE(off && *off);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(pixel(**off, 400, 300), 0xFF000000 | kBlue);
  capture_->set_compose_cursor(false);
  auto same = capture_->next_frame(50ms);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same) << "an unchanged switch is no news";

  // Without composition a pointer move is no news either.
  client_->warp(1920 + 600, 600);
  // A warp may be noticed only when a wait runs out, so several calls are made; none of them may
  // give a frame.
  for (int i = 0; i < 3; ++i) {
    auto r = capture_->next_frame(100ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // The position is recorded even though no frame was delivered.
  state = capture_->cursor_state();
  EXPECT_EQ(state->x, 600);

  // Over the other monitor the pointer is not visible.
  client_->warp(100, 100);
  for (int i = 0; i < 3 && capture_->cursor_state()->visible; ++i)
    (void)capture_->next_frame(100ms);
  EXPECT_FALSE(capture_->cursor_state()->visible);
}

TEST_F(CaptureX11, ReattachesAfterALayoutChangeAndReportsALostDisplay) {
  // Parks the pointer on display 0, away from the captured display 1.
  client_->warp(3000, 10);
  ASSERT_TRUE(capture_->start_duplication(DisplayId{1}));
  auto first = capture_->next_frame(1s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->width, 1920u);

  server_->set_monitors({{1920, 0, 1920, 1080}, {0, 0, 1280, 720}});
  // The call that notices the new layout returns no frame, so the resized one comes from a later
  // call.
  auto resized = frame_where([](const CapturedFrame& f) { return f.width == 1280; });
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->height, 720u);
  EXPECT_EQ(resized->data.size(), 1280u * 720 * 4);

  // Display 1 no longer exists.
  server_->set_monitors({{0, 0, 1920, 1080}});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool lost = false;
  // Not frame_where, which would count the awaited error as a failure.
  while (!lost && std::chrono::steady_clock::now() < deadline) {
    auto r = capture_->next_frame(200ms);
    lost = !r && r.error() == CaptureError::access_lost();
  }
  ASSERT_TRUE(lost);
  // The capture still counts as started: a further call tries to re-attach and reports the loss
  // again.
  EXPECT_EQ(capture_->next_frame(0ms).error().message(), "acesso à tela perdido");

  // Back again: the next call finds the display and captures.
  server_->set_monitors({{1920, 0, 1920, 1080}, {0, 0, 800, 600}});
  // An error in this search would fail the test, so recovery has to work without another start.
  auto back = frame_where([](const CapturedFrame& f) { return f.width == 800; });
  ASSERT_TRUE(back);
}

TEST_F(CaptureX11, AnEndlessTimeoutStillReturnsTheNextChange) {
  client_->warp(10, 10);
  ASSERT_TRUE(capture_->start_duplication(DisplayId{0}));
  // Uses up the initial frame, so the endless wait below has to be ended by the green square.
  ASSERT_TRUE(capture_->next_frame(1s));
  client_->fill(1920 + 5, 5, 5, 5, kGreen);
  // 10000 hours is beyond the largest finite wait: it waits for the change without limit.
  auto f = capture_->next_frame(std::chrono::hours(10000));
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(pixel(**f, 6, 6), 0xFF000000 | kGreen);
}

TEST_F(CaptureX11, ALostServerIsAnErrorNotAnExit) {
  ASSERT_TRUE(capture_->start_duplication(DisplayId{0}));
  ASSERT_TRUE(capture_->next_frame(1s));
  // The drawing client goes first because its destructor still talks to the server. Losing the
  // server must then surface as an error, where Xlib by default ends the process.
  client_.reset();
  server_.reset();  // the X server goes away
  auto r = capture_->next_frame(100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CaptureError::access_lost());
  EXPECT_FALSE(capture_->list_displays());
  // Destroying the capture on a dead connection must work too, with no requests sent to the
  // server.
  capture_.reset();
}

TEST_F(CaptureX11, TimestampRestartsWithEachStart) {
  ASSERT_TRUE(capture_->start_duplication(DisplayId{1}));
  auto a = capture_->next_frame(1s);
  ASSERT_TRUE(a && *a);
  (void)capture_->next_frame(100ms);
  ASSERT_TRUE(capture_->start_duplication(DisplayId{1}));
  auto b = capture_->next_frame(1s);
  ASSERT_TRUE(b && *b);
  // The idle call before the restart may take up to 100 ms, so a clock that kept running would
  // normally be past this limit.
  EXPECT_LT((*b)->timestamp, 100ms);
}

}  // namespace
}  // namespace ondix::capture
