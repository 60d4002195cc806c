// The desktop road of a host session against fakes: which road the session takes, what the
// compositor session is handed to and when it ends, and what the controller and this computer's
// page are told when the picture or the input cannot be had.
#include "app/host/host_desktop.h"
#include "app/host/host_harness.h"

#include <set>

namespace ondix::app::host {
namespace {

using namespace testing;

// The compositor's side of the key calls, kept apart from the session so that it outlives it:
// records the calls, keeps the presses of chosen keys inside the call until they are let go (a
// compositor that takes its time), and says when the session was destroyed.
struct CompositorKeys {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, bool>> calls;
  std::set<std::uint32_t> held;  // evdev codes whose presses wait
  int waiting = 0;
  bool destroyed = false;

  void call(std::uint32_t evdev, bool pressed) {
    std::unique_lock lock(m);
    calls.emplace_back(evdev, pressed);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !pressed || held.count(evdev) == 0; });
    --waiting;
  }
  void let_go(std::set<std::uint32_t> keys = {}) {
    std::lock_guard lock(m);
    std::erase_if(held, [&](std::uint32_t k) { return keys.empty() || keys.count(k) != 0; });
    cv.notify_all();
  }
  template <class Pred>
  bool wait(Pred done, std::chrono::milliseconds bound = 5s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, bound, [&] { return done(*this); });
  }
};

// A compositor session with one 64 × 32 monitor; records who asked for it.
class FakeDesktop final : public capture::RemoteDesktopSession {
 public:
  FakeDesktop(capture::InputGrant grant, std::shared_ptr<CompositorKeys> keys)
      : keys_(std::move(keys)), grant_(grant) {
    capture::CompositorStream s;
    s.id = capture::DisplayId{0};
    s.name = "Meta-0";
    s.node = 42;
    s.width = 64;
    s.height = 32;
    streams_.push_back(s);
  }
  ~FakeDesktop() override {
    std::lock_guard lock(keys_->m);
    keys_->destroyed = true;
    keys_->cv.notify_all();
  }
  const std::vector<capture::CompositorStream>& streams() const override { return streams_; }
  int pipewire_fd() const override { return -1; }
  capture::InputGrant input_grant() const override { return grant_; }
  std::string_view kind() const override { return "mutter"; }
  Result<void, std::string> pointer_motion_absolute(const capture::CompositorStream&, double,
                                                    double) override {
    return {};
  }
  Result<void, std::string> pointer_button(std::uint32_t, bool) override { return {}; }
  Result<void, std::string> pointer_axis_discrete(bool, std::int32_t) override { return {}; }
  Result<void, std::string> keyboard_keycode(std::uint32_t evdev, bool pressed) override {
    keys_->call(evdev, pressed);
    return {};
  }
  bool has_clipboard() const override { return false; }
  Result<void, std::string> set_selection_text() override { return {}; }
  Result<std::optional<std::string>, std::string> read_selection_text(std::size_t) override {
    return std::optional<std::string>();
  }
  Result<std::optional<std::string>, std::string> read_selection(const std::string&,
                                                                 std::size_t) override {
    return std::optional<std::string>();
  }
  void set_selection_handlers(SelectionHandlers) override {}
  Result<void, std::string> write_selection_text(std::uint32_t, const std::string&) override {
    return {};
  }
  bool closed() const override { return closed_.load(); }

  std::atomic<bool> closed_{false};

 private:
  std::shared_ptr<CompositorKeys> keys_;
  capture::InputGrant grant_;
  std::vector<capture::CompositorStream> streams_;
};

// A capture over the compositor session: frames until the session is closed.
class DesktopCapture final : public capture::ScreenCapture {
 public:
  explicit DesktopCapture(std::shared_ptr<FakeDesktop> d) : desktop_(std::move(d)) {}
  Result<std::vector<capture::Display>, capture::CaptureError> list_displays() override {
    return compositor_displays(*desktop_);
  }
  Result<void, capture::CaptureError> start_duplication(capture::DisplayId) override {
    if (desktop_->closed()) return ondix::err(capture::CaptureError::os("sessão encerrada"));
    return {};
  }
  Result<std::optional<capture::CapturedFrame>, capture::CaptureError> next_frame(
      std::chrono::nanoseconds) override {
    if (desktop_->closed()) return ondix::err(capture::CaptureError::access_lost());
    return std::optional<capture::CapturedFrame>(
        capture::CapturedFrame{std::vector<std::uint8_t>(64 * 32 * 4, 0x50), {}, 64, 32, 64 * 4});
  }
  void stop_duplication() override {}
  void set_compose_cursor(bool) override {}
  std::optional<capture::CursorState> cursor_state() override { return std::nullopt; }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

// What the Wayland road was asked for, and the session it handed out.
struct Road {
  capture::DesktopRoad road = capture::DesktopRoad::Wayland;
  std::optional<capture::CaptureError> refuse;  // the open fails with this
  capture::InputGrant grant{true, true};
  // The Wayland injector over the session, instead of the recording one.
  bool compositor_injector = false;
  std::shared_ptr<CompositorKeys> keys = std::make_shared<CompositorKeys>();

  std::atomic<int> opens{0};
  std::mutex m;
  std::weak_ptr<FakeDesktop> opened;
  std::set<const capture::RemoteDesktopSession*> given_to_capture, given_to_injector,
      given_to_clipboard;
  std::atomic<int> x11_captures{0};
  std::atomic<int> captures{0};  // compositor captures made

  std::shared_ptr<FakeDesktop> desktop() { return opened.lock(); }
  bool all_got(const capture::RemoteDesktopSession* d) {
    std::lock_guard lock(m);
    return given_to_capture == std::set{d} && given_to_injector == std::set{d} &&
           given_to_clipboard == std::set{d};
  }

  // Sets the session's road to this one's fakes.
  std::function<void(Harness&, HostSessionDeps&)> adjust() {
    return [this](Harness& h, HostSessionDeps& hd) {
      auto x11 = std::move(hd.video.make_capture);
      hd.video.make_capture = [this, x11]() {
        x11_captures.fetch_add(1);
        return x11();
      };
      hd.desktop.road = [this] { return road; };
      hd.desktop.open = [this]() -> Result<capture::SharedRemoteDesktop, capture::CaptureError> {
        opens.fetch_add(1);
        if (refuse) return ondix::err(*refuse);
        auto d = std::make_shared<FakeDesktop>(grant, keys);
        std::lock_guard lock(m);
        opened = d;
        return capture::SharedRemoteDesktop(d);
      };
      hd.desktop.make_capture = [this](capture::SharedRemoteDesktop d)
          -> Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
        captures.fetch_add(1);
        std::lock_guard lock(m);
        given_to_capture.insert(d.get());
        return std::unique_ptr<capture::ScreenCapture>(
            new DesktopCapture(std::static_pointer_cast<FakeDesktop>(d)));
      };
      hd.desktop.make_injector = [this, log = h.input_log](capture::SharedRemoteDesktop d)
          -> Result<std::unique_ptr<input::InputInjector>, input::InputError> {
        {
          std::lock_guard lock(m);
          given_to_injector.insert(d.get());
        }
        if (compositor_injector) return input::create_input_injector_wayland(d);
        auto inner =
            input::TrackingInjector::create(std::make_unique<input::FakeInjectorBackend>(log));
        if (!inner) return ondix::err(inner.error());
        return std::unique_ptr<input::InputInjector>(std::move(*inner));
      };
      h.file_attach->set_clipboard(
          [this](const std::string&, std::shared_ptr<const std::atomic<bool>>,
                 std::function<bool(protocol::ControlMessage)>,
                 capture::SharedRemoteDesktop d) -> std::unique_ptr<clipboard::ClipboardSync> {
            std::lock_guard lock(m);
            if (d) given_to_clipboard.insert(d.get());
            return nullptr;
          });
    };
  }
};

void authenticate(Harness& h) {
  h.answer(h.controller_fp);
  h.connect();
  pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
  auto first = controller.start_assisted();
  ASSERT_TRUE(first);
  h.deliver(pake::step_messages(first.value()));
  ASSERT_TRUE(h.play_controller(controller, [&] { return h.sent_authenticated(); }));
}

// The "displays.list" messages the host sent, as their display counts.
std::vector<std::size_t> display_lists(const ondix::host::FakeHostPeer::Recorded& r) {
  std::vector<std::size_t> out;
  for (const auto& m : r.control_sent)
    if (auto* l = std::get_if<protocol::DisplaysList>(&m)) out.push_back(l->displays.size());
  return out;
}

// The "displays.list" messages the host sent.
std::vector<protocol::DisplaysList> lists_sent(const ondix::host::FakeHostPeer::Recorded& r) {
  std::vector<protocol::DisplaysList> out;
  for (const auto& m : r.control_sent)
    if (auto* l = std::get_if<protocol::DisplaysList>(&m)) out.push_back(*l);
  return out;
}

// What a list says beside its displays: why it is empty, and whether input is refused.
struct ListNotes {
  std::optional<protocol::ScreenUnavailable> unavailable;
  bool view_only = false;
  bool operator==(const ListNotes&) const = default;
};
std::vector<ListNotes> list_notes(Harness& h) {
  std::vector<ListNotes> out;
  for (const auto& l : lists_sent(h.peer->recorded())) out.push_back({l.unavailable, l.view_only});
  return out;
}

// Frames are written without waking the fake's waiters: look at its record until `done` holds.
bool eventually(Harness& h,
                const std::function<bool(const ondix::host::FakeHostPeer::Recorded&)>& done,
                std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(h.peer->recorded())) return true;
    std::unique_lock lock(h.wait_m);
    h.wait_cv.wait_for(lock, 5ms);
  }
  return done(h.peer->recorded());
}

bool wait_lists(Harness& h, std::vector<std::size_t> want) {
  return eventually(h, [&](const auto& r) { return display_lists(r) == want; });
}

bool frames_flow(Harness& h) {
  return eventually(h, [](const auto& r) { return !r.video_ticks.empty(); });
}

std::function<bool(const sessao::Json&)> screen_state(std::string estado,
                                                      std::optional<std::string> motivo = {}) {
  return [estado, motivo](const sessao::Json& j) {
    return j.value("estado", "") == estado && (!motivo || j.value("motivo", "") == *motivo);
  };
}

// Input reaches the injector: a key pressed and released.
bool keys_arrive(Harness& h) {
  h.peer->post(hev::Control{protocol::Key{0x04, true}});
  h.peer->post(hev::Control{protocol::Key{0x04, false}});
  return h.input_log->wait_for([](input::FakeBackendLog& l) {
    std::size_t keys = 0;
    for (const auto& b : l.batches) keys += b.size();
    return keys >= 2;
  });
}

TEST(HostDesktop, AnX11SessionOpensNoCompositorSessionAndKeepsItsRoad) {
  Road road;
  road.road = capture::DesktopRoad::X11;
  Harness h(Harness::Admission::ByUser, {}, std::nullopt, false, road.adjust());
  authenticate(h);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(wait_lists(h, {2}));
  EXPECT_EQ(list_notes(h), std::vector<ListNotes>{{}}) << "an X11 host says nothing more";
  EXPECT_TRUE(frames_flow(h));
  EXPECT_TRUE(keys_arrive(h));
  EXPECT_EQ(road.opens.load(), 0);
  EXPECT_GE(road.x11_captures.load(), 1);
}

TEST(HostDesktop, AWaylandSessionSharesOneCompositorSessionThatEndsWithIt) {
  Road road;
  std::weak_ptr<FakeDesktop> opened;
  {
    Harness h(Harness::Admission::ByUser, {}, std::nullopt, false, road.adjust());
    authenticate(h);
    if (::testing::Test::HasFatalFailure()) return;
    // The picture comes from the compositor's stream, the displays from its monitors.
    ASSERT_TRUE(wait_lists(h, {1}));
    EXPECT_EQ(list_notes(h), std::vector<ListNotes>{{}}) << "input is granted: not view-only";
    EXPECT_TRUE(frames_flow(h));
    EXPECT_TRUE(keys_arrive(h));
    opened = road.desktop();
    ASSERT_TRUE(opened.lock());
    EXPECT_TRUE(road.all_got(opened.lock().get()));
    EXPECT_EQ(road.opens.load(), 1);
    EXPECT_EQ(road.x11_captures.load(), 0);

    boost::asio::co_spawn(h.runtime.executor(), sessao::end_session_locally(h.app, h.id),
                          boost::asio::use_future)
        .wait_for(10s);
    ASSERT_TRUE(h.finished());
    // The input thread drops its share as it ends (it released what it held first).
    EXPECT_TRUE(h.input_log->wait_for([](input::FakeBackendLog& l) { return l.destroyed >= 1; }));
  }
  EXPECT_TRUE(opened.expired()) << "the compositor session outlived its host session";
}

// The compositor takes its time over each key while the controller's keys pile up, and the
// session ends: none of them reaches the desktop after the end, the key being typed is released,
// and the compositor session closes as soon as that call returns, not after the queue.
TEST(HostDesktop, TheEndStopsQueuedInputAndClosesTheCompositorSessionAtOnce) {
  constexpr std::uint32_t kF2 = 60, kA = 30;
  Road road;
  road.compositor_injector = true;
  auto keys = road.keys;
  // Whatever happens, no call stays held once the test is over.
  struct LetGo {
    std::shared_ptr<CompositorKeys> keys;
    ~LetGo() { keys->let_go(); }
  } let_go{keys};
  {
    std::lock_guard lock(keys->m);
    keys->held = {kF2, kA};
  }
  Harness h(Harness::Admission::ByUser, {}, std::nullopt, false, road.adjust());
  authenticate(h);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(wait_lists(h, {1}));

  h.peer->post(hev::Control{protocol::Key{0x3B, true}});  // F2
  ASSERT_TRUE(keys->wait([](CompositorKeys& k) { return k.waiting > 0; }));
  for (int i = 0; i < 400; ++i)
    ASSERT_TRUE(h.peer->post(hev::Control{protocol::Key{0x04, i % 2 == 0}}));  // A
  // Handled after the keys: once it shows, the loop has handed all of them to the input thread.
  ASSERT_TRUE(h.peer->post(hev::Control{protocol::SessionRecording{true}}));
  ASSERT_TRUE(h.ui->wait_count("ox:gravacao", 1));

  boost::asio::co_spawn(h.runtime.executor(), sessao::end_session_locally(h.app, h.id),
                        boost::asio::use_future)
      .wait_for(10s);
  ASSERT_TRUE(h.finished());
  keys->let_go({kF2});  // the compositor answers the call in progress; A would still wait
  EXPECT_TRUE(keys->wait([](CompositorKeys& k) { return k.destroyed; }))
      << "the compositor session waits for the queued input";
  std::lock_guard lock(keys->m);
  const auto typed = std::find(keys->calls.begin(), keys->calls.end(), std::pair{kF2, true});
  ASSERT_NE(typed, keys->calls.end());
  EXPECT_EQ(std::vector(typed, keys->calls.end()),
            (std::vector<std::pair<std::uint32_t, bool>>{{kF2, true}, {kF2, false}}));
  EXPECT_EQ(std::count(keys->calls.begin(), keys->calls.end(), std::pair{kA, true}), 0);
}

TEST(HostDesktop, ARefusedOrMissingRoadTellsBothSidesThatNoPictureComes) {
  struct Case {
    capture::CaptureError error;
    const char* motivo;                  // this computer's page
    protocol::ScreenUnavailable reason;  // the controller's list
  };
  for (const auto& c : {Case{capture::CaptureError::permission_denied(), "permissao",
                             protocol::ScreenUnavailable::Permission},
                        Case{capture::CaptureError::os("org.gnome.Mutter.RemoteDesktop ausente"),
                             "indisponivel", protocol::ScreenUnavailable::Unsupported}}) {
    SCOPED_TRACE(c.motivo);
    Road road;
    road.refuse = c.error;
    Harness h(Harness::Admission::ByUser, {}, std::nullopt, false, road.adjust());
    authenticate(h);
    if (::testing::Test::HasFatalFailure()) return;
    // The controller gets an empty list with the reason (its page's "cannot be shown, because"),
    // never a black picture.
    ASSERT_TRUE(wait_lists(h, {0}));
    EXPECT_EQ(list_notes(h), (std::vector<ListNotes>{{c.reason, false}}));
    EXPECT_TRUE(h.ui->wait_event("ox:sessao-tela", screen_state("sem_tela", c.motivo)));
    EXPECT_TRUE(h.peer->recorded().video_ticks.empty());
    EXPECT_EQ(road.x11_captures.load(), 0);
    // No X11 input either: under Wayland it would reach only Xwayland's windows.
    std::lock_guard lock(road.m);
    EXPECT_TRUE(road.given_to_injector.empty());
    EXPECT_EQ(h.wait_end(1s), std::nullopt) << "the session goes on (files, ending it)";
  }
}

TEST(HostDesktop, ASessionWithoutInputRunsViewOnlyAndSaysSo) {
  Road road;
  road.grant = capture::InputGrant{false, false};
  Harness h(Harness::Admission::ByUser, {}, std::nullopt, false, road.adjust());
  authenticate(h);
  if (::testing::Test::HasFatalFailure()) return;
  // The controller's list says it as its first word: its page never offers input that goes
  // nowhere.
  ASSERT_TRUE(wait_lists(h, {1}));
  EXPECT_EQ(list_notes(h), (std::vector<ListNotes>{{std::nullopt, true}}));
  EXPECT_TRUE(frames_flow(h));
  EXPECT_TRUE(h.ui->wait_event("ox:sessao-tela", screen_state("so_visualizacao")));
  std::lock_guard lock(road.m);
  EXPECT_TRUE(road.given_to_injector.empty());
}

TEST(HostDesktop, AStreamTheCompositorEndsIsToldOnceAndNotRestartedForEver) {
  HostLoopBounds bounds;
  bounds.tick = 50ms;
  Road road;
  Harness h(Harness::Admission::ByUser, bounds, std::nullopt, false, road.adjust());
  authenticate(h);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(wait_lists(h, {1}));
  ASSERT_TRUE(frames_flow(h));
  // This computer's user stops the sharing: the stream ends and cannot be started again.
  road.desktop()->closed_.store(true);
  ASSERT_TRUE(wait_lists(h, {1, 0}));
  EXPECT_EQ(list_notes(h),
            (std::vector<ListNotes>{{}, {protocol::ScreenUnavailable::Ended, false}}));
  EXPECT_TRUE(h.ui->wait_event("ox:sessao-tela", screen_state("sem_tela", "interrompida")));
  // Ticks go on, but no start is tried again and no second empty list goes out.
  const int tried = road.captures.load();
  EXPECT_FALSE(eventually(
      h, [&](const auto& r) { return road.captures.load() > tried || display_lists(r).size() > 2; },
      500ms));
}

}  // namespace
}  // namespace ondix::app::host
