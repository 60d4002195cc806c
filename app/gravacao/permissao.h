// The microphone permission of the program's browser windows.
//
// Every browser the shell starts comes with a DevTools connection (the shell's debugging pipe).
// On it, first thing, every kind of request that would make the browser show a prompt is set to
// denied for all origins, so no prompt ever appears and no decision is ever stored in the
// profile (these settings live only in the browser's memory). The one exception: the recording
// UI arms the microphone right before it asks for an audio track, which grants it to the
// program's own origin for 10 seconds. A recording that starts within them takes the grant over:
// it stays until that recording is finished or discarded, because the browser ends every live
// microphone track of the origin the moment the grant is withdrawn. A grant no recording took is
// withdrawn when its 10 seconds are up.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/devtools_pipe.h"
#include "shell/shell.h"

namespace ondix::app::gravacao {

inline constexpr std::chrono::seconds kMicArmingWindow{10};

// The permission kinds (DevTools permission descriptors) that would show a prompt; each is set to
// denied in every browser. Kinds a browser version does not know are refused by it and skipped.
std::vector<shell::Json> prompting_permission_kinds();

class MicPermissionState : public std::enable_shared_from_this<MicPermissionState> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Deps {
    std::function<Clock::time_point()> now;  // empty: the steady clock
    // Runs `fn` once `when` has come; empty: a timer on the executor.
    std::function<void(Clock::time_point when, std::function<void()> fn)> at;
    // How long an arming waits for the browsers to confirm the grant.
    std::chrono::milliseconds confirm_bound{2000};
  };

  // `origin`: where the shell serves the program's pages ("http://127.0.0.1:PORT").
  MicPermissionState(boost::asio::any_io_executor ex, std::string origin, Deps deps);
  MicPermissionState(boost::asio::any_io_executor ex, std::string origin)
      : MicPermissionState(std::move(ex), std::move(origin), Deps{}) {}

  // A browser just started with `browser` as its DevTools connection: once it answers (it stays,
  // rather than handing its window to the browser already running), its prompts are denied and
  // the microphone granted when an arming is in force.
  void attach(std::shared_ptr<shell::DevToolsPipe> browser);
  // Grants the microphone to the origin for 10 seconds from now (a later arming replaces the
  // deadline). `done` runs once every browser confirmed it, or after the bound.
  void arm(std::function<void()> done);
  // A recording is about to start: an arming still in force is taken (its expiry no longer
  // withdraws the grant) until `recording_started` or `recording_not_started`.
  void take_arming();
  // The recording started as `id`: a grant it took is now its own. Without one, the grant of the
  // recording this start has just finished is withdrawn.
  void recording_started(std::uint64_t id);
  // The start failed: a grant it took falls back under its arming's deadline.
  void recording_not_started();
  // Recording `id` was finished or discarded (its page has stopped its tracks by then): its grant
  // is withdrawn, unless a newer arming is in force.
  void recording_ended(std::uint64_t id);
  // An arming is in force (granted, taken by no recording, its 10 seconds not up).
  bool armed() const;

 private:
  Clock::time_point now() const;
  void schedule(Clock::time_point when, std::function<void()> fn);
  void expire(std::uint64_t generation);
  // The settings of `browser`, which answered: from now on one of the browsers armings reach.
  void settle(std::shared_ptr<shell::DevToolsPipe> browser);
  // Takes the grant back from every browser (the deadline is already cleared).
  void revoke(std::string_view reason);
  std::vector<std::shared_ptr<shell::DevToolsPipe>> live_browsers();

  boost::asio::any_io_executor ex_;
  std::string origin_;
  Deps deps_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;
  // The deadline of an arming a starting recording took.
  std::optional<Clock::time_point> taken_;
  // The recording that holds the grant.
  std::optional<std::uint64_t> holder_;
  std::uint64_t generation_ = 0;
  std::vector<std::weak_ptr<shell::DevToolsPipe>> browsers_;
};

// Every browser `shell` starts from now on hands its DevTools connection to `slot`, which denies
// its prompts and grants the microphone only while armed. Called on the shell's event loop before
// the first window opens; the grant reaches the program's origin, which every window shares.
void install_permission_handler(shell::Shell& shell,
                                const std::shared_ptr<MicPermissionState>& slot);

}  // namespace ondix::app::gravacao
