#include "app/host/host_link.h"

#include <cmath>

namespace ondix::app::host {

namespace {

using Clock = std::chrono::steady_clock;

// Hands the estimate to the video thread's cell when it moved enough to be worth a change of the
// encoder's rate (every change costs the rate control a few frames to settle), or reached the cap
// or the floor; and to the pacer at once.
void follow_estimate(HostContext& ctx) {
  const bool probing = ctx.estimator.probing();
  ctx.video_control->probing_path.store(probing);
  const std::uint32_t target = ctx.estimator.target_kbps();
  const std::uint32_t current = ctx.video_control->bitrate_kbps.load();
  const bool edge = target == ctx.estimator.cap_kbps() || ctx.estimator.at_floor();
  const auto diff = target > current ? target - current : current - target;
  if (diff != 0 && (edge || diff * 100 >= 3u * current)) {
    ctx.video_control->bitrate_kbps.store(target);
    host_logger().debug(
        "estimativa do caminho kbps={} antes={} recebido_kbps={} perda_pct={} atraso={}", target,
        current, std::lround(ctx.estimator.received_kbps().value_or(0)),
        std::lround(ctx.estimator.loss().value_or(0) * 100),
        delay_signal_name(ctx.estimator.delay_signal()));
  }
  // A large frame leaves over a second or more, and the estimate moves while it does: set only
  // as each frame was handed on, the pacer kept the rate of the frame's start to its end, twice
  // a narrow path's rate when the frame began while the estimate was still probing.
  if (ctx.session)
    ctx.session->set_video_target_kbps(ctx.video_control->bitrate_kbps.load(), probing);
}

double per_second(std::uint64_t now, std::uint64_t before, double seconds) {
  return now >= before && seconds > 0 ? static_cast<double>(now - before) / seconds : 0.0;
}

}  // namespace

void take_transport_feedback(HostContext& ctx, const ondix::host::ev::TransportFeedback& feedback) {
  std::vector<PacketFeedback> packets;
  packets.reserve(feedback.packets.size());
  for (const auto& p : feedback.packets) packets.push_back({p.sent_ns, p.arrived_ns, p.size});
  ctx.estimator.on_transport_feedback(packets, Clock::now());
  follow_estimate(ctx);
}

void apply_quality_bitrate(HostContext& ctx, std::uint32_t max_bitrate_kbps) {
  ctx.estimator.set_cap(quality_bitrate_kbps(max_bitrate_kbps));
  follow_estimate(ctx);
}

void link_tick(HostContext& ctx, const std::optional<ondix::host::HostStats>& stats) {
  const auto now = Clock::now();
  if (stats) {
    std::optional<std::chrono::milliseconds> rtt;
    if (stats->round_trip_s && *stats->round_trip_s > 0)
      rtt = std::chrono::milliseconds(std::lround(*stats->round_trip_s * 1000));
    ctx.estimator.on_receiver_report(stats->fraction_lost, rtt, now);
    follow_estimate(ctx);
  }
  if (!ctx.connected) return;

  auto& link = ctx.link;
  const std::uint64_t nacks = stats && stats->nack_count ? *stats->nack_count : link.nacks;
  const double seconds = link.at ? std::chrono::duration<double>(now - *link.at).count() : 0.0;
  LinkSample sample;
  sample.estimate_kbps = ctx.estimator.target_kbps();
  sample.loss = ctx.estimator.loss();
  if (!sample.loss && stats) sample.loss = stats->fraction_lost;
  sample.nacks_per_s = per_second(nacks, link.nacks, seconds);
  sample.keyframe_requests_per_s =
      per_second(link.keyframe_requests, link.keyframe_requests_then, seconds);
  const bool first = !link.at;
  link.at = now;
  link.nacks = nacks;
  link.keyframe_requests_then = link.keyframe_requests;
  if (first) return;

  const int loss_pct = sample.loss ? static_cast<int>(std::lround(*sample.loss * 100)) : -1;
  switch (link.episodes.step(sample)) {
    case LinkEpisodes::Change::Began:
      link.episode_began = now;
      host_logger().warn(
          "conexão com o controlador em dificuldade; a taxa do vídeo segue a estimativa "
          "session_id={} estimativa_kbps={} recebido_kbps={} perda_pct={} nacks_por_s={:.1f} "
          "pedidos_quadro_chave_por_s={:.1f} atraso={}",
          sid(ctx), sample.estimate_kbps, std::lround(ctx.estimator.received_kbps().value_or(0)),
          loss_pct, sample.nacks_per_s, sample.keyframe_requests_per_s,
          delay_signal_name(ctx.estimator.delay_signal()));
      break;
    case LinkEpisodes::Change::Ended:
      host_logger().info(
          "conexão com o controlador recuperada session_id={} estimativa_kbps={} perda_pct={} "
          "duracao_s={:.0f}",
          sid(ctx), sample.estimate_kbps, loss_pct,
          link.episode_began ? std::chrono::duration<double>(now - *link.episode_began).count()
                             : 0.0);
      break;
    case LinkEpisodes::Change::None:
      break;
  }
}

std::optional<double> loss_for_ladder(const HostContext& ctx,
                                      const std::optional<ondix::host::HostStats>& stats) {
  if (!stats || !ctx.estimator.at_floor()) return std::nullopt;
  return stats->fraction_lost;
}

}  // namespace ondix::app::host
