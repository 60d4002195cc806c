/*
 * Starts the screen video thread and carries its frames to the session's track. A successful start
 * updates the context from the thread's report and spawns a sender coroutine that drains the frame
 * queue until it ends. Both sides share the video control: the sender reads the bitrate from it
 * and writes dropped frame counts and key frame requests back. Each start gets a generation
 * number, which the sender's end callback passes on.
 */
#include "app/host/host_video.h"

#include "core/base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace ondix::app::host {

namespace {
spdlog::logger& fluidez() { return ondix::log::get("ondix_viewer::app::fluidez"); }
constexpr std::chrono::seconds kMeasurePeriod{5};
}  // namespace

rt::Task<void> frame_sender_task(std::shared_ptr<ondix::host::HostSession> session,
                                 FrameReceiver frames, std::shared_ptr<MeasurementSlot> slot,
                                 VideoControl control, std::function<void()> on_end) {
  FrameTimingWindow window;
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) break;
    // Applied before every write, so a new estimate takes effect with the next frame.
    session->set_video_target_kbps(control->bitrate_kbps.load(), control->probing_path.load());
    // The clock advances even if the write below is refused, so the next frame's RTP time still
    // includes the gap.
    const auto step = session->advance_video_clock(frame->captured_at);
    auto written = session->write_video_frame(*frame->data, step.ticks);
    if (!written) {
      // Only a dropped frame raises the key frame request; other write errors are just logged.
      if (written.error().kind == ondix::host::HostSessionError::Kind::FrameDropped) {
        control->dropped_frames.fetch_add(1);
        control->keyframe_request.store(true);
      }
      fluidez().debug("falha ao enviar quadro erro={}", written.error().text());
      // A frame that was not written stays out of the timing window, so the summary covers sent
      // frames only.
      continue;
    }
    const auto sent_at = std::chrono::steady_clock::now();
    record_frame_timing(window, frame->captured_at, frame->encoded_at, sent_at);
    if (auto s = summarize_measurement(window, sent_at, kMeasurePeriod)) {
      fluidez().info(
          "vídeo: medição quadros={} fps={:.1f} encode_p50_ms={:.1f} encode_max_ms={:.1f} "
          "envio_p50_ms={:.1f} envio_max_ms={:.1f} captura_envio_p50_ms={:.1f} "
          "captura_envio_max_ms={:.1f} estimativa_kbps={}",
          s->quadros, s->fps, s->encode_p50_ms, s->encode_max_ms, s->envio_p50_ms, s->envio_max_ms,
          s->captura_envio_p50_ms, s->captura_envio_max_ms, control->bitrate_kbps.load());
      slot->put(*s);
    }
  }
  if (on_end) on_end();
}

void stop_screen_video(HostContext& ctx) {
  if (!ctx.video) return;
  // The flag is set before the handle is let go. The entry in `video_threads` remains, so the
  // thread's end can still be followed.
  ctx.video->stop->store(true);
  ctx.video.reset();
}

rt::Task<bool> start_screen_video(HostContext& ctx, std::optional<capture::DisplayId> display) {
  auto ex = ctx.app->executor();  // named: see the note on co_await temporaries below
  auto result =
      co_await start_video_thread(ex, Fonte::tela, display, ctx.video_control, ctx.video_deps);
  if (!result.started) {
    host_logger().warn("falha ao iniciar o vídeo da tela erro={}", result.error);
    ctx.video_error = result.error;
    co_return false;
  }
  auto& started = *result.started;
  const auto& info = started.info;
  host_logger().info("vídeo da tela iniciado encoder={} hardware={} largura={} altura={}",
                     info.encoder, info.hardware, info.width, info.height);
  // Taken from the report and not from the argument, which may be empty when the primary display
  // is wanted.
  ctx.selected_display = info.display;
  ctx.input->send(input::cmd::SelectDisplay{info.display});
  // After an empty list told the controller that no picture comes, the list goes again.
  if (ctx.displays.empty() || ctx.no_screen_told) {
    tell_screen_back(ctx);
    // A list already known is kept; the report only fills an empty one.
    if (ctx.displays.empty()) ctx.displays = info.displays;
    protocol::DisplaysList list;
    for (const auto& d : ctx.displays)
      list.displays.push_back({d.id.value, d.width, d.height, d.scale, d.primary});
    list.view_only = ctx.view_only;
    // Named: GCC 12 destroys a temporary argument of a co_await expression twice.
    std::vector<protocol::ControlMessage> messages{protocol::ControlMessage(std::move(list))};
    co_await send_control(ctx, std::move(messages));
  }
  // Tells a late end from a current one: after a restart the old sender reports 1 while
  // `ctx.video` holds 2.
  const std::uint64_t generation = ++ctx.video_generations;
  std::function<void()> on_end;
  // The callback is copied, so the detached sender does not reach into the context for it.
  if (ctx.video_ended) on_end = [cb = ctx.video_ended, generation] { cb(generation); };
  boost::asio::co_spawn(
      ctx.app->executor(),
      frame_sender_task(ctx.session, std::move(started.frames), ctx.measurement_slot,
                        ctx.video_control, std::move(on_end)),
      boost::asio::detached);
  ctx.video = VideoHandle{started.stop, generation, result.ended};
  ctx.video_threads.push_back(result.ended);
  co_return true;
}

}  // namespace ondix::app::host
