/*
 * Brings whatever can happen to a controlled session (peer events, signals, ticks, cursor samples,
 * the local user's reply, the end of a video) into one bounded queue and handles the items one
 * after another, so the handlers work on `HostContext` without a lock. Pump coroutines, two
 * callbacks and the signal sink fill the queue; `run_host_session` drains it through `handle`.
 * Handlers answer with an `EndCode`: one that ends leaves the loop for `teardown`, otherwise the
 * next item is taken. Stop also travels as an atomic flag, so it needs no room in the queue. After
 * teardown the sources are closed first, and then the video threads are waited for.
 */
#include "app/host/host_loop.h"

#include "app/host/host_desktop.h"
#include "app/host/host_dispatch.h"
#include "app/host/host_gate.h"
#include "app/host/host_link.h"
#include "app/host/host_video.h"
#include "app/sessao/commands.h"
#include "core/base/log.h"
#include "core/pake/sdp_fingerprint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ondix::app::host {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using sessao::EndReason;
namespace hev = ondix::host::ev;

// Posted by `pump_events` when the peer's event queue closes; the loop takes it as a failed
// connection.
struct EventsEnded {};
struct Tick {};
struct CursorChanged {
  std::optional<CursorSample> sample;
};
// An empty `reply` ends the session silently, while a refusal or an expiry ends it with a reason.
struct LocalAnswer {
  std::optional<sessao::LocalReply> reply;
};
// `generation` names the video run that ended, so a late notice from a run already replaced is not
// taken for the current one.
struct VideoEnded {
  std::uint64_t generation = 0;
};
using LoopItem = std::variant<ondix::host::HostEvent, EventsEnded, sessao::HostSignal, Tick,
                              CursorChanged, LocalAnswer, VideoEnded>;

// Everything that wakes the loop meets in this queue.
constexpr std::size_t kLoopQueueCapacity = kHostSignalQueueCapacity;
// A video that stops again this soon after a restart is restarted on the next tick instead.
constexpr std::chrono::seconds kVideoRestartSpacing{5};
// How long the end of a session waits for its video threads to let go of the capture.
constexpr std::chrono::seconds kVideoThreadExitBound{3};

}  // namespace

// Shared by the loop, the pumps and the signal sink, each holding a share, so it outlives
// whichever of them ends first. The flags are atomic and the input sits behind a mutex because a
// sender may run on another thread than the loop.
class HostSignalQueue {
 public:
  explicit HostSignalQueue(asio::any_io_executor ex) : queue(ex, kLoopQueueCapacity) {}
  rt::Queue<LoopItem> queue;
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> drop_logged{false};
  // Guards `input` and `session` below, which the loop sets and a Stop reads.
  std::mutex input_mutex;
  std::shared_ptr<ControllerInput> input;
  std::shared_ptr<ondix::host::HostSession> session;

  // The session's input and the reading of its channels, which a stop ends at once: the loop
  // may be waiting on something else.
  void set_input(std::shared_ptr<ControllerInput> in,
                 std::shared_ptr<ondix::host::HostSession> peer) {
    std::lock_guard lock(input_mutex);
    input = std::move(in);
    session = std::move(peer);
  }
  void end_input() {
    std::shared_ptr<ControllerInput> in;
    std::shared_ptr<ondix::host::HostSession> peer;
    {
      // Copies the shares under the lock and calls them after releasing it, so neither call runs
      // with the mutex held. The copies also keep both objects alive if the loop clears them
      // meanwhile.
      std::lock_guard lock(input_mutex);
      in = input;
      peer = session;
    }
    if (in) in->end();
    if (peer) peer->end_reading();
  }

  void close() {
    // The flag goes up before the queue closes, so a sender whose `try_send` fails because of the
    // closing can tell that from a full queue.
    closed.store(true);
    queue.close();
  }
};

namespace {

// Posts an item that must not be lost, waiting for room.
rt::Task<void> post_waiting(std::shared_ptr<HostSignalQueue> q, LoopItem item) {
  // `as_tuple` turns a closed queue into a returned error, which is ignored: an item still waiting
  // for room when the session ends is dropped without an exception.
  co_await q->queue.async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
}
// Lets code that is not a coroutine post without blocking. The item enters the queue when the
// spawned coroutine runs, so one offered later with `try_send` may get in ahead of it.
void post(const std::shared_ptr<HostSignalQueue>& q, LoopItem item) {
  asio::co_spawn(q->queue.get_executor(), post_waiting(q, std::move(item)), asio::detached);
}

// The session's side of signalling, with one policy for each kind: Stop sets a flag, the answer
// waits for room, a candidate is dropped when there is none. False means that the signal was not
// taken.
class LoopSignalSink final : public sessao::HostSignalSink {
 public:
  explicit LoopSignalSink(std::shared_ptr<HostSignalQueue> q) : q_(std::move(q)) {}
  bool send(sessao::HostSignal signal) override {
    if (q_->closed.load()) return false;
    switch (signal.kind) {
      case sessao::HostSignal::Kind::Stop:
        q_->stop.store(true);  // read on every pass, so a full queue cannot lose it
        q_->end_input();
        // This only wakes a loop that sleeps on an empty queue. When the queue is full the send
        // fails harmlessly: the loop has items to take and reads the flag before the next one.
        q_->queue.try_send(error_code{}, LoopItem(std::move(signal)));
        return true;
      case sessao::HostSignal::Kind::Answer:
        // The session cannot connect without it: it waits for room (at most one per session).
        post(q_, LoopItem(std::move(signal)));
        return true;
      // Candidates can be many, so they go to the send below that does not wait; a burst then
      // costs no more than the queue's capacity.
      case sessao::HostSignal::Kind::Candidate:
        break;
    }
    if (q_->queue.try_send(error_code{}, LoopItem(std::move(signal)))) return true;
    // `closed` is read again because the queue may have closed since the first check, which is no
    // overflow. The exchange lets just the first drop of the session write the warning.
    if (!q_->closed.load() && !q_->drop_logged.exchange(true))
      host_logger().warn("candidato do controlador descartado: fila cheia");
    return false;
  }

 private:
  std::shared_ptr<HostSignalQueue> q_;
};

// Moves peer events in their order and waits for room, so a busy loop slows the reading of the
// event queue and no event is skipped.
rt::Task<void> pump_events(std::shared_ptr<ondix::host::HostEventQueue> events,
                           std::shared_ptr<HostSignalQueue> q) {
  for (;;) {
    auto e = co_await rt::receive(*events);
    if (!e) break;
    LoopItem item(std::move(*e));
    auto [ec] = co_await q->queue.async_send(error_code{}, std::move(item),
                                             asio::as_tuple(asio::use_awaitable));
    // The loop's queue is closed, so nobody is left to hear about the end of the events.
    if (ec) co_return;
  }
  LoopItem end(EventsEnded{});
  co_await q->queue.async_send(error_code{}, std::move(end), asio::as_tuple(asio::use_awaitable));
}

// The first tick is offered at once, the next ones a period after the previous offer. The timer is
// shared so that `run_host_session` can cancel the wait at the end.
rt::Task<void> pump_ticks(std::shared_ptr<asio::steady_timer> timer,
                          std::shared_ptr<HostSignalQueue> q, Clock::duration period) {
  while (!q->closed.load()) {
    // A tick that finds the queue full is dropped: the loop is busy and the next one comes.
    q->queue.try_send(error_code{}, LoopItem(Tick{}));
    timer->expires_after(period);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The cancelled wait ends here. A cancel that finds no wait pending has no effect, which is
    // why the loop condition reads `closed` as well.
    if (ec) break;
  }
}

rt::Task<void> pump_cursor(rt::Watch<std::optional<CursorSample>>::Receiver rx,
                           std::shared_ptr<HostSignalQueue> q) {
  for (;;) {
    auto sample = co_await rx.changed();
    // No sample means that the watch was closed, which `run_host_session` does after teardown.
    if (!sample || q->closed.load()) break;
    // Dropped when the queue is full: the next change carries the newest sample anyway.
    q->queue.try_send(error_code{}, LoopItem(CursorChanged{std::move(*sample)}));
  }
}

// Tries the selected display and then the primary one. If both fail, the restart stays due for the
// next tick, unless the screen is gone for good, in which case the controller side is told and no
// retry is planned.
rt::Task<void> restart_video(HostContext& ctx) {
  // Taken before the attempt, so a slow or failed start counts towards the spacing that
  // `video_stopped` checks.
  ctx.last_video_restart = Clock::now();
  ctx.video_restart_due = false;
  // Set before the start, so the request already stands when the new video thread runs; a decoder
  // cannot begin a stream in the middle without a key frame.
  ctx.video_control->keyframe_request.store(true);
  // (No co_await inside a condition: GCC 12 miscompiles some of those.)
  const std::optional<capture::DisplayId> display = ctx.selected_display;
  bool started = co_await start_screen_video(ctx, display);
  if (!started && display) {
    // The display may be gone (unplugged, layout changed): capture the primary one instead.
    const std::optional<capture::DisplayId> primary;
    started = co_await start_screen_video(ctx, primary);
  }
  if (started) co_return;
  // The compositor closed its session (the sharing was stopped): no restart brings it back.
  if (screen_gone_for_good(ctx))
    co_await tell_no_screen(ctx, ScreenLoss::Interrupted);
  else
    ctx.video_restart_due = true;
}

// Reached from the `VideoEnded` item and from the tick's own poll. Both look at `ctx.video` first,
// and the reset here makes the second of them find nothing, so one end is handled once.
rt::Task<void> video_stopped(HostContext& ctx) {
  ctx.video.reset();
  if (!ctx.authenticated) co_return;
  host_logger().warn("vídeo da tela parou; reiniciando session_id={}", sid(ctx));
  const auto now = Clock::now();
  // With a spacing of 5 s, a video restarted at 0 s that stops at 2 s is left to the next tick;
  // one that stops at 6 s is restarted right here.
  if (!ctx.last_video_restart || now - *ctx.last_video_restart >= kVideoRestartSpacing)
    co_await restart_video(ctx);
  else
    ctx.video_restart_due = true;
}

// Finds out whether media flows directly or through a relay and adapts the frame-rate cap.
void apply_media_path(HostContext& ctx, const ondix::host::HostStats& stats,
                      std::optional<sessao::TipoConexao>& changed) {
  // `relay` is empty while the path is not known yet, and an unknown path must not move the cap.
  if (!ctx.connected || !stats.relay) return;
  const auto path = *stats.relay ? sessao::TipoConexao::Relay : sessao::TipoConexao::Direto;
  if (ctx.media_path == path) return;
  host_logger().info("caminho da mídia conexao={} protocolo={}", *stats.relay ? "relay" : "direto",
                     stats.protocol);
  ctx.media_path = path;
  auto change = apply_media_path_cap(ctx.adapter, *stats.relay);
  if (change.changed) log_target_fps(ctx, change.target, "caminho da mídia");
  // Before authentication the path is stored and the cap adapted, but `changed` stays empty, so
  // the application is not told from here.
  if (ctx.authenticated) changed = path;
}

rt::Task<void> report_media_path(HostContext& ctx,
                                 const std::optional<ondix::host::HostStats>& stats) {
  if (!stats) co_return;
  std::optional<sessao::TipoConexao> changed;
  apply_media_path(ctx, *stats, changed);
  if (changed) co_await sessao::emit_host_session_event(ctx.app, ctx.session_id, *changed);
}

// The periodic work, in an order that matters: the statistics feed the link estimate before the
// frame-rate ladder asks whether that estimate is at its floor. The video's state is settled
// before the adaptation, and the deadlines come last.
rt::Task<EndCode> on_tick(HostContext& ctx, const HostLoopBounds& bounds) {
  std::optional<ondix::host::HostStats> stats;
  if (ctx.connected || ctx.video) stats = co_await ctx.session->statistics();
  co_await report_media_path(ctx, stats);
  link_tick(ctx, stats);

  // A wait of zero seconds polls the thread's future without blocking the loop. The `else` leaves
  // a restart that `video_stopped` has just marked as due to the following tick.
  if (ctx.video && ctx.video->ended.valid() &&
      ctx.video->ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    co_await video_stopped(ctx);
  else if (!ctx.video && ctx.video_restart_due && ctx.authenticated)
    co_await restart_video(ctx);

  if (ctx.video) {
    AdaptationInput input{loss_for_ladder(ctx, stats), ctx.measurement_slot->take(),
                          ctx.video_control->dropped_frames.load()};
    auto change = adapt_frame_rate(ctx.adapter, input);
    if (change.changed) log_target_fps(ctx, change.target, "adaptação");
  }

  const auto now = Clock::now();
  if (const auto held = ctx.notice_gate.due(now)) tell_recording_notice(ctx, *held);
  // Until the first connection the connect bound counts from the session's start; from then on
  // just the authentication bound below applies.
  if (!ctx.connected_at) {
    if (now - ctx.started_at > bounds.connect_bound) {
      host_logger().warn("sem conexão no prazo; encerrando session_id={}", sid(ctx));
      co_return EndCode::end(EndReason::Timeout);
    }
    co_return EndCode::none();
  }
  // The controller is not timed while the local user is deciding. The clock is not reset
  // afterwards: with a bound of 30 s and an acceptance at 40 s, the handshake must finish in that
  // same step, or the next tick ends the session.
  if (ctx.authenticated || ctx.local_accept_pending) co_return EndCode::none();
  if (now - *ctx.connected_at <= bounds.auth_bound) co_return EndCode::none();
  // Which step never came, for whoever reads the log: the control channel's opening, the
  // controller's opening message, or the rest of the exchange.
  const auto step = [&ctx]() -> std::string_view {
    if (!ctx.control_open) return "o canal control não abriu";
    if (!ctx.pake || ctx.pake->state() == pake::HostPake::State::Started)
      return "nenhuma mensagem do controlador";
    return "autenticação incompleta";
  };
  host_logger().warn("sem autenticação no prazo; encerrando session_id={} etapa=\"{}\"", sid(ctx),
                     step());
  co_return EndCode::end(EndReason::Timeout);
}

rt::Task<EndCode> on_signal(HostContext& ctx, sessao::HostSignal& signal) {
  switch (signal.kind) {
    case sessao::HostSignal::Kind::Stop:
      // Silent, so `teardown` does not report an end to the application.
      co_return EndCode::silent();
    case sessao::HostSignal::Kind::Candidate: {
      auto trimmed = sessao::trim_unicode(signal.candidate.candidate);
      // Blank candidates are left out before the limit, so they use up none of it.
      if (!trimmed || trimmed->empty()) co_return EndCode::none();
      switch (ctx.remote_candidates.take(signal.candidate)) {
        case sessao::CandidateLimit::Verdict::Taken:
          break;
        case sessao::CandidateLimit::Verdict::FirstExcess:
          host_logger().warn(
              "candidatos ICE do controlador acima do limite; os demais são descartados "
              "session_id={} limite={}",
              sid(ctx), sessao::kMaxRemoteCandidates);
          co_return EndCode::none();
        case sessao::CandidateLimit::Verdict::Duplicate:
        case sessao::CandidateLimit::Verdict::Excess:
          co_return EndCode::none();
      }
      auto added = co_await ctx.session->add_remote_candidate(std::move(signal.candidate));
      // A refused candidate does not end the session, since another pair may still connect.
      if (!added) host_logger().debug("candidato remoto recusado erro={}", added.error().text());
      co_return EndCode::none();
    }
    case sessao::HostSignal::Kind::Answer:
      break;
  }
  host_logger().debug("resposta SDP do controlador len={}", signal.sdp.size());
  // Read before `signal.sdp` is moved away on the next step, and stored before the answer is
  // applied, so the certificate check has it once the connection comes up.
  ctx.remote_fingerprint = pake::sdp_fingerprint_sha256(signal.sdp);
  auto applied = co_await ctx.session->set_answer(std::move(signal.sdp));
  if (!applied) {
    host_logger().warn("resposta SDP recusada erro={}", applied.error().text());
    co_return EndCode::end(EndReason::ConnectionFailed);
  }
  // Only a warning: the session goes on without negotiated video.
  if (!ctx.session->video_binding())
    ondix::log::get("ondix_core::host").warn("resposta sem vídeo H.264 negociado");
  co_return EndCode::none();
}

// Authenticated messages go to the dispatcher and earlier ones to the authentication state. The
// state is created here when a message is handled before the channel's opening has created it.
rt::Task<EndCode> on_control(HostContext& ctx, protocol::ControlMessage message) {
  if (ctx.authenticated) {
    co_await dispatch_control(ctx, std::move(message));
    co_return EndCode::none();
  }
  host_logger().debug("mensagem no control antes da autenticação tipo={} session_id={}",
                      protocol::control_kind_name(message), sid(ctx));
  if (!ctx.pake) {
    auto code = co_await prepare_host_auth(ctx);
    if (code.ends()) co_return code;
    // Without an authentication state nothing could judge the message, so the session ends instead
    // of going on.
    if (!ctx.pake) co_return EndCode::end(EndReason::AuthFailed);
    // The first step may already have authenticated (it cannot: the host never speaks first).
    if (ctx.authenticated) {
      co_await dispatch_control(ctx, std::move(message));
      co_return EndCode::none();
    }
  }
  auto step = pake::host_pake_handle(*ctx.pake, message);
  co_return co_await host_handshake(ctx, std::move(step));
}

rt::Task<EndCode> on_event(HostContext& ctx, ondix::host::HostEvent& event) {
  using ondix::host::DataChannelKind;
  using ondix::host::HostConnectionState;
  // Arguments named: GCC 12 destroys a temporary argument of a co_await expression twice.
  if (auto* e = std::get_if<hev::LocalIceCandidate>(&event)) {
    std::optional<sessao::IceCandidate> candidate(std::move(e->candidate));
    co_await sessao::send_host_signal_task(ctx.app, ctx.session_id, std::move(candidate));
  } else if (std::holds_alternative<hev::IceGatheringComplete>(event)) {
    // The empty candidate is how the end of gathering is signalled to the controller.
    std::optional<sessao::IceCandidate> end_of_candidates;
    co_await sessao::send_host_signal_task(ctx.app, ctx.session_id, std::move(end_of_candidates));
  } else if (auto* e = std::get_if<hev::ConnectionState>(&event)) {
    switch (e->state) {
      case HostConnectionState::Connected: {
        ctx.connected = true;
        // Keeps the first connection's time, so losing and regaining the connection does not
        // extend the authentication bound.
        if (!ctx.connected_at) ctx.connected_at = Clock::now();
        // With `false` a mismatch ends the session, but a comparison that cannot be made yet is
        // let through.
        if (auto code = check_peer_certificate(ctx, false); code.ends()) co_return code;
        auto stats = co_await ctx.session->statistics();
        co_await report_media_path(ctx, stats);
        break;
      }
      case HostConnectionState::Failed:
        host_logger().warn("WebRTC do host falhou session_id={}", sid(ctx));
        co_return EndCode::end(EndReason::ConnectionFailed);
      case HostConnectionState::Closed:
        co_return EndCode::end(EndReason::ConnectionFailed);
      default:
        break;
    }
  } else if (auto* e = std::get_if<hev::ChannelOpen>(&event)) {
    host_logger().debug("canal aberto canal={} session_id={}", ondix::host::channel_label(e->kind),
                        sid(ctx));
    if (e->kind == DataChannelKind::Control) {
      ctx.control_open = true;
      co_await flush_control_queue(ctx);
      // `on_control` may have created the state already; a second one would discard the exchange
      // under way.
      if (!ctx.pake) co_return co_await prepare_host_auth(ctx);
    }
  } else if (auto* e = std::get_if<hev::ChannelClosed>(&event)) {
    // Before authentication nothing can succeed without this channel. Afterwards its closing does
    // not end the session here.
    if (e->kind == DataChannelKind::Control && !ctx.authenticated)
      co_return EndCode::end(EndReason::AuthFailed);
  } else if (auto* e = std::get_if<hev::Control>(&event)) {
    co_return co_await on_control(ctx, std::move(e->message));
  } else if (auto* e = std::get_if<hev::InvalidControl>(&event)) {
    host_logger().warn("mensagem inválida no control motivo={}", e->reason);
    if (!ctx.authenticated) co_return EndCode::end(EndReason::AuthFailed);
  } else if (auto* e = std::get_if<hev::PointerMove>(&event)) {
    // Pointer moves have a channel of their own, so they do not pass through `on_control` and need
    // this check before they reach the input.
    if (!ctx.authenticated) {
      host_logger().warn("movimento no pointer antes da autenticação; encerrando");
      co_return EndCode::end(EndReason::AuthFailed);
    }
    ctx.input->pointer(e->x, e->y);
  } else if (std::holds_alternative<hev::KeyframeRequest>(event)) {
    // Requests that arrive before the video thread reads the flag merge into one key frame, while
    // the counter keeps each of them for the link's rate per second.
    ctx.video_control->keyframe_request.store(true);
    ++ctx.link.keyframe_requests;
  } else if (auto* e = std::get_if<hev::TransportFeedback>(&event)) {
    take_transport_feedback(ctx, *e);
  } else if (auto* e = std::get_if<hev::FileBytes>(&event)) {
    // Waits for room: a slow file service slows the "file" channel's reader down.
    if (ctx.file_session) {
      ondix::arquivos::HostFileInput data{
          ondix::arquivos::HostFileInput::FileData{std::move(e->bytes)}};
      co_await ctx.file_session->send(std::move(data));
    }
  } else if (auto* e = std::get_if<hev::ChannelOverrun>(&event)) {
    host_logger().warn(
        "o controlador enviou além do controle de fluxo; encerrando session_id={} canal={} "
        "bytes={}",
        sid(ctx), ondix::host::channel_label(e->kind), e->queued_bytes);
    co_return EndCode::end(EndReason::ConnectionFailed);
  } else if (std::holds_alternative<hev::FileBufferedLow>(event)) {
    if (ctx.file_session)
      ctx.file_session->try_send({ondix::arquivos::HostFileInput::BufferedLow{}});
  }
  co_return EndCode::none();
}

rt::Task<EndCode> on_local_answer(HostContext& ctx, std::optional<sessao::LocalReply> reply) {
  // The flag is cleared by the first answer, so a second or late one changes nothing.
  if (!ctx.local_accept_pending) co_return EndCode::none();  // answered after authentication
  ctx.local_accept_pending = false;
  if (!reply) co_return EndCode::silent();
  switch (*reply) {
    case sessao::LocalReply::Accepted: {
      if (!ctx.pake) co_return EndCode::end(EndReason::AuthFailed);
      // The local acceptance yields a step like a controller message does and goes through the
      // same `host_handshake`, which keeps a single way into the authenticated session.
      auto step = pake::host_pake_accept_local(*ctx.pake, pake::AcceptedBy::LocalUser);
      co_return co_await host_handshake(ctx, std::move(step));
    }
    case sessao::LocalReply::Refused:
      host_logger().info("aceite local recusado session_id={}", sid(ctx));
      co_return EndCode::end(EndReason::UserEnded);
    case sessao::LocalReply::Expired:
      break;
  }
  co_return EndCode::end(EndReason::Timeout);
}

rt::Task<EndCode> handle(HostContext& ctx, LoopItem& item, const HostLoopBounds& bounds) {
  if (auto* e = std::get_if<ondix::host::HostEvent>(&item)) co_return co_await on_event(ctx, *e);
  if (std::holds_alternative<EventsEnded>(item))
    co_return EndCode::end(EndReason::ConnectionFailed);
  if (auto* s = std::get_if<sessao::HostSignal>(&item)) co_return co_await on_signal(ctx, *s);
  if (std::holds_alternative<Tick>(item)) co_return co_await on_tick(ctx, bounds);
  if (auto* c = std::get_if<CursorChanged>(&item)) {
    co_await apply_cursor_sample(ctx, c->sample);
    co_return EndCode::none();
  }
  if (auto* a = std::get_if<LocalAnswer>(&item)) co_return co_await on_local_answer(ctx, a->reply);
  if (auto* v = std::get_if<VideoEnded>(&item)) {
    // If run 3 was replaced by run 4, a late notice for 3 does not match and run 4 goes on.
    if (ctx.video && ctx.video->generation == v->generation) co_await video_stopped(ctx);
  }
  co_return EndCode::none();
}

// Cuts what can act on the computer first, then the files and the video, then the connection, and
// reports the end last. It runs for every way out of the loop.
rt::Task<void> teardown(HostContext& ctx, EndCode code) {
  // The input ends first, wherever it waits: the input thread releases what is held and ends,
  // and what the channels' reader has queued or reads from now on is dropped there.
  ctx.session->end_reading();
  ctx.session->set_input_tap(nullptr);
  ctx.input->end();
  // With both ends gone the file service ends: receives keep their partial files.
  ctx.file_session.reset();
  if (ctx.files) ctx.files->release_host_file_session(ctx.session_id);
  stop_screen_video(ctx);
  // The next session starts without the notice, whatever way this one ended.
  if (ctx.notice_gate.shown()) tell_recording_notice(ctx, false);
  // A failed close is logged and no more, so the end is still reported below.
  if (auto closed = co_await ctx.session->close(); !closed)
    host_logger().debug("falha ao fechar a sessão do host erro={}", closed.error().text());
  // A silent end skips this report.
  if (code.kind == EndCode::Kind::Reason)
    co_await sessao::end_controlled_session(ctx.app, ctx.session_id, code.reason,
                                            end_origin(code.reason));
  host_logger().info("tarefa do host encerrada session_id={}", sid(ctx));
}

}  // namespace

std::shared_ptr<HostSignalQueue> make_host_signal_queue(asio::any_io_executor ex) {
  return std::make_shared<HostSignalQueue>(ex);
}

void close_host_signal_queue(HostSignalQueue& queue) { queue.close(); }

// Waits for the next signal and discards items of other kinds, so it must not run beside
// `run_host_session`, which would lose them. Empty means that the queue was closed.
rt::Task<std::optional<sessao::HostSignal>> next_host_signal(HostSignalQueue& queue) {
  for (;;) {
    auto item = co_await rt::receive(queue.queue);
    if (!item) co_return std::nullopt;
    if (auto* s = std::get_if<sessao::HostSignal>(&*item)) co_return std::move(*s);
  }
}

std::shared_ptr<sessao::HostSignalSink> signal_sink(std::shared_ptr<HostSignalQueue> queue) {
  return std::make_shared<LoopSignalSink>(std::move(queue));
}

// Runs the session to its end. `ctx` is held by reference and must outlive the task; the queue is
// shared with the callbacks and pumps set up here.
rt::Task<void> run_host_session(HostContext& ctx,
                                std::shared_ptr<ondix::host::HostEventQueue> events,
                                std::shared_ptr<HostSignalQueue> q, HostLoopBounds bounds) {
  auto ex = ctx.app->executor();
  ctx.local_answer = [q](std::optional<sessao::LocalReply> reply) {
    post(q, LoopItem(LocalAnswer{reply}));
  };
  ctx.video_ended = [q](std::uint64_t generation) { post(q, LoopItem(VideoEnded{generation})); };
  // A Stop that came before this found no input to end, but its flag is set and the first pass
  // below leaves at once.
  q->set_input(ctx.input, ctx.session);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, pump_events(events, q), asio::detached);
  asio::co_spawn(ex, pump_ticks(timer, q, std::chrono::duration_cast<Clock::duration>(bounds.tick)),
                 asio::detached);
  asio::co_spawn(ex, pump_cursor(ctx.video_control->cursor_watch.subscribe(), q), asio::detached);

  EndCode code = EndCode::silent();
  for (;;) {
    // Read before each receive, so a Stop goes ahead of the items still queued.
    if (q->stop.load()) break;
    auto item = co_await rt::receive(q->queue);
    if (!item) break;
    code = co_await handle(ctx, *item, bounds);
    if (code.ends()) break;
    // Puts the silent code back, so leaving through a Stop or a closed queue does not carry the
    // last handler's result.
    code = EndCode::silent();
  }
  // A Stop raised while the last handler ran wins over its reason: a `ConnectionFailed` returned
  // at that moment is not reported.
  if (q->stop.load()) code = EndCode::silent();
  co_await teardown(ctx, code);

  // Let go of every source: the pumps end, later signals are refused.
  q->close();
  events->close();
  ctx.video_control->cursor_watch.close();
  timer->cancel();
  ctx.local_answer = nullptr;
  ctx.video_ended = nullptr;
  // The signal sink may still hold the queue; without this it would keep the input and the peer
  // session alive.
  q->set_input(nullptr, nullptr);

  // The video threads end by themselves within a frame; wait for them off the runtime's threads
  // so that nothing of the session outlives it. The compositor session goes last (stopping it
  // waits for the compositor), once they let go of it; the input thread and the clipboard drop
  // their shares as they end.
  auto threads = ctx.video_threads;
  auto wait = [threads, desktop = std::move(ctx.desktop),
               capture = std::move(ctx.video_deps.make_capture),
               input = std::move(ctx.start_input)]() mutable {
    // One deadline for the whole list: three slow threads cost 3 s together, not 9. A thread that
    // misses it is no longer waited for.
    const auto deadline = Clock::now() + kVideoThreadExitBound;
    for (const auto& t : threads) t.wait_until(deadline);
    capture = nullptr;  // the factories hold shares too
    input = nullptr;
    desktop.reset();
  };
  co_await rt::run_blocking(ctx.app->blocking_pool(), wait);
}

}  // namespace ondix::app::host
