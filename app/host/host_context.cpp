/*
 * Keeps the order of outgoing control messages across the opening of the channel, and holds small
 * helpers for logging and end reasons. A message goes straight to the session unless earlier ones
 * are waiting; a refusal because the channel is not open puts it in the context's queue, which the
 * flush later empties.
 */
#include "app/host/host_context.h"

#include "core/base/log.h"

namespace ondix::app::host {

spdlog::logger& host_logger() { return ondix::log::get("ondix_viewer::app::host"); }

std::string sid(const HostContext& ctx) { return sessao::session_id_text(ctx.session_id); }

// A reason not listed here, including one added later, counts as remote.
sessao::Origem end_origin(sessao::EndReason reason) {
  using R = sessao::EndReason;
  switch (reason) {
    case R::UserEnded:
    case R::AuthFailed:
    case R::Timeout:
      return sessao::Origem::Local;
    default:
      return sessao::Origem::Remoto;
  }
}

void queue_control_message(HostContext& ctx, protocol::ControlMessage message) {
  // When full, the newest message is dropped, so those already queued keep their order.
  if (ctx.control_queue.size() < kControlQueueCapacity) {
    ctx.control_queue.push_back(std::move(message));
    return;
  }
  host_logger().warn("fila do control cheia; mensagem descartada tipo={}",
                     protocol::control_kind_name(message));
}

namespace {
bool not_open(const ondix::host::HostSessionError& e) {
  return e.kind == ondix::host::HostSessionError::Kind::ChannelNotOpen;
}
}  // namespace

rt::Task<void> send_control(HostContext& ctx, std::vector<protocol::ControlMessage> messages) {
  for (auto& m : messages) {
    // Once one message waits, later ones must line up behind it; a direct send could overtake it
    // if the channel opened meanwhile.
    if (!ctx.control_open && !ctx.control_queue.empty()) {
      queue_control_message(ctx, std::move(m));
      continue;
    }
    auto sent = co_await ctx.session->send_control_message(m);
    if (sent) continue;
    // With control_open set, a refused message is only logged: the flush belongs to the opening,
    // so it could stay queued.
    if (not_open(sent.error()) && !ctx.control_open) {
      host_logger().debug("control ainda fechado: na fila tipo={}", protocol::control_kind_name(m));
      queue_control_message(ctx, std::move(m));
    } else {
      host_logger().warn("falha ao enviar no control erro={} tipo={}", sent.error().text(),
                         protocol::control_kind_name(m));
    }
  }
  co_return;
}

rt::Task<void> flush_control_queue(HostContext& ctx) {
  // Taken out before the first co_await, so a message queued during a send cannot disturb the
  // loop.
  auto queued = std::move(ctx.control_queue);
  ctx.control_queue.clear();
  if (queued.empty()) co_return;
  host_logger().debug("control aberto: enviando a fila n={}", queued.size());
  for (auto& m : queued) {
    if (auto sent = co_await ctx.session->send_control_message(m); !sent)
      host_logger().warn("falha ao enviar no control erro={} tipo={}", sent.error().text(),
                         protocol::control_kind_name(m));
  }
}

void log_target_fps(HostContext& ctx, std::uint32_t fps, std::string_view reason) {
  host_logger().info("taxa de quadros alvo fps={} motivo={}", fps, reason);
  ctx.video_control->fps.store(fps);
}

}  // namespace ondix::app::host
