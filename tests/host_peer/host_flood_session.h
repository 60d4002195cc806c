// For the flood tests and the flood's benchmark: a host session on a private X server with the
// real peer connection (its statistics can be held, so that the session loop waits there as it
// waits on a busy peer connection), an injector that can hold the input thread inside the press
// of F2 (a compositor that answers slowly), and a real receiving peer that authenticates as the
// controller and floods "control".
#pragma once

#include "app/host/host_harness.h"
#include "core/base/log.h"
#include "input/gated_injector_backend.h"

#include "tests/host_peer/receiving_peer.h"
#include "tests/xvfb/xvfb.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace ondix::app::host::testing {

using Clock = std::chrono::steady_clock;

inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  std::mutex m;
  std::condition_variable cv;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::unique_lock lock(m);
    cv.wait_for(lock, 20ms);  // polls state owned by other threads; no event to wait on
  }
  return done();
}

inline constexpr std::uint16_t kHeldKey = 0x3B;   // F2 (evdev 60): its press waits at the gate
inline constexpr std::uint16_t kFloodKey = 0x04;  // A (evdev 30)

// The real peer connection, except that the statistics can be held: the session loop then
// waits there, as it waits on a peer connection whose own thread is busy.
class HeldStatistics final : public ondix::host::HostSession {
 public:
  explicit HeldStatistics(std::shared_ptr<ondix::host::HostSession> real)
      : real_(std::move(real)) {}
  void hold() { held_.store(true); }
  void let_go() { held_.store(false); }
  bool waiting() const { return waiting_.load(); }

  ondix::host::Task<std::optional<ondix::host::HostStats>> statistics() override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (held_.load()) {
      waiting_.store(true);  // only once the hold is seen: it lasts until `let_go`
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    waiting_.store(false);
    co_return co_await real_->statistics();
  }

  ondix::host::Task<ondix::host::HostResult<std::string>> create_offer() override {
    return real_->create_offer();
  }
  ondix::host::Task<ondix::host::HostResult<>> set_answer(std::string sdp) override {
    return real_->set_answer(std::move(sdp));
  }
  ondix::host::Task<ondix::host::HostResult<>> add_remote_candidate(
      signaling::IceCandidate c) override {
    return real_->add_remote_candidate(std::move(c));
  }
  ondix::host::Task<ondix::host::HostResult<>> send_control_message(
      const protocol::ControlMessage& m) override {
    return real_->send_control_message(m);
  }
  ondix::host::Task<ondix::host::HostResult<>> send_binary(DataChannelKind k,
                                                           std::vector<std::uint8_t> b) override {
    return real_->send_binary(k, std::move(b));
  }
  ondix::host::Task<ondix::host::HostResult<std::uint64_t>> data_channel_buffered_amount()
      override {
    return real_->data_channel_buffered_amount();
  }
  bool channel_open(DataChannelKind k) const override { return real_->channel_open(k); }
  std::optional<ondix::host::VideoBinding> video_binding() const override {
    return real_->video_binding();
  }
  ondix::host::ClockStep advance_video_clock(Clock::time_point at) override {
    return real_->advance_video_clock(at);
  }
  ondix::host::HostResult<> write_video_frame(std::span<const std::uint8_t> au,
                                              std::uint64_t ticks) override {
    return real_->write_video_frame(au, ticks);
  }
  std::optional<std::string> local_fingerprint_text() const override {
    return real_->local_fingerprint_text();
  }
  std::optional<std::string> remote_fingerprint_text() const override {
    return real_->remote_fingerprint_text();
  }
  std::optional<std::array<std::uint8_t, 32>> remote_certificate_sha256() const override {
    return real_->remote_certificate_sha256();
  }
  ondix::host::FingerprintCheck check_remote_fingerprint() const override {
    return real_->check_remote_fingerprint();
  }
  bool set_input_tap(std::shared_ptr<ondix::host::InputTap> tap) override {
    return real_->set_input_tap(std::move(tap));
  }
  void end_reading() override { real_->end_reading(); }
  bool closed() const override { return real_->closed(); }
  ondix::host::Task<ondix::host::HostResult<>> close() override { return real_->close(); }

 private:
  std::shared_ptr<ondix::host::HostSession> real_;
  std::atomic<bool> held_{false};
  std::atomic<bool> waiting_{false};
};

// The log lines of one logger (by default the input thread's).
class LogCapture {
 public:
  explicit LogCapture(std::string name = "ondix_viewer::app::entrada")
      : name_(std::move(name)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    logger().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::optional<std::string> find(std::string_view text) const {
    for (const auto& line : sink_->last_formatted())
      if (line.find(text) != std::string::npos) return line;
    return std::nullopt;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }
  spdlog::logger& logger() const { return ondix::log::get(name_); }

 private:
  std::string name_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A host session on a private X server with the real peer connection, the gated injector and
// the statistics that can be held, authenticated by a real receiving peer. `adjust` changes the
// session's dependencies last (another desktop road).
struct FloodSession {
  explicit FloodSession(std::function<void(HostSessionDeps&)> adjust = {})
      : server(ondix::testing::Xvfb::start(320, 240)),
        h(Harness::Admission::ByUser, bounds(), server->display_name(), false,
          [this, adjust](Harness&, HostSessionDeps& hd) {
            hd.create_peer = [this](boost::asio::any_io_executor ex, ondix::host::HostPeerOptions o)
                -> rt::Task<ondix::host::HostResult<ondix::host::CreatedHostSession>> {
              o.bind_addresses = {"127.0.0.1"};
              auto made = co_await ondix::host::create_host_peer_connection(ex, std::move(o));
              if (made) {
                held = std::make_shared<HeldStatistics>(made->session);
                made->session = held;
              }
              co_return made;
            };
            hd.start_input = [log = injected](std::optional<capture::DisplayId> d) {
              input::InputThreadDeps deps;
              deps.make_injector = [log]()
                  -> ondix::Result<std::unique_ptr<input::InputInjector>, input::InputError> {
                auto inner =
                    input::TrackingInjector::create(std::make_unique<input::GatedInjectorBackend>(
                        log, input::OutputRect{0, 0, 320, 240}));
                if (!inner) return ondix::err(inner.error());
                return std::unique_ptr<input::InputInjector>(std::move(*inner));
              };
              deps.list_displays =
                  []() -> ondix::Result<std::vector<capture::Display>, capture::CaptureError> {
                return std::vector<capture::Display>{{capture::DisplayId{0}, 320, 240, 1, true}};
              };
              return input::start_input_thread(d, std::move(deps));
            };
            if (adjust) adjust(hd);
          }) {}

  // The wrapper goes before the harness's runtime, which its peer connection's queue lives on.
  ~FloodSession() { held.reset(); }

  static HostLoopBounds bounds() {
    HostLoopBounds b;
    b.tick = 100ms;  // the loop reaches the statistics soon after the hold
    return b;
  }

  // Connects the receiving peer and authenticates as the controller.
  bool authenticate() {
    if (!h.link->wait_sent(1, 90s)) return false;
    const auto first = h.link->sent();
    auto* offer = std::get_if<signaling::SignalSdp>(&first[0]);
    if (!offer) return false;
    const std::string answer = rx.answer(offer->sdp);
    if (answer.empty()) return false;
    h.host_fp = *pake::sdp_fingerprint_sha256(offer->sdp);
    const auto controller_fp = pake::sdp_fingerprint_sha256(answer);
    if (!controller_fp) return false;
    h.signal({sessao::HostSignal::Kind::Answer, answer, {}});
    std::size_t relayed = 0;
    const bool open = wait_until(
        [&] {
          auto sent = h.link->sent();
          for (; relayed < sent.size(); ++relayed)
            if (auto* ice = std::get_if<signaling::SignalIce>(&sent[relayed]);
                ice && !ice->candidate.candidate.empty())
              rx.add_candidate(ice->candidate.sdp_mline_index.value_or(0),
                               ice->candidate.candidate);
          return rx.wait_channel("control", 10ms);
        },
        20s);
    if (!open) return false;
    pake::ControllerPake controller(kPartner, kHost, *controller_fp, h.host_fp);
    send(pake::step_messages(controller.start_assisted().value()));
    std::size_t seen = 0;
    bool authenticated = false;
    return wait_until(
        [&] {
          auto texts = rx.texts("control");
          for (; seen < texts.size(); ++seen) {
            auto m = protocol::parse_control_message_text(texts[seen]);
            if (!m) continue;
            if (auto* r = std::get_if<protocol::AuthResult>(&m.value()); r && r->ok)
              authenticated = true;
            if (auto step = controller.handle(m.value())) send(pake::step_messages(step.value()));
          }
          return authenticated;
        },
        20s);
  }
  void send(const pake::Messages& ms) {
    for (const auto& m : ms) rx.send_text("control", protocol::serialize_control_message(m));
  }
  bool key(std::uint16_t code, bool down) {
    return rx.send_text("control", protocol::serialize_control_message(protocol::Key{code, down}));
  }
  bool cursor_local(bool enabled) {
    return rx.send_text("control",
                        protocol::serialize_control_message(protocol::CursorLocal{enabled}));
  }
  // The user at the host ends the session; returns once the session core has told the host.
  bool end() {
    return boost::asio::co_spawn(h.runtime.executor(), sessao::end_session_locally(h.app, h.id),
                                 boost::asio::use_future)
               .wait_for(10s) == std::future_status::ready;
  }

  std::shared_ptr<input::GatedInjectorLog> injected = std::make_shared<input::GatedInjectorLog>();
  std::shared_ptr<HeldStatistics> held;
  std::unique_ptr<ondix::testing::Xvfb> server;
  Harness h;
  ondix::host::testing::ReceivingPeer rx;
};

}  // namespace ondix::app::host::testing
