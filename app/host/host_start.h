// The start of a controlled session on the host, and the session core's hook that runs it.
//
// For a "session.ready" that makes this computer the controlled side, the start task builds the
// WebRTC session, publishes its signal queue to the session core, sends the offer through the
// service, and then runs the session loop to its end in the same task.
#pragma once

#include "app/host/host_loop.h"
#include "core/host/host_peer.h"
#include "core/turn/turn_tunnel.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace ondix::app::host {

// What a host session needs from around it; tests replace the peer, the video sources and the
// input threads.
struct HostSessionDeps {
  std::function<rt::Task<ondix::host::HostResult<ondix::host::CreatedHostSession>>(
      boost::asio::any_io_executor, ondix::host::HostPeerOptions)>
      create_peer;  // required: `ondix::host::create_host_peer_connection` in the program
  VideoSourceDeps video;
  // Empty: the real input thread on $DISPLAY.
  std::function<ondix::Result<input::InputHandle, input::InputError>(
      std::optional<capture::DisplayId>)>
      start_input;
  // The desktop road (Wayland: the compositor session); empty members as there described.
  DesktopRoadDeps desktop;
  HostLoopBounds bounds;
  // The application's files state; empty: no file service (file traffic is dropped).
  std::shared_ptr<HostFileAttach> files;
  // The recording notice the controller's "session.recording" messages set; empty: only logged.
  std::shared_ptr<gravacao::RecordingNotice> recording_notice;
  // TURN over TCP/TLS tunnels (tests add their CA here).
  ondix::turn::TunnelOptions turn;
};

rt::Task<void> start_host_session(std::shared_ptr<sessao::AppState> app, sessao::SessionReady ready,
                                  HostSessionDeps deps);

// The session core's host-session hook: each start runs `start_host_session` as its own task.
// It keeps the sessions whose task is still running, so the program's exit can end them.
class HostSessionStarter final : public sessao::HostSessions {
 public:
  explicit HostSessionStarter(HostSessionDeps deps = {})
      : deps_(std::move(deps)), running_(std::make_shared<Running>()) {}
  void start(std::shared_ptr<sessao::AppState> app, sessao::SessionReady ready) override;

  // The sessions whose task has not ended yet.
  std::vector<sessao::SessionId> running() const;
  // Blocks until no session task runs or `bound` passes; true when none runs. Never call it on
  // a runtime thread (the tasks need those to end).
  bool wait_idle(std::chrono::nanoseconds bound) const;

 private:
  struct Running {
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::vector<sessao::SessionId> ids;
  };
  HostSessionDeps deps_;
  std::shared_ptr<Running> running_;
};

// The program's exit: ends every running host session as the local user would and waits, at
// most `bound`, until their tasks have ended (video threads joined, input released, tunnels
// closed), so nothing of theirs outlives the runtime. Called off the runtime threads, while the
// runtime still runs. False when some task was still running at the bound.
bool end_host_sessions_on_exit(HostSessionStarter& starter, std::shared_ptr<sessao::AppState> app,
                               std::chrono::nanoseconds bound);

}  // namespace ondix::app::host
