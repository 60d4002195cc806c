// The test harness of the host session: the session core (real), a peer connection (the fake,
// or the real webrtcbin one), the controller's authentication core, and scripted or real screen
// and input.
#pragma once

#include "app/host/host_start.h"

#include "app/sessao/commands.h"
#include "app/sessao/fakes.h"
#include "capture/fake_screen_capture.h"
#include "core/arquivos/files_test_util.h"
#include "core/host/fake_host_peer.h"
#include "core/pake/duel_harness.h"
#include "core/pake/sdp_fingerprint.h"
#include "encode/fake_video_encoder.h"
#include "input/fake_injector_backend.h"
#include "input/tracking_injector.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace ondix::app::host::testing {

using namespace std::chrono_literals;
using ondix::host::DataChannelKind;
using ondix::host::FakeHostPeer;
using ondix::host::HostConnectionState;
namespace hev = ondix::host::ev;

constexpr std::uint64_t kHost = pake::testing::kHostId;
constexpr std::uint64_t kPartner = pake::testing::kControllerId;
inline const std::string kPassword = "senha fixa de teste";

// A screen that always has a new picture.
class StreamingCapture final : public capture::ScreenCapture {
 public:
  explicit StreamingCapture(std::shared_ptr<std::atomic<int>> fail_after) : fail_(fail_after) {}
  ondix::Result<std::vector<capture::Display>, capture::CaptureError> list_displays() override {
    return std::vector<capture::Display>{{capture::DisplayId{0}, 64, 32, 1.0f, true},
                                         {capture::DisplayId{1}, 32, 32, 1.0f, false}};
  }
  ondix::Result<void, capture::CaptureError> start_duplication(capture::DisplayId d) override {
    size_ = d.value == 0 ? 64 : 32;
    return {};
  }
  ondix::Result<std::optional<capture::CapturedFrame>, capture::CaptureError> next_frame(
      std::chrono::nanoseconds) override {
    if (fail_->load() > 0 && fail_->fetch_sub(1) == 1)
      return ondix::err(capture::CaptureError::access_lost());
    return std::optional<capture::CapturedFrame>(capture::CapturedFrame{
        std::vector<std::uint8_t>(size_ * 32 * 4, 0x30), {}, size_, 32, size_ * 4});
  }
  void stop_duplication() override {}
  void set_compose_cursor(bool) override {}
  std::optional<capture::CursorState> cursor_state() override { return std::nullopt; }

 private:
  std::shared_ptr<std::atomic<int>> fail_;
  std::uint32_t size_ = 64;
};

inline std::string answer_sdp(const pake::Fingerprint& fp) {
  std::string hex;
  for (std::size_t i = 0; i < fp.size(); ++i) hex += fmt::format("{}{:02X}", i ? ":" : "", fp[i]);
  return "v=0\r\no=- 2 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + hex + "\r\n";
}

// The engine's UI events, kept for the test to wait on.
// The fake encoder that also keeps the rate it was last set to where the test reads it.
class RateKeepingEncoder final : public encode::FakeVideoEncoder {
 public:
  explicit RateKeepingEncoder(std::shared_ptr<std::atomic<std::uint32_t>> kbps)
      : kbps_(std::move(kbps)) {}
  encode::EncodeStatus set_bitrate(std::uint32_t kbps) override {
    kbps_->store(kbps);
    return FakeVideoEncoder::set_bitrate(kbps);
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> kbps_;
};

class RecordingFileUi final : public ondix::arquivos::FileUi {
 public:
  void emit_to_main(std::string_view event, std::string payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(event), std::move(payload));
    cv_.notify_all();
  }
  void notify_session_ui(std::string_view event, std::string payload) override {
    emit_to_main(event, std::move(payload));
  }
  // Waits (bounded) for an event of that name whose payload contains every one of `parts`.
  bool wait_event(std::string_view event, std::vector<std::string> parts,
                  std::chrono::seconds bound = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] {
      for (const auto& [name, payload] : events_) {
        if (name != event) continue;
        bool all = true;
        for (const auto& p : parts) all = all && payload.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct Harness {
  enum class Admission { ByUser, Automatic };

  // With `real_display`: the webrtcbin peer connection, the X11 capture of that server with the
  // real encoder, and the XTest input thread on $DISPLAY (the caller points it at that server).
  // `adjust` changes the session's dependencies last (the desktop road, the clipboard start).
  explicit Harness(Admission admission, HostLoopBounds bounds = {},
                   std::optional<std::string> real_display = std::nullopt,
                   bool through_starter = false,
                   const std::function<void(Harness&, HostSessionDeps&)>& adjust = {}) {
    clock = std::make_shared<sessao::fake::ManualClock>(runtime.executor(), 1000);
    sessao::AppDeps deps;
    deps.executor = runtime.executor();
    deps.blocking = &runtime.blocking_pool();
    deps.ui = ui;
    deps.clock = clock;
    app = sessao::AppState::create(std::move(deps));
    app->store_signaling_client(link);
    ondix::nao_assistido::UnattendedConfig config;
    config.authorised_ids = {kPartner};
    config.verifier = pake::testing::make_verifier(kPassword);
    app->apply_unattended_config(std::move(config));
    app->step([&](sessao::SessionState& s, sessao::StepEnv&, sessao::Outbox&) {
      s.identity = sessao::OwnIdentity{sessao::DeviceId{kHost}, "host"};
      sessao::ControlledSession cs;
      cs.session_id = id;
      cs.partner = sessao::DeviceId{kPartner};
      cs.partner_name = "Controlador";
      cs.accepted_by_user = admission == Admission::ByUser;
      s.controlled = std::move(cs);
    });

    HostSessionDeps hd;
    hd.create_peer = [this](boost::asio::any_io_executor ex, ondix::host::HostPeerOptions)
        -> rt::Task<ondix::host::HostResult<ondix::host::CreatedHostSession>> {
      peer = FakeHostPeer::create(ex);
      co_return ondix::host::CreatedHostSession{peer, peer->events()};
    };
    hd.video.make_capture = [fail = capture_fail]()
        -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
      return std::unique_ptr<capture::ScreenCapture>(new StreamingCapture(fail));
    };
    hd.video.make_screen_encoder = [kbps = encoder_kbps](const encode::EncoderConfig& config)
        -> encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> {
      kbps->store(config.bitrate_kbps);
      return std::unique_ptr<encode::VideoEncoder>(new RateKeepingEncoder(kbps));
    };
    hd.start_input = [log = input_log](std::optional<capture::DisplayId> d) {
      input::InputThreadDeps deps;
      deps.make_injector =
          [log]() -> ondix::Result<std::unique_ptr<input::InputInjector>, input::InputError> {
        auto inner =
            input::TrackingInjector::create(std::make_unique<input::FakeInjectorBackend>(log));
        if (!inner) return ondix::err(inner.error());
        return std::unique_ptr<input::InputInjector>(std::move(*inner));
      };
      deps.list_displays =
          []() -> ondix::Result<std::vector<capture::Display>, capture::CaptureError> {
        return std::vector<capture::Display>{{capture::DisplayId{0}, 64, 32, 1.0f, true}};
      };
      return input::start_input_thread(d, std::move(deps));
    };
    if (real_display) {
      hd.create_peer = [this](boost::asio::any_io_executor ex, ondix::host::HostPeerOptions o)
          -> rt::Task<ondix::host::HostResult<ondix::host::CreatedHostSession>> {
        o.bind_addresses = {"127.0.0.1"};
        auto made = co_await ondix::host::create_host_peer_connection(ex, std::move(o));
        if (made) real = made->session;
        co_return made;
      };
      hd.video = VideoSourceDeps{};
      hd.video.x_display = *real_display;
      hd.start_input = [](std::optional<capture::DisplayId> d) {
        return input::start_input_thread(d);
      };
    }
    hd.bounds = bounds;
    hd.recording_notice = notice;
    file_attach = std::make_shared<FilesContextAttach>(files_context, runtime.executor(),
                                                       runtime.blocking_pool());
    file_attach->receive_folder = received.path();
    hd.files = file_attach;
    input_log->rects[capture::DisplayId{0}] = input::OutputRect{0, 0, 64, 32};
    if (adjust) adjust(*this, hd);
    sessao::SessionReady ready;
    ready.session_id = id;
    ready.role = sessao::SessionRole::Controlled;
    ready.peer_id = sessao::DeviceId{kPartner};
    if (through_starter) {
      starter = std::make_shared<HostSessionStarter>(std::move(hd));
      starter->start(app, ready);
      return;
    }
    // Run as the starter would, but keep the task's end to wait for it.
    done = boost::asio::co_spawn(runtime.executor(), start_host_session(app, ready, std::move(hd)),
                                 boost::asio::use_future);
  }
  ~Harness() {
    // Whatever the test left running ends the way the user would end it.
    boost::asio::co_spawn(runtime.executor(), sessao::end_session_locally(app, id),
                          boost::asio::use_future)
        .wait_for(10s);
    EXPECT_TRUE(finished()) << "the host session task did not end";
    runtime.stop();
    runtime.join();
  }
  bool finished(std::chrono::seconds bound = 10s) {
    if (starter) return starter->wait_idle(bound);
    return done.wait_for(bound) == std::future_status::ready;
  }

  // Waits for the offer on the service link and answers it with `controller_fp`.
  void answer(const pake::Fingerprint& controller_fp) {
    ASSERT_TRUE(link->wait_sent(1));
    const auto sent = link->sent();
    auto* sdp = std::get_if<signaling::SignalSdp>(&sent[0]);
    ASSERT_TRUE(sdp);
    host_fp = *pake::sdp_fingerprint_sha256(sdp->sdp);
    signal({sessao::HostSignal::Kind::Answer, answer_sdp(controller_fp), {}});
    // A real peer's channels cannot open before the answer is applied; events posted by the test
    // travel apart from the signal, so wait until the host has taken the answer.
    ASSERT_TRUE(peer->wait_recorded([](const auto& r) { return r.answer.has_value(); }, 10s));
  }
  void signal(sessao::HostSignal s) {
    auto sink = app->read([](const sessao::SessionState& st) {
      return st.controlled ? st.controlled->host : nullptr;
    });
    ASSERT_TRUE(sink);
    sink->send(std::move(s));
  }
  void connect() {
    peer->post(hev::ConnectionState{HostConnectionState::Connected});
    peer->set_channel_open(DataChannelKind::Control, true);
  }

  // Plays the controller: feeds it what the host sent, posts its replies, until `done`.
  template <class Done>
  bool play_controller(pake::ControllerPake& c, Done done, std::chrono::seconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto sent = peer->recorded().control_sent;
      for (; seen < sent.size(); ++seen) {
        auto r = c.handle(pake::testing::Duel::wire(sent[seen]));
        if (r) deliver(pake::step_messages(r.value()));
        while (auto job = c.take_fixed_job()) {
          auto fr = c.fixed_finish(pake::controller_fixed_derive_task(std::move(*job)));
          if (fr) deliver(pake::step_messages(fr.value()));
        }
      }
      if (done()) return true;
      std::unique_lock lock(wait_m);
      wait_cv.wait_for(lock, 5ms);  // polls the fake's record; no event to wait on
    }
    return false;
  }
  void deliver(const pake::Messages& ms) {
    for (const auto& m : ms) peer->post(hev::Control{pake::testing::Duel::wire(m)});
  }
  bool session_ended(signaling::EndReason reason) {
    return link->wait_sent(2) && [&] {
      for (const auto& m : link->sent())
        if (auto* e = std::get_if<signaling::SessionEnd>(&m); e && e->reason == reason) return true;
      return false;
    }();
  }
  std::optional<signaling::EndReason> wait_end(std::chrono::seconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : link->sent())
        if (auto* e = std::get_if<signaling::SessionEnd>(&m)) return e->reason;
      link->wait_sent(link->sent().size() + 1, 100ms);
    }
    return std::nullopt;
  }
  bool sent_authenticated() {
    for (const auto& m : link->sent())
      if (std::holds_alternative<signaling::SessionAuthenticated>(m)) return true;
    return false;
  }

  rt::Runtime runtime{2, 1};
  std::future<void> done;
  std::shared_ptr<HostSessionStarter> starter;  // set when the session runs through the starter
  sessao::SessionId id =
      signaling::SessionId::parse("0f6b6f1c-9a2e-4c1a-8a43-5d1e2f3a4b5c").value();
  std::shared_ptr<sessao::fake::RecordingUiShell> ui =
      std::make_shared<sessao::fake::RecordingUiShell>();
  std::shared_ptr<sessao::fake::ManualClock> clock;
  // The process's recording notice, emitting through `ui`.
  std::shared_ptr<gravacao::RecordingNotice> notice =
      std::make_shared<gravacao::RecordingNotice>(ui);
  std::shared_ptr<sessao::fake::RecordingLink> link =
      std::make_shared<sessao::fake::RecordingLink>();
  std::shared_ptr<sessao::AppState> app;
  std::shared_ptr<FakeHostPeer> peer;
  std::shared_ptr<ondix::host::HostSession> real;
  std::shared_ptr<std::atomic<int>> capture_fail = std::make_shared<std::atomic<int>>(0);
  // The screen encoder's rate: built with, or last set to.
  std::shared_ptr<std::atomic<std::uint32_t>> encoder_kbps =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<input::FakeBackendLog> input_log = std::make_shared<input::FakeBackendLog>();
  // The application's files state and the folder received files go to.
  std::shared_ptr<RecordingFileUi> file_ui = std::make_shared<RecordingFileUi>();
  std::shared_ptr<ondix::arquivos::FilesContext> files_context =
      std::make_shared<ondix::arquivos::FilesContext>(file_ui, runtime.executor(),
                                                      runtime.blocking_pool());
  ondix::arquivos::testing::TempDir received;
  std::shared_ptr<FilesContextAttach> file_attach;
  pake::Fingerprint host_fp{};
  pake::Fingerprint controller_fp = pake::testing::make_fp(2);
  std::size_t seen = 0;
  std::mutex wait_m;
  std::condition_variable wait_cv;
};

}  // namespace ondix::app::host::testing
