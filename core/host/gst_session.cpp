// The operations of the host's WebRTC session on webrtcbin (see gst_peer.cpp for the pipeline
// and the callbacks).
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.h"
#include "core/host/gst_peer_core.h"
#include "core/host/gst_ready.h"
#include "core/host/gst_stats.h"
#include "core/host/sdp_text.h"
#include "core/pake/sdp_fingerprint.h"

namespace ondix::host {

namespace {

spdlog::logger& session_logger() {
  static auto& l = ondix::log::get("ondix_core::host");
  return l;
}

HostSessionError closed_error() {
  return HostSessionError{HostSessionError::Kind::SessionClosed, {}};
}

// How long an operation of webrtcbin may take before the session gives up on it. The bound only
// guards against an element that never answers, so it is wide: webrtcbin runs its operations on
// its own thread, and the process's first offer also generates the DTLS certificate there (an
// RSA-2048 key: a fraction of a second of one core, with a long tail), which on a machine whose
// cores are shared many times over takes well over ten seconds. The host's connection bound
// (60 s) still ends a session that stalls after it.
constexpr std::chrono::seconds kWebrtcOperationBound{30};

// How long a session waits for GStreamer's start (see gst_ready.h). Its plugin scan in a new home
// took 9–24 s on a loaded machine; the bound only ends a wait on a start that hangs.
constexpr std::chrono::seconds kGstreamerReadyBound{90};

// Runs `emit` with a new promise and waits (at most `limit`) for its reply. The reply is copied
// out (null when the promise was interrupted or replied nothing).
template <class Emit>
Task<GstStructure*> await_promise(boost::asio::any_io_executor ex, Emit emit,
                                  std::chrono::milliseconds limit = kWebrtcOperationBound) {
  auto [tx, rx] = rt::make_oneshot<bool>(ex);
  auto* sender = new rt::OneShotSender<bool>(std::move(tx));
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer d) { static_cast<rt::OneShotSender<bool>*>(d)->send(true); }, sender,
      [](gpointer d) { delete static_cast<rt::OneShotSender<bool>*>(d); });
  emit(promise);
  boost::asio::steady_timer timer(ex, limit);
  timer.async_wait([promise = gst_promise_ref(promise)](boost::system::error_code ec) {
    if (!ec) gst_promise_interrupt(promise);
    gst_promise_unref(promise);
  });
  co_await rx.receive();
  timer.cancel();
  GstStructure* out = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
    if (const GstStructure* reply = gst_promise_get_reply(promise)) out = gst_structure_copy(reply);
  gst_promise_unref(promise);
  co_return out;
}

// The error a webrtcbin reply carries, if any.
std::optional<std::string> reply_error(const GstStructure* reply) {
  if (!reply) return "sem resposta do webrtcbin";
  if (gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    std::string text = e && e->message ? e->message : "erro do webrtcbin";
    if (e) g_error_free(e);
    return text;
  }
  return std::nullopt;
}

std::string sdp_text(const GstSDPMessage* sdp) {
  gchar* t = gst_sdp_message_as_text(sdp);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

std::optional<std::string> local_description_text(GstElement* webrtc) {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, "local-description", &desc, nullptr);
  if (!desc) return std::nullopt;
  std::string out = sdp_text(desc->sdp);
  gst_webrtc_session_description_free(desc);
  return out;
}

class GstHostPeer final : public HostSession {
 public:
  GstHostPeer(std::shared_ptr<Core> core, std::function<void()> on_close)
      : core_(std::move(core)), on_close_(std::move(on_close)) {}
  ~GstHostPeer() override {
    if (!closed_.exchange(true)) finish();
  }

  Task<HostResult<std::string>> create_offer() override {
    if (closed_) co_return err(closed_error());
    GstElement* webrtc = core_->webrtc;
    GstStructure* reply = co_await await_promise(core_->ex, [&](GstPromise* p) {
      g_signal_emit_by_name(webrtc, "create-offer", nullptr, p);
    });
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply)
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    auto failure = offer ? std::nullopt : reply_error(reply);
    if (reply) gst_structure_free(reply);
    if (!offer) co_return err(webrtc_error(failure.value_or("oferta vazia")));
    const std::string munged = munge_offer(sdp_text(offer->sdp), "ondix-tela", "ondix-video");
    gst_webrtc_session_description_free(offer);
    if (closed_) co_return err(closed_error());

    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(munged.c_str(), &msg);
    if (!msg) co_return err(webrtc_error("oferta ilegível"));
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    reply = co_await await_promise(core_->ex, [&](GstPromise* p) {
      g_signal_emit_by_name(webrtc, "set-local-description", desc, p);
    });
    gst_webrtc_session_description_free(desc);
    failure = reply ? reply_error(reply) : std::nullopt;
    if (reply) gst_structure_free(reply);
    if (failure) co_return err(webrtc_error(*failure));
    if (closed_) co_return err(closed_error());

    core_->widen_ice_receive_buffers();
    auto local = local_description_text(webrtc);
    if (!local) co_return err(HostSessionError{HostSessionError::Kind::OfferNotCreated, {}});
    {
      std::lock_guard lock(core_->state_mutex);
      core_->local_fingerprint = pake::sdp_fingerprint_text(*local);
      core_->local_mids = sdp_mids(*local);
      core_->local_ufrag = sdp_ice_ufrag(*local);
    }
    if (core_->test_page) {
      // Non-trickle: every candidate goes into the offer.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!core_->gathered.load()) {
        boost::asio::steady_timer t(core_->ex, std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
        if (std::chrono::steady_clock::now() > deadline)
          co_return err(webrtc_error("coleta de candidatos ICE não terminou"));
        if (closed_) co_return err(closed_error());
      }
      local = local_description_text(webrtc);
      if (!local) co_return err(webrtc_error("sem descrição local"));
    }
    co_return *local;
  }

  Task<HostResult<>> set_answer(std::string sdp) override {
    if (closed_) co_return err(closed_error());
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    if (!msg) co_return err(webrtc_error("resposta SDP ilegível"));
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstElement* webrtc = core_->webrtc;
    GstStructure* reply = co_await await_promise(core_->ex, [&](GstPromise* p) {
      g_signal_emit_by_name(webrtc, "set-remote-description", desc, p);
    });
    gst_webrtc_session_description_free(desc);
    auto failure = reply ? reply_error(reply) : std::nullopt;
    if (reply) gst_structure_free(reply);
    if (failure) co_return err(webrtc_error(*failure));

    if (!core_->test_page && video_extmap_id(sdp, kTransportCcUri) != kTransportCcOfferId)
      core_->drop_transport_cc();
    std::vector<signaling::IceCandidate> held;
    {
      std::lock_guard lock(core_->state_mutex);
      core_->remote_fingerprint = pake::sdp_fingerprint_text(sdp);
      core_->remote_mids = sdp_mids(sdp);
      if (answer_accepts_video(sdp, 102)) core_->binding = VideoBinding{core_->ssrc, 102};
      core_->playout_delay_id.store(video_extmap_id(sdp, kPlayoutDelayUri).value_or(0));
      core_->answer_sdp = std::move(sdp);
      if (core_->pending) held = std::move(*core_->pending);
      core_->pending.reset();
    }
    for (auto& c : held) apply_candidate(c);
    co_return HostResult<>{};
  }

  Task<HostResult<>> add_remote_candidate(signaling::IceCandidate candidate) override {
    if (closed_) co_return err(closed_error());
    if (candidate.candidate.empty()) co_return HostResult<>{};
    {
      std::lock_guard lock(core_->state_mutex);
      if (core_->pending) {
        // Bounded: a peer cannot make the host hold more than this before its answer.
        if (core_->pending->size() < 256) core_->pending->push_back(std::move(candidate));
        co_return HostResult<>{};
      }
    }
    apply_candidate(candidate);
    co_return HostResult<>{};
  }

  Task<HostResult<>> send_control_message(const protocol::ControlMessage& m) override {
    auto ch = open_channel(DataChannelKind::Control);
    if (!ch) co_return err(ch.error());
    std::string text;
    text.reserve(128);
    protocol::serialize_control_message_to(m, text);
    GError* e = nullptr;
    const bool ok = gst_webrtc_data_channel_send_string_full(*ch, text.c_str(), &e);
    gst_object_unref(*ch);
    if (!ok) co_return err(webrtc_error(take_error(e)));
    co_return HostResult<>{};
  }

  Task<HostResult<>> send_binary(DataChannelKind kind, std::vector<std::uint8_t> bytes) override {
    auto ch = open_channel(kind);
    if (!ch) co_return err(ch.error());
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* e = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(*ch, data, &e);
    g_bytes_unref(data);
    gst_object_unref(*ch);
    if (!ok) co_return err(webrtc_error(take_error(e)));
    co_return HostResult<>{};
  }

  Task<HostResult<std::uint64_t>> data_channel_buffered_amount() override {
    if (closed_) co_return err(closed_error());
    GstWebRTCDataChannel* ch = nullptr;
    {
      std::lock_guard lock(core_->state_mutex);
      ch = core_->slots[2].channel;
      if (ch) gst_object_ref(ch);
    }
    if (!ch) co_return err(HostSessionError{HostSessionError::Kind::ChannelNotOpen, "file"});
    guint64 amount = 0;
    g_object_get(ch, "buffered-amount", &amount, nullptr);
    gst_object_unref(ch);
    co_return std::uint64_t{amount};
  }

  bool channel_open(DataChannelKind kind) const override {
    std::lock_guard lock(core_->state_mutex);
    return !closed_ && core_->open_channels[static_cast<int>(kind)];
  }

  std::optional<VideoBinding> video_binding() const override {
    std::lock_guard lock(core_->state_mutex);
    return core_->binding;
  }

  ClockStep advance_video_clock(std::chrono::steady_clock::time_point captured_at) override {
    std::lock_guard lock(core_->state_mutex);
    return step_video_clock(core_->clock_origin, core_->ticks_sent, captured_at);
  }

  HostResult<> write_video_frame(std::span<const std::uint8_t> access_unit,
                                 std::uint64_t rtp_ticks) override {
    if (closed_) return err(closed_error());
    GstElement* src = nullptr;
    GstClockTime pts = 0;
    {
      std::lock_guard lock(core_->state_mutex);
      if (!core_->binding)
        return err(HostSessionError{HostSessionError::Kind::VideoNotNegotiated, {}});
      if (!core_->pipeline || !core_->appsrc) return err(closed_error());
      if (!core_->pts_base) {
        // webrtcbin holds every buffer until the pipeline's clock reaches its time stamp. So the
        // time stamps are running times of the captures: the video clock's origin (the first
        // capture) put on the pipeline's clock, later frames following the capture clock from
        // there; each frame's stamp then lies in the past when it is written and none waits.
        // Stamping the first frame with the time it was written would delay every later frame by
        // however long the first one took from capture to here. (An origin before the pipeline
        // started gives a negative base; the stamps of frames captured that early are 0.)
        const GstClockTime now = gst_element_get_current_running_time(core_->pipeline);
        std::int64_t base = GST_CLOCK_TIME_IS_VALID(now) ? static_cast<std::int64_t>(now) : 0;
        if (core_->clock_origin)
          base -=
              std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - *core_->clock_origin)
                                         .count(),
                                     0);
        core_->pts_base = base;
      }
      // Rounded up so the payloader's floor gives back the ticks.
      const auto offset = static_cast<std::int64_t>((rtp_ticks * GST_SECOND + 89999) / 90000);
      pts = static_cast<GstClockTime>(std::max<std::int64_t>(*core_->pts_base + offset, 0));
      src = GST_ELEMENT(gst_object_ref(core_->appsrc));
    }
    // A full queue would drop the buffer in silence (the push still says OK): refuse it here so
    // the caller counts it and asks for a key frame. Frames are written by one sender at a time,
    // so the level can only fall between the check and the push.
    guint64 level = 0;
    g_object_get(src, "current-level-buffers", &level, nullptr);
    if (level >= kVideoQueueBuffers) {
      gst_object_unref(src);
      return err(HostSessionError{HostSessionError::Kind::FrameDropped, {}});
    }
    GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    gst_object_unref(src);
    if (r != GST_FLOW_OK) return err(webrtc_error(gst_flow_get_name(r)));
    return {};
  }

  void set_video_target_kbps(std::uint32_t kbps, bool probing) override {
    core_->pacing_bps.store(pacing_rate_bps(kbps, probing));
  }

  std::optional<std::string> local_fingerprint_text() const override {
    std::lock_guard lock(core_->state_mutex);
    return core_->local_fingerprint;
  }
  std::optional<std::string> remote_fingerprint_text() const override {
    std::lock_guard lock(core_->state_mutex);
    return core_->remote_fingerprint;
  }
  std::optional<std::array<std::uint8_t, 32>> remote_certificate_sha256() const override {
    core_->capture_remote_certificate();
    std::lock_guard lock(core_->state_mutex);
    return core_->remote_cert_sha256;
  }

  FingerprintCheck check_remote_fingerprint() const override {
    const auto cert = remote_certificate_sha256();
    std::lock_guard lock(core_->state_mutex);
    if (!core_->answer_sdp || !cert) return FingerprintCheck::Unavailable;
    const auto expected = pake::sdp_fingerprint_sha256(*core_->answer_sdp);
    if (!expected) return FingerprintCheck::Mismatch;
    // Both values are public; a plain comparison is enough.
    return *expected == *cert ? FingerprintCheck::Match : FingerprintCheck::Mismatch;
  }

  Task<std::optional<HostStats>> statistics() override;

  bool set_input_tap(std::shared_ptr<InputTap> tap) override {
    core_->set_input_tap(std::move(tap));
    return true;
  }

  void end_reading() override { core_->end_reading(); }

  bool closed() const override { return closed_; }

  Task<HostResult<>> close() override {
    if (closed_.exchange(true)) co_return HostResult<>{};
    core_->set_input_tap(nullptr);
    core_->end_reading();
    finish();
    core_->events->try_send(rt::error_code{},
                            HostEvent{ev::ConnectionState{HostConnectionState::Closed}});
    co_return HostResult<>{};
  }

 private:
  void finish() {
    core_->teardown();
    if (on_close_) std::exchange(on_close_, nullptr)();
  }

  static std::string take_error(GError* e) {
    std::string t = e && e->message ? e->message : "falha no envio";
    if (e) g_error_free(e);
    return t;
  }

  HostResult<GstWebRTCDataChannel*> open_channel(DataChannelKind kind) {
    if (closed_) return err(closed_error());
    std::lock_guard lock(core_->state_mutex);
    auto* ch = core_->slots[static_cast<int>(kind)].channel;
    if (!ch || !core_->open_channels[static_cast<int>(kind)])
      return err(HostSessionError{HostSessionError::Kind::ChannelNotOpen,
                                  std::string(channel_label(kind))});
    return static_cast<GstWebRTCDataChannel*>(gst_object_ref(ch));
  }

  void apply_candidate(const signaling::IceCandidate& c) {
    // webrtcbin resolves a candidate's name (a browser's "….local" address) with a task bound to
    // the process's default GLib main context, which nothing here runs: the answer never comes,
    // the candidate is never used, and the unfinished task holds the ICE agent (its thread, its
    // sockets) for the rest of the process. So a candidate whose address is not an IP never
    // reaches it.
    if (!candidate_address_is_ip(c.candidate)) {
      session_logger().debug("candidato remoto sem endereço IP ignorado");
      return;
    }
    guint mline = 0;
    {
      std::lock_guard lock(core_->state_mutex);
      if (c.sdp_mline_index) {
        mline = *c.sdp_mline_index;
      } else if (c.sdp_mid) {
        for (std::size_t i = 0; i < core_->remote_mids.size(); ++i)
          if (core_->remote_mids[i] == *c.sdp_mid) mline = static_cast<guint>(i);
      }
      if (!core_->webrtc || !core_->pipeline) return;
    }
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", mline, c.candidate.c_str());
  }

  std::shared_ptr<Core> core_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

// The selected pair's media path and the remote-inbound loss, from webrtcbin's stats. The host's
// loop waits for them on its tick and a missing sample costs nothing (the tick goes on without
// it), so the wait stays short: webrtcbin answers on the thread that also hands over every
// channel message, and behind a backlog there the loop, and the end of the session with it,
// would wait too.
constexpr std::chrono::seconds kStatisticsBound{2};

Task<std::optional<HostStats>> GstHostPeer::statistics() {
  if (closed_ || !core_->webrtc) co_return std::nullopt;
  GstElement* webrtc = core_->webrtc;
  GstStructure* reply = co_await await_promise(
      core_->ex, [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, p); },
      kStatisticsBound);
  if (!reply) {
    session_logger().debug("estatísticas sem resposta no prazo; tique sem elas");
    co_return std::nullopt;
  }
  HostStats out = read_host_stats(reply);
  gst_structure_free(reply);
  co_return out;
}

}  // namespace

bool Core::take_input(const protocol::ControlMessage& m) {
  std::lock_guard lock(tap_mutex);
  if (input_tap) input_tap->control(m);
  return input_tapped;
}

bool Core::take_pointer(std::uint16_t x, std::uint16_t y) {
  std::lock_guard lock(tap_mutex);
  if (input_tap) input_tap->pointer(x, y);
  return input_tapped;
}

void Core::set_input_tap(std::shared_ptr<InputTap> tap) {
  std::lock_guard lock(tap_mutex);
  if (!tap) {
    input_tapped = true;
    input_tap.reset();
  } else if (!input_tapped) {
    input_tapped = true;
    input_tap = std::move(tap);
  }
}

Task<HostResult<CreatedHostSession>> create_host_peer_connection(boost::asio::any_io_executor ex,
                                                                 HostPeerOptions options) {
  // The program readies GStreamer as it starts; a session that comes before it is done waits.
  if (!co_await gstreamer_ready(ex, kGstreamerReadyBound)) {
    if (options.on_close) options.on_close();
    co_return err(webrtc_error("GStreamer não ficou pronto"));
  }
  auto events = std::make_shared<HostEventQueue>(ex, kHostEventCapacity);
  auto core = std::make_shared<Core>(ex, events);
  auto built = core->build(options, core);
  if (!built) {
    core->teardown();
    if (options.on_close) options.on_close();
    co_return err(built.error());
  }
  CreatedHostSession out;
  out.session = std::make_shared<GstHostPeer>(core, std::move(options.on_close));
  out.events = std::move(events);
  co_return out;
}

}  // namespace ondix::host
