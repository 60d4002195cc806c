// What the session core needs from the subsystems around it, each as a small interface: the
// signaling client's send, the host session (start), the file sessions, the recent-connections
// list, the lockout store and the clock/timers. Real implementations are wired by setup; tests
// use the fakes in fakes.h.
#pragma once

#include "app/sessao/session_state.h"
#include "core/base/runtime.h"
#include "core/pake/lockout.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ondix::app::sessao {

class AppState;

// The signaling client's handle as the application state holds it: its one operation sends a
// message and completes after the frame was written (nullopt) or refused (the error's display
// text). Safe from any thread.
class SignalingLink {
 public:
  virtual ~SignalingLink() = default;
  virtual rt::Task<std::optional<std::string>> send(ClientMessage message) = 0;
  // Stops the client and waits for its task; called by the server task when it holds the only
  // reference. The default only lets go.
  virtual rt::Task<void> shutdown() { co_return; }
};

// The host session of the controlled side (started by the effect runner, not awaited).
class HostSessions {
 public:
  virtual ~HostSessions() = default;
  virtual void start(std::shared_ptr<AppState> app, SessionReady ready) = 0;
};

// The file sessions of both roles (transfer engine).
class FileSessions {
 public:
  virtual ~FileSessions() = default;
  // Every `ox:sessao` payload: opens the session's file session when it starts, releases it
  // when it ends.
  virtual void open_file_session(const Json& session_event) = 0;
  // The controller's file/clipboard control message; false when no file session of `id` exists.
  virtual bool route_file_control(const SessionId& id, protocol::ControlMessage message) = 0;
};

class RecentConnections {
 public:
  virtual ~RecentConnections() = default;
  virtual void track(const SessionEvent& event, std::uint64_t now_millis) = 0;
};

class LockoutStore {
 public:
  virtual ~LockoutStore() = default;
  virtual void save(const pake::Lockout& record) = 0;
};

// "bloqueio.json" beside the profile's data.
class FileLockoutStore final : public LockoutStore {
 public:
  explicit FileLockoutStore(std::filesystem::path path) : path_(std::move(path)) {}
  void save(const pake::Lockout& record) override;

 private:
  std::filesystem::path path_;
};

// Wall clock and timers, injectable so that expiry and back-off are testable without waiting.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual std::uint64_t now_millis() = 0;
  // Runs `fire` on the runtime once `delay` has passed, unless cancelled first.
  virtual std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay,
                                                std::function<void()> fire) = 0;
};

// The system clock and Asio timers on `executor`.
std::shared_ptr<SessionClock> make_system_clock(boost::asio::any_io_executor executor);

}  // namespace ondix::app::sessao
