// The start of a controlled session on the host, and the session core's hook that runs it.
//
// For a "session.ready" that makes this computer the controlled side, the start task builds the
// WebRTC session, publishes its signal queue to the session core, sends the offer through the
// service, and then runs the session loop to its end in the same task.
#pragma once

#include "app/host/host_loop.h"
#include "core/host/host_peer.h"
#include "core/turn/turn_tunnel.h"

namespace ondix::app::host {

// What a host session needs from around it; tests replace the peer, the video sources and the
// input threads.
struct HostSessionDeps {
  std::function<rt::Task<ondix::host::HostResult<ondix::host::CreatedHostSession>>(
      boost::asio::any_io_executor, ondix::host::HostPeerOptions)>
      create_peer;  // required: `ondix::host::create_host_peer_connection` in the program
  VideoSourceDeps video;
  // Empty: the real input thread on $DISPLAY.
  std::function<input::Expected<input::InputHandle, input::InputError>(
      std::optional<capture::DisplayId>)>
      start_input;
  HostLoopBounds bounds;
  // TURN over TCP/TLS tunnels (tests add their CA here).
  ondix::turn::TunnelOptions turn;
};

rt::Task<void> start_host_session(std::shared_ptr<sessao::AppState> app, sessao::SessionReady ready,
                                  HostSessionDeps deps);

// The session core's host-session hook: each start runs `start_host_session` as its own task.
class HostSessionStarter final : public sessao::HostSessions {
 public:
  explicit HostSessionStarter(HostSessionDeps deps = {}) : deps_(std::move(deps)) {}
  void start(std::shared_ptr<sessao::AppState> app, sessao::SessionReady ready) override;

 private:
  HostSessionDeps deps_;
};

}  // namespace ondix::app::host
