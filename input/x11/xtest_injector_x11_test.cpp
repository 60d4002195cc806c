// The XTest injector against a private Xvfb, observed by a plain X client window.
// gtest first: Xlib's macros (None, Bool, …) would break its templates.
#include <gtest/gtest.h>

#include "input/input_injector.h"
#include "input/input_thread.h"
#include "input/key_flood.h"
#include "tests/xvfb/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

namespace ondix::input {
namespace {

using namespace std::chrono_literals;
using testing::Xvfb;

// A window covering the screen, focused, that records what the server delivers to it.
class Observer {
 public:
  // Opens a connection of its own, separate from the injector's, so whatever the tests read here
  // has passed through the server. The throw ends the test early, because Xlib calls on a null
  // display would crash.
  explicit Observer(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) throw std::runtime_error("no display");
    const int s = DefaultScreen(d_);
    XSetWindowAttributes attrs{};
    // With override_redirect set, a window manager does not intercept the mapping or move the
    // window, so it keeps covering the whole screen from 0,0.
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       StructureNotifyMask | PropertyChangeMask;
    w_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, static_cast<unsigned>(DisplayWidth(d_, s)),
                       static_cast<unsigned>(DisplayHeight(d_, s)), 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapWindow(d_, w_);
    // The window has to be viewable before it can take the focus: XSetInputFocus on an unmapped
    // window raises BadMatch, and Xlib's default error handler ends the process.
    // StructureNotifyMask is what makes this event arrive.
    EXPECT_TRUE(next(MapNotify));
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    // The round trip puts the focus in place before the constructor returns. Without it, keys sent
    // over the injector's connection could be handled before the focus request still buffered on
    // this one. False keeps the events already queued.
    XSync(d_, False);
  }
  // Closing the connection also makes the server destroy the window, so w_ needs no call of its
  // own.
  ~Observer() { XCloseDisplay(d_); }

  // The next event of `type`, skipping others, waiting at most `bound`.
  std::optional<XEvent> next(int type, std::chrono::milliseconds bound = 5000ms) {
    return next_of({type}, bound);
  }
  // Events of other types are taken off the queue and lost, so a caller that needs two kinds has
  // to ask for both in one call: waiting for KeyRelease discards the KeyPress before it. Gives
  // nullopt once the bound has passed.
  std::optional<XEvent> next_of(std::initializer_list<int> types,
                                std::chrono::milliseconds bound = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // XPending flushes pending requests and reads what the socket holds, so the poll below
      // sleeps only when Xlib's own queue is empty. Polling alone would miss events Xlib had
      // already read into memory.
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (std::find(types.begin(), types.end(), ev.type) != types.end()) return ev;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Checked after the queue is drained, so a bound of zero still returns an event that is
      // already there. It also keeps a negative timeout, which would mean waiting forever, away
      // from poll.
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

  // The server's time now: a property change's own time stamp, read after every event the
  // server delivered before it. The key presses among those events add their times to `presses`.
  std::optional<Time> server_time(std::vector<Time>& presses,
                                  std::chrono::milliseconds bound = 5000ms) {
    const Atom clock = XInternAtom(d_, "ONDIX_TEST_CLOCK", False);
    // Replacing the property with zero bytes still produces a PropertyNotify, and that event
    // carries the server's time stamp.
    XChangeProperty(d_, w_, clock, XA_STRING, 8, PropModeReplace, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // KeyPress is asked for as well because next_of would otherwise throw the presses away
      // uncounted. The bound covers the whole call, so each round gets only the time left, clamped
      // to zero.
      auto ev = next_of({KeyPress, PropertyNotify}, std::max(left, 0ms));
      if (!ev) return std::nullopt;
      if (ev->type == KeyPress) {
        presses.push_back(ev->xkey.time);
      } else if (ev->xproperty.atom == clock) {
        return ev->xproperty.time;
      }
    }
  }

  // Whether the server holds any key or button down right now.
  bool any_key_down() {
    char keys[32];
    // The map has one bit per keycode, 256 in 32 bytes, so one nonzero byte means a key is down.
    // Mouse buttons are read through pointer_mask instead.
    XQueryKeymap(d_, keys);
    for (char k : keys)
      if (k) return true;
    return false;
  }
  // Returns modifiers and buttons in one mask, so callers pick out bits with Button1Mask and the
  // like; x and y, when given, receive root coordinates. No waiting is needed after an injector
  // call, since the backend syncs with the server before it returns.
  unsigned pointer_mask(int* x = nullptr, int* y = nullptr) {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
    if (x) *x = rx;
    if (y) *y = ry;
    return mask;
  }
  ::Display* display() { return d_; }

 private:
  ::Display* d_;
  Window w_;
};

// Gives each test its own X server with two monitors side by side, an observing window and an
// injector. The monitors differ in width and the second starts at x = 2000, so a wrong offset or a
// wrong scale shows up in the pointer position.
class XTestInjector : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Xvfb::start(3000, 1000);
    server_->set_monitors({{0, 0, 2000, 1000}, {2000, 0, 1000, 1000}});
    observer_ = std::make_unique<Observer>(server_->display_name());
    auto inj = create_input_injector(server_->display_name());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use injector_
    // without checking it.
    ASSERT_TRUE(inj) << inj.error().message();
    injector_ = std::move(*inj);
  }

  // Members are destroyed in reverse order: the injector goes first, while the server it sends its
  // last releases to is still running.
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Observer> observer_;
  std::unique_ptr<InputInjector> injector_;
};

// Follows a usage code through both translations: 0x04 becomes evdev code 30, and the backend adds
// 8, so keycode 38 arrives. The second half checks that a held Shift affects the next key.
TEST_F(XTestInjector, TypesKeysByUsageThroughEvdevKeycodes) {
  ASSERT_TRUE(injector_->key(0x04, true));
  auto press = observer_->next(KeyPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->xkey.keycode, 30u + 8) << "KEY_A + 8";
  EXPECT_EQ(XLookupKeysym(&press->xkey, 0), static_cast<KeySym>(XK_a));
  ASSERT_TRUE(injector_->key(0x04, false));
  ASSERT_TRUE(observer_->next(KeyRelease));

  ASSERT_TRUE(injector_->key(0xE1, true));  // left Shift
  ASSERT_TRUE(injector_->key(0x1E, true));  // 1
  std::optional<XEvent> digit;
  // Shift's own press comes first and is skipped. The loop ends at keycode 10 or, on a timeout,
  // with an empty optional that the assertion below catches.
  while ((digit = observer_->next(KeyPress)) && digit->xkey.keycode != 2 + 8) {
  }
  ASSERT_TRUE(digit);
  // Zeroed because XLookupString does not terminate the text it writes.
  char text[8] = {};
  KeySym sym = 0;
  // Uses the modifier state stored in the event, so "!" instead of "1" proves that Shift was down
  // when the digit arrived.
  XLookupString(&digit->xkey, text, sizeof text, &sym, nullptr);
  EXPECT_STREQ(text, "!");
}

TEST_F(XTestInjector, PlacesThePointerOnTheChosenMonitorAndClicksThere) {
  ASSERT_TRUE(injector_->move(0.5f, 0.25f, DisplayId{1}));
  int x = 0, y = 0;
  observer_->pointer_mask(&x, &y);
  // Half of the 1000-pixel width is 500, added to the monitor's origin at 2000; a quarter of the
  // height is 250.
  EXPECT_EQ(x, 2000 + 500);
  EXPECT_EQ(y, 250);
  ASSERT_TRUE(injector_->move(1.0f, 1.0f, DisplayId{0}));
  observer_->pointer_mask(&x, &y);
  // 1.0 has to land on the last pixel, 1999. One more would already be on the other monitor.
  EXPECT_EQ(x, 1999);
  EXPECT_EQ(y, 999);

  ASSERT_TRUE(injector_->button(MouseButtonKind::Right, true));
  auto press = observer_->next(ButtonPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->xbutton.button, 3u);
  EXPECT_EQ(press->xbutton.x_root, 1999);
  ASSERT_TRUE(injector_->button(MouseButtonKind::Right, false));
  ASSERT_TRUE(observer_->next(ButtonRelease));

  // The monitors are numbered 0 and 1, so 2 is the first unknown id. It has to give an error, not
  // a move on some other monitor.
  auto missing = injector_->move(0, 0, DisplayId{2});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "monitor não encontrado: DisplayId(2)");
}

TEST_F(XTestInjector, WheelBecomesOneClickPerNotch) {
  // 120 units make one notch: 240 vertically gives two clicks of button 4 and -120 horizontally
  // one click of button 6, with the vertical ones sent first.
  ASSERT_TRUE(injector_->wheel(-120, 240));
  std::vector<unsigned> buttons;
  for (int i = 0; i < 3; ++i) {
    auto ev = observer_->next(ButtonPress);
    ASSERT_TRUE(ev);
    buttons.push_back(ev->xbutton.button);
  }
  EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 6})) << "up twice, then left";
  // -60 produces no click and stays in the backend's vertical remainder. The second -60 completes
  // -120, which is one click of button 5.
  ASSERT_TRUE(injector_->wheel(0, -60));
  EXPECT_FALSE(observer_->next(ButtonPress, 200ms)) << "half a notch waits for the rest";
  ASSERT_TRUE(injector_->wheel(0, -60));
  auto down = observer_->next(ButtonPress);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->xbutton.button, 5u);
}

TEST_F(XTestInjector, ReleaseAllLeavesNothingHeld) {
  ASSERT_TRUE(injector_->key(0xE0, true));  // left Ctrl
  ASSERT_TRUE(injector_->key(0xE5, true));  // right Shift
  ASSERT_TRUE(injector_->key(0x2C, true));  // space
  ASSERT_TRUE(injector_->button(MouseButtonKind::Left, true));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Middle, true));
  EXPECT_TRUE(observer_->any_key_down());
  // Nonzero as soon as one of the two buttons shows; after the release, all three bits have to be
  // clear.
  EXPECT_NE(observer_->pointer_mask() & (Button1Mask | Button2Mask), 0u);
  ASSERT_TRUE(injector_->release_all());
  EXPECT_FALSE(observer_->any_key_down());
  EXPECT_EQ(observer_->pointer_mask() & (Button1Mask | Button2Mask | Button3Mask), 0u);

  // Destruction releases too.
  ASSERT_TRUE(injector_->key(0x04, true));
  ASSERT_TRUE(injector_->button(MouseButtonKind::Right, true));
  // The observer has its own connection, so it can still ask the server about held keys once the
  // injector is gone.
  injector_.reset();
  EXPECT_FALSE(observer_->any_key_down());
  EXPECT_EQ(observer_->pointer_mask() & Button3Mask, 0u);
}

TEST_F(XTestInjector, RefusedCombinationsNeverReachTheServer) {
  for (std::uint16_t key : {std::uint16_t{76}, std::uint16_t{0x2A}, std::uint16_t{0x3E}}) {
    ASSERT_TRUE(injector_->key(0xE0, true));
    ASSERT_TRUE(injector_->key(0xE2, true));
    // The call reports success for the refused key too, so the refusal can be seen only by the
    // press staying away from the window.
    ASSERT_TRUE(injector_->key(key, true));
    // The modifiers arrive, the third key does not.
    ASSERT_TRUE(observer_->next(KeyPress));
    ASSERT_TRUE(observer_->next(KeyPress));
    EXPECT_FALSE(observer_->next(KeyPress, 200ms)) << key;
    // Lifts the modifiers so that the next round's presses are new ones. The releases left in the
    // queue do no harm, as next(KeyPress) skips them.
    ASSERT_TRUE(injector_->release_all());
    EXPECT_FALSE(observer_->any_key_down());
  }
}

// Tells when the input thread has let go of its injector: nothing can reach the server from it
// after that.
class WatchedInjector final : public InputInjector {
 public:
  WatchedInjector(std::unique_ptr<InputInjector> inner, std::shared_ptr<std::promise<void>> gone)
      : inner_(std::move(inner)), gone_(std::move(gone)) {}
  ~WatchedInjector() override {
    // The inner injector has to be gone before the promise is set, because its destruction still
    // sends releases. A promise can be set only once, so one promise serves one WatchedInjector.
    inner_.reset();
    gone_->set_value();
  }
  InputResult move(float x, float y, DisplayId d) override { return inner_->move(x, y, d); }
  InputResult button(MouseButtonKind b, bool down) override { return inner_->button(b, down); }
  InputResult wheel(std::int32_t dx, std::int32_t dy) override { return inner_->wheel(dx, dy); }
  InputResult key(std::uint16_t code, bool down) override { return inner_->key(code, down); }
  InputResult release_all() override { return inner_->release_all(); }

 private:
  std::unique_ptr<InputInjector> inner_;
  std::shared_ptr<std::promise<void>> gone_;
};

// The controller floods the session with key presses faster than the desktop takes them; the
// session ends while they are being typed. No press reaches the window after the end, beyond
// the one being injected at that moment, and no key stays held.
TEST(XTestInputThread, TheEndOfASessionStopsAFloodOfKeysAtOnce) {
  auto server = Xvfb::start(640, 480);
  Observer observer(server->display_name());
  auto gone = std::make_shared<std::promise<void>>();
  auto injector_gone = gone->get_future();
  InputThreadDeps deps;
  deps.make_injector = [name = server->display_name(),
                        gone]() -> ondix::Result<std::unique_ptr<InputInjector>, InputError> {
    auto inner = create_input_injector(name);
    if (!inner) return ondix::err(inner.error());
    return std::unique_ptr<InputInjector>(new WatchedInjector(std::move(*inner), gone));
  };
  auto started = start_input_thread(DisplayId{0}, std::move(deps));
  ASSERT_TRUE(started) << started.error().message();

  // The controller's side: presses of A as fast as it can post them, until told to end the
  // session.
  KeyFlood controller(std::move(*started));

  std::vector<Time> presses;
  // Fifty presses make sure the flood is under way before the session ends. Their time stamps are
  // kept for the comparison below.
  for (int i = 0; i < 50; ++i) {
    auto press = observer.next(KeyPress);
    ASSERT_TRUE(press) << "the flood never reached the window";
    presses.push_back(press->xkey.time);
  }
  ASSERT_TRUE(controller.end(10s));
  // Marks the end on the server's clock, the same one that stamps the presses, so a slow reader
  // here does not shift the result. Presses delivered before the mark are added to the list on the
  // way.
  const auto ended_at = observer.server_time(presses);
  ASSERT_TRUE(ended_at);
  const std::size_t before_end = presses.size();
  // Everything the thread injected has reached the server once it let go of its injector.
  ASSERT_EQ(injector_gone.wait_for(10s), std::future_status::ready)
      << "the input thread is still typing what was queued";
  // Called only to collect the remaining presses. Before the wait above, the thread could still
  // have added some after this mark.
  ASSERT_TRUE(observer.server_time(presses));

  // With the end at 1000 and presses at 998, 1000 and 1003, one counts as after it: a press in the
  // same millisecond belongs to the session.
  const auto after_end = static_cast<std::size_t>(
      std::count_if(presses.begin(), presses.end(), [&](Time t) { return t > *ended_at; }));
  const Time last = *std::max_element(presses.begin(), presses.end());
  // Time is unsigned, so subtracting when the last press came first would wrap to a huge number.
  const long last_after_ms = last > *ended_at ? static_cast<long>(last - *ended_at) : 0;
  std::cout << "presses sent " << controller.presses() << ", typed before the end " << before_end
            << ", after it " << after_end << ", the last " << last_after_ms
            << " ms after the end\n";
  EXPECT_LE(after_end, 1u) << "only the press being injected when the session ended";
  EXPECT_LT(last_after_ms, 500);
  EXPECT_FALSE(observer.any_key_down());
}

TEST(XTestInjectorServer, NoXTestMeansPermissionDenied) {
  // With the extension switched off, the display opens but XTestQueryExtension fails, which
  // create_input_injector reports as a missing permission.
  Xvfb::Options options;
  options.extra_args = {"-extension", "XTEST"};
  auto server = Xvfb::start(options);
  auto inj = create_input_injector(server->display_name());
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error(), InputError::permission_denied());
  EXPECT_EQ(inj.error().message(), "permissão de acessibilidade negada");
}

TEST(XTestInjectorServer, UnreachableServerIsAnOsError) {
  auto inj = create_input_injector(":65000");
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error().kind, InputError::Kind::Os);
  // Opening the display fails before XTest is queried. Only the function name is looked for, so
  // the rest of the message may change.
  EXPECT_NE(inj.error().message().find("XOpenDisplay"), std::string::npos);
}

}  // namespace
}  // namespace ondix::input
