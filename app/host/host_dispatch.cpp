/*
 * Applies the controller's control messages to the running session by changing the state held in
 * HostContext. dispatch_control tests the message kind by kind and takes the first branch that
 * fits: display choice and cursor mode have their own coroutines here, while input and file
 * messages are moved to other services. Video is steered through the cells of video_control and by
 * stopping and starting the capture.
 */
#include "app/host/host_dispatch.h"

#include "app/host/host_link.h"
#include "app/host/host_video.h"

#include <algorithm>

namespace ondix::app::host {

void tell_recording_notice(HostContext& ctx, bool active) {
  if (ctx.recording_notice)
    gravacao::set_recording_notice(*ctx.recording_notice, sessao::session_id_text(ctx.session_id),
                                   active);
}

// The cell is stored before the early return, so the video follows the cursor mode even without a
// sample or before authentication.
rt::Task<void> apply_cursor_sample(HostContext& ctx, const std::optional<CursorSample>& sample) {
  ctx.video_control->cursor_local.store(leave_cursor_out(ctx.cursor_messages, sample));
  if (!sample || !ctx.authenticated) co_return;
  auto messages = cursor_shape_message(ctx.cursor_messages, *sample);
  if (!messages.empty()) co_await send_control(ctx, std::move(messages));
}

rt::Task<void> select_display(HostContext& ctx, std::uint32_t id) {
  if (ctx.selected_display && ctx.selected_display->value == id) co_return;
  const bool listed = std::any_of(ctx.displays.begin(), ctx.displays.end(),
                                  [&](const capture::Display& d) { return d.id.value == id; });
  if (!listed) {
    host_logger().warn("display.select com monitor desconhecido id={}", id);
    co_return;
  }
  host_logger().info("trocando o monitor capturado id={}", id);
  // Copied before the stop and start below, which both receive ctx, so the fallback does not
  // depend on what they leave in selected_display.
  const auto previous = ctx.selected_display;
  stop_screen_video(ctx);
  ctx.video_control->keyframe_request.store(true);
  const std::optional<capture::DisplayId> wanted = capture::DisplayId{id};
  const bool started = co_await start_screen_video(ctx, wanted);
  if (started) co_return;
  // The new display could not be captured: go back to the one shown before (or the primary).
  ctx.video_control->keyframe_request.store(true);
  const bool back = co_await start_screen_video(ctx, previous);
  // Both starts failed: with 0 shown and 1 requested, neither 1 nor 0 could be captured, so a
  // later restart is left marked as due.
  if (!back) ctx.video_restart_due = true;
}

// The message is taken by value because the branches keep pointers into it across co_await.
rt::Task<void> dispatch_control(HostContext& ctx, protocol::ControlMessage message) {
  using namespace protocol;
  if (auto* m = std::get_if<DisplaySelect>(&message)) {
    co_await select_display(ctx, m->id);
  } else if (auto* m = std::get_if<QualitySet>(&message)) {
    auto change = apply_quality_cap(ctx.adapter, m->max_fps);
    if (change.changed) log_target_fps(ctx, change.target, "quality.set");
    // The bitrate is a cap: below it the rate follows the estimate of the link.
    apply_quality_bitrate(ctx, m->max_bitrate_kbps);
    host_logger().info("quality.set max_fps={} teto_kbps={} estimativa_kbps={}", m->max_fps,
                       ctx.estimator.cap_kbps(), ctx.estimator.target_kbps());
  } else if (auto* m = std::get_if<CursorLocal>(&message)) {
    host_logger().debug("cursor.local enabled={}", m->enabled);
    ctx.cursor_messages.local_announced = true;
    ctx.cursor_messages.cursor_local = m->enabled;
    // The latest sample is applied at once, so a mode change need not wait for the pointer to
    // change.
    const auto sample = ctx.video_control->cursor_watch.borrow();
    co_await apply_cursor_sample(ctx, sample);
  } else if (auto* m = std::get_if<SessionRecording>(&message)) {
    host_logger().debug("session.recording active={}", m->active);
    // The gate may return nothing, and then the notice stays as it is.
    const auto handed = ctx.notice_gate.offer(m->active, std::chrono::steady_clock::now());
    if (handed) tell_recording_notice(ctx, *handed);
    if (ctx.notice_gate.take_first_hold())
      host_logger().warn(
          "session.recording em excesso; as mudanças seguintes esperam a vez session_id={}",
          sessao::session_id_text(ctx.session_id));
  } else if (auto command = input_command(message)) {
    // Not awaited, unlike the file branch, so input does not suspend this coroutine.
    ctx.input->send(std::move(*command));
  } else if (message.index() >= kFirstFileSessionKind) {
    // Clipboard and file messages: to the file service, waiting for room in its inbox.
    if (ctx.file_session) {
      ondix::arquivos::HostFileInput received{
          ondix::arquivos::HostFileInput::Received{std::move(message)}};
      co_await ctx.file_session->send(std::move(received));
    }
  } else {
    host_logger().debug("control recebido tipo={}", control_kind_name(message));
  }
}

}  // namespace ondix::app::host
