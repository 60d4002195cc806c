/*
 * Takes one controlled session from its ready message to its end inside a single coroutine:
 * tunnels, peer, signal queue, offer, session loop, tunnel shutdown. The signal queue is attached
 * before the offer leaves, so a place for the reply exists by the time one can arrive. The starter
 * spawns that coroutine and keeps the id in a record shared with the completion handler, under one
 * mutex. The exit path asks the listed sessions to end and then waits on the same record until it
 * is empty.
 */
#include "app/host/host_start.h"

#include "app/sessao/commands.h"
#include "core/base/log.h"
#include "core/pake/sdp_fingerprint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace ondix::app::host {

namespace {
using sessao::EndReason;
spdlog::logger& host_start_log() { return ondix::log::get("ondix_viewer::app::host"); }
}  // namespace

rt::Task<void> start_host_session(std::shared_ptr<sessao::AppState> app, sessao::SessionReady ready,
                                  HostSessionDeps deps) {
  const auto id = ready.session_id;
  const std::string sid = sessao::session_id_text(id);
  // Partner name and own identity, each read under the state-machine lock.
  const std::string partner_name = app->read([&](const sessao::SessionState& s) -> std::string {
    // The controlled session can change before this runs, so the id is compared; on a mismatch the
    // name stays empty rather than being that of another partner.
    if (!s.controlled || s.controlled->session_id != id) return {};
    return s.controlled->partner_name.value_or(std::to_string(s.controlled->partner.value));
  });
  // The lambda returns by value, so `own` is a copy that stays usable after the lock is released.
  // With no identity there is no host id for the context, and the task ends before anything is
  // built.
  const auto own = app->read([](const sessao::SessionState& s) { return s.identity; });
  if (!own) co_return;

  // Named: GCC 12 destroys a temporary argument of a co_await expression twice.
  auto ex = app->executor();
  // TURN over TCP or TLS goes through loopback UDP tunnels that the stack sees as TURN over UDP.
  auto tunnelled = ondix::turn::start_turn_tunnels(ex, ready.ice_servers, deps.turn);
  // One slot for both early failures: a tunnel error skips the peer creation, and either error
  // reaches the same cleanup below.
  std::optional<std::string> failure;
  std::shared_ptr<ondix::turn::TurnTunnels> tunnels;
  ondix::host::HostPeerOptions options;
  options.relay_only = ready.relay_only;
  if (!tunnelled) {
    failure = tunnelled.error().text();
  } else {
    options.ice_servers = std::move(tunnelled->ice_servers);
    tunnels = std::move(tunnelled->tunnels);
    // The callback holds its own reference, so the tunnels live at least as long as it does. The
    // end of this task stops them as well, so stop() can be called more than once.
    options.on_close = [tunnels] { tunnels->stop(); };
  }
  std::optional<ondix::host::CreatedHostSession> made;
  if (!failure) {
    auto created = co_await deps.create_peer(ex, std::move(options));
    if (created)
      made = std::move(*created);
    else
      failure = created.error().text();
  }
  if (failure) {
    host_logger().warn("falha ao criar a sessão WebRTC do host session_id={} erro={}", sid,
                       *failure);
    if (tunnels) tunnels->stop();
    co_await sessao::end_controlled_session(app, id, EndReason::ConnectionFailed,
                                            sessao::Origem::Remoto);
    co_return;
  }
  // Points into `made`, which lives in the coroutine frame and so stays valid across the awaits
  // below.
  auto* created = &*made;
  auto session = created->session;
  auto events = created->events;

  auto signals = make_host_signal_queue(app->executor());
  if (!sessao::attach_host_session(*app, id, signal_sink(signals))) {
    (void)co_await session->close();  // already failing: the close's own outcome adds nothing
    close_host_signal_queue(*signals);
    co_return;
  }

  auto offer = co_await session->create_offer();
  if (!offer) {
    host_logger().warn("falha ao criar a oferta session_id={} erro={}", sid, offer.error().text());
    (void)co_await session->close();
    co_await sessao::end_controlled_session(app, id, EndReason::ConnectionFailed,
                                            sessao::Origem::Remoto);
    close_host_signal_queue(*signals);
    co_return;
  }
  host_logger().debug("oferta SDP criada session_id={} len={}", sid, offer->size());

  HostContext ctx;
  // Must come before the next statement, which moves the offer text away.
  ctx.local_fingerprint = pake::sdp_fingerprint_sha256(*offer);
  sessao::ClientMessage sdp =
      signaling::SignalSdp{id, signaling::SdpType::Offer, std::move(*offer)};
  // A reply that comes while the context is still being filled goes to the queue attached above,
  // which the session loop is given below.
  co_await sessao::send_host_signal(app, std::move(sdp));

  ctx.session_id = id;
  ctx.app = app;
  ctx.session = session;
  ctx.host_id = own->device_id;
  ctx.partner_id = ready.peer_id;
  ctx.partner_name = partner_name;
  // Starts with a key frame request pending, since a receiver cannot begin decoding without one,
  // and at 30 frames per second.
  ctx.video_control = new_video_control(app->executor(), true, 30);
  // The session's video starts at the estimate's start, not at the cap: the path is not known yet.
  ctx.video_control->bitrate_kbps.store(ctx.estimator.target_kbps());
  ctx.video_deps = std::move(deps.video);
  // Asked before `deps.desktop` is moved on the next line; without a road function the session
  // uses X11.
  ctx.road = deps.desktop.road ? deps.desktop.road() : capture::DesktopRoad::X11;
  ctx.desktop_deps = std::move(deps.desktop);
  ctx.files = deps.files;
  ctx.recording_notice = deps.recording_notice;
  ctx.start_input =
      deps.start_input ? deps.start_input : [](std::optional<capture::DisplayId> display) {
        return input::start_input_thread(display);
      };
  co_await run_host_session(ctx, events, signals, deps.bounds);
  // Nothing of the session outlives it: the tunnels' sockets are closed before the task ends.
  if (tunnels) {
    tunnels->stop();
    // The wait blocks for up to two seconds, so it runs on the blocking pool and leaves the
    // runtime threads free.
    auto wait = [tunnels] { tunnels->wait_stopped(std::chrono::seconds(2)); };
    co_await rt::run_blocking(app->blocking_pool(), wait);
  }
}

void HostSessionStarter::start(std::shared_ptr<sessao::AppState> app, sessao::SessionReady ready) {
  auto ex = app->executor();
  const auto id = ready.session_id;
  {
    // The id is listed before the task is spawned. A task that ended first would find no entry to
    // drop, and the id would then stay listed and hold up wait_idle.
    std::lock_guard lock(running_->mutex);
    running_->ids.push_back(id);
  }
  // Completion drops one entry of this id (one per start), whatever way the task ended.
  boost::asio::co_spawn(ex, start_host_session(std::move(app), std::move(ready), deps_),
                        [running = running_, id](std::exception_ptr) {
                          std::lock_guard lock(running->mutex);
                          auto& ids = running->ids;
                          // Erases one match only: with ids 7 and 7 listed, the first end leaves
                          // one 7, and the session counts as running until the second.
                          if (auto it = std::find(ids.begin(), ids.end(), id); it != ids.end())
                            ids.erase(it);
                          if (ids.empty()) running->idle.notify_all();
                        });
}

std::vector<sessao::SessionId> HostSessionStarter::running() const {
  std::lock_guard lock(running_->mutex);
  return running_->ids;
}

// The predicate is tested before waiting and after each wake, so an empty list returns true at
// once and a timeout returns whether the list is empty by then.
bool HostSessionStarter::wait_idle(std::chrono::nanoseconds bound) const {
  std::unique_lock lock(running_->mutex);
  return running_->idle.wait_for(lock, bound, [&] { return running_->ids.empty(); });
}

bool end_host_sessions_on_exit(HostSessionStarter& starter, std::shared_ptr<sessao::AppState> app,
                               std::chrono::nanoseconds bound) {
  // A copy, so the lock is not held while the ends are spawned. A session started after this point
  // is not asked to end, yet the wait below still counts it.
  const auto ids = starter.running();
  if (ids.empty()) return true;
  for (const auto& id : ids) {
    host_start_log().info("encerrando a sessão do host na saída session_id={}",
                          sessao::session_id_text(id));
    // Detached, because the wait below follows the session tasks themselves and not these
    // requests.
    boost::asio::co_spawn(app->executor(), sessao::end_session_locally(app, id),
                          boost::asio::detached);
  }
  return starter.wait_idle(bound);
}

}  // namespace ondix::app::host
