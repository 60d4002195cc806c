// `AppState`: the one shared record of the application core, built once at setup and reached
// through a shared reference by the commands, the server task, the host sessions and the effect
// runner.
//
// Locks: the state-machine lock is held only for one step (a step never waits); the slots
// (signaling client, identity, unattended-access settings, facade salt) are taken only to copy
// or swap a pointer or 16 bytes. The only nesting is a step reading the settings or the lockout
// guard. Effects run after the step's lock is released, on one FIFO runner, in the order the
// steps produced them (so one session's "encerrada" can never overtake its "iniciada").
#pragma once

#include "app/sessao/services.h"
#include "app/sessao/state_machine.h"
#include "app/sessao/ui_shell.h"
#include "core/base/channels.h"
#include "core/identity/identity.h"
#include "core/nao_assistido/settings_file.h"
#include "core/pake/argon2id.h"
#include "core/pake/host_pake.h"
#include "core/pake/lockout.h"

#include <boost/asio/thread_pool.hpp>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace ondix::app::sessao {

struct AppDeps {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<UiShell> ui;
  std::shared_ptr<LockoutStore> lockout_store;
  pake::Lockout lockout;
  std::shared_ptr<FileSessions> files;         // may be null: nothing opened or routed
  std::shared_ptr<RecentConnections> recents;  // may be null
  std::shared_ptr<HostSessions> hosts;         // may be null: "session.ready" starts nothing
  std::shared_ptr<SessionClock> clock;         // null: the system clock
  pake::Clock lockout_clock;                   // null: the system clock
};

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  static std::shared_ptr<AppState> create(AppDeps deps);
  ~AppState();

  boost::asio::any_io_executor executor() const { return deps_.executor; }
  boost::asio::thread_pool& blocking_pool() { return *deps_.blocking; }
  SessionClock& clock() { return *deps_.clock; }
  UiShell& ui() { return *deps_.ui; }
  pake::LockoutGuard& lockout_guard() { return lockout_guard_; }
  // The server task's wake-up signal (`ox_tentar_novamente`); one stored wake-up at most.
  rt::Notify& retry_signal() { return retry_; }

  void store_signaling_client(std::shared_ptr<SignalingLink> link);
  std::shared_ptr<SignalingLink> signaling_client() const;
  void store_device_identity(std::shared_ptr<const identity::DeviceIdentity> id);
  std::shared_ptr<const identity::DeviceIdentity> device_identity() const;
  void apply_unattended_config(ondix::nao_assistido::UnattendedConfig config);
  std::shared_ptr<const ondix::nao_assistido::UnattendedConfig> current_unattended_config() const;
  void set_facade_salt(const std::array<std::uint8_t, 16>& salt);
  // The real verifier when it exists and `peer` is authorised, else a decoy that looks alike.
  pake::VerifierChoice choose_fixed_verifier(DeviceId peer) const;
  // Schedules a save of the lockout record on the blocking pool; runs by itself after every
  // change of the guard's record. One save runs at a time and the last one writes the newest
  // record: requests made while a save runs are folded into one more save. Safe from any thread.
  void persist_lockout();

  // Runs one step under the state-machine lock. `f(SessionState&, StepEnv&, Outbox&)` may return
  // a value. Its outbox is handed to the effect runner before the lock is released, so batches
  // run in lock order; `step` returns without waiting for them, `step_and_run` waits until this
  // step's effects have been carried out. `step_and_run` takes the step by value: a coroutine keeps
  // only a reference to a reference parameter, and GCC 12 does not always keep a temporary lambda
  // of the caller's `co_await` expression alive across the suspension.
  template <class F>
  auto step(F&& f);
  template <class F>
  auto step_and_run(F f) -> rt::Task<std::invoke_result_t<F&, SessionState&, StepEnv&, Outbox&>>;

  // Reads the record under the lock (no outbox).
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(sm_mutex_);
    return f(static_cast<const SessionState&>(state_));
  }

  // Completes once every batch queued so far has been carried out.
  rt::Task<void> effects_idle();

 private:
  explicit AppState(AppDeps deps);
  class Env;
  struct Batch {
    Outbox outbox;
    std::shared_ptr<rt::Notify> done;
  };
  std::shared_ptr<rt::Notify> enqueue_locked(Outbox out, bool want_done);
  rt::Task<void> drain();
  rt::Task<void> run_effect(SessionEffect& effect);
  void save_lockout_until_current();

  AppDeps deps_;
  pake::LockoutGuard lockout_guard_;
  rt::Notify retry_;

  std::mutex save_mutex_;
  bool save_wanted_ = false;
  bool saving_ = false;

  mutable std::shared_mutex slots_mutex_;
  std::shared_ptr<SignalingLink> signaling_;
  std::shared_ptr<const identity::DeviceIdentity> identity_;
  std::shared_ptr<const ondix::nao_assistido::UnattendedConfig> unattended_;
  mutable std::mutex salt_mutex_;
  std::array<std::uint8_t, 16> facade_salt_{};

  mutable std::mutex sm_mutex_;
  SessionState state_;
  std::unique_ptr<StepEnv> env_;

  std::mutex runner_mutex_;
  std::deque<Batch> batches_;
  bool draining_ = false;
};

template <class F>
auto AppState::step(F&& f) {
  using R = std::invoke_result_t<F&, SessionState&, StepEnv&, Outbox&>;
  std::lock_guard lock(sm_mutex_);
  Outbox out;
  if constexpr (std::is_void_v<R>) {
    f(state_, *env_, out);
    enqueue_locked(std::move(out), false);
  } else {
    R r = f(state_, *env_, out);
    enqueue_locked(std::move(out), false);
    return r;
  }
}

template <class F>
auto AppState::step_and_run(F f)
    -> rt::Task<std::invoke_result_t<F&, SessionState&, StepEnv&, Outbox&>> {
  using R = std::invoke_result_t<F&, SessionState&, StepEnv&, Outbox&>;
  std::shared_ptr<rt::Notify> done;
  Outbox out;
  if constexpr (std::is_void_v<R>) {
    {
      std::lock_guard lock(sm_mutex_);
      f(state_, *env_, out);
      done = enqueue_locked(std::move(out), true);
    }
    co_await done->notified();
  } else {
    std::optional<R> r;
    {
      std::lock_guard lock(sm_mutex_);
      r.emplace(f(state_, *env_, out));
      done = enqueue_locked(std::move(out), true);
    }
    co_await done->notified();
    co_return std::move(*r);
  }
}

}  // namespace ondix::app::sessao
