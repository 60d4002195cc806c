/*
 * Holds the application's shared state and carries out what the state machine's steps decide. A
 * step's outbox becomes a batch in a queue; the first batch starts `drain`, which passes effects
 * one by one to `run_effect`, and later batches are appended while it runs. Steps reach the clock,
 * settings and lockout guard through `Env`. The client, identity and settings slots are replaced
 * as whole shared pointers, so a reader keeps the object it copied. Lockout changes take a
 * separate path to the blocking pool, where one save loop writes snapshots.
 */
#include "app/sessao/app_state.h"

#include "app/sessao/commands.h"
#include "core/base/log.h"
#include "core/pake/argon2id.h"

#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <limits>

namespace ondix::app::sessao {
namespace asio = boost::asio;
namespace {

spdlog::logger& app_state_log() {
  static auto& l = log::get("ondix_viewer::app::estado");
  return l;
}

class AsioTimer final : public TimerHandle {
 public:
  explicit AsioTimer(asio::any_io_executor ex) : timer(ex) {}
  // Posts the cancellation to the timer's executor instead of touching the timer on the caller's
  // thread. A wait that has already expired may still call `fire`, so its callback must tolerate
  // running after a cancel.
  void cancel() override {
    if (auto self = self_.lock())
      asio::post(timer.get_executor(), [self] { self->timer.cancel(); });
  }
  asio::steady_timer timer;
  std::weak_ptr<AsioTimer> self_;
};

class SystemClock final : public SessionClock {
 public:
  explicit SystemClock(asio::any_io_executor ex) : ex_(ex) {}
  std::uint64_t now_millis() override { return epoch_millis(); }
  std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay,
                                        std::function<void()> fire) override {
    auto t = std::make_shared<AsioTimer>(ex_);
    // A weak pointer, since a shared one would make the timer own itself. Until it is set,
    // `cancel` does nothing.
    t->self_ = t;
    t->timer.expires_after(delay);
    // The handler holds `t`, so the timer lives until the wait completes even if the caller drops
    // the returned handle. Cancelling completes the wait with an error, which skips `fire`.
    t->timer.async_wait([t, fire = std::move(fire)](boost::system::error_code ec) {
      if (!ec) fire();
    });
    return t;
  }

 private:
  asio::any_io_executor ex_;
};

std::array<std::uint8_t, 16> random_16_bytes() {
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  return b;
}

}  // namespace

std::shared_ptr<SessionClock> make_system_clock(asio::any_io_executor executor) {
  return std::make_shared<SystemClock>(executor);
}

void FileLockoutStore::save(const pake::Lockout& record) { pake::save_lockout(path_, record); }

// The step environment backed by the application state.
class AppState::Env final : public StepEnv {
 public:
  explicit Env(AppState& app) : app_(app) {}
  std::uint64_t now_millis() override { return app_.clock().now_millis(); }
  std::optional<std::uint64_t> lockout_remaining() override {
    return app_.lockout_guard_.remaining();
  }
  // Without a verifier the answer is no, whatever the list says. With one, an empty list admits
  // every id, while a list of {5} admits 5 and turns 7 away.
  bool auto_accept_allowed(DeviceId from) override {
    auto cfg = app_.current_unattended_config();
    if (!cfg->verifier) return false;
    const auto& list = cfg->authorised_ids;
    return list.empty() || std::find(list.begin(), list.end(), from.value) != list.end();
  }
  std::shared_ptr<TimerHandle> start_expiry(const SessionId& id) override {
    // Weak, so a pending expiry does not keep the application alive. The callback spawns a
    // coroutine because `expire_request` takes the state-machine lock and then waits for its
    // effects.
    std::weak_ptr<AppState> weak = app_.weak_from_this();
    auto ex = app_.executor();
    return app_.clock().schedule(std::chrono::milliseconds(kRequestExpiryMillis), [weak, id, ex] {
      if (auto app = weak.lock()) asio::co_spawn(ex, expire_request(app, id), asio::detached);
    });
  }
  bool route_file_control(const SessionId& id, protocol::ControlMessage message) override {
    return app_.deps_.files && app_.deps_.files->route_file_control(id, std::move(message));
  }

 private:
  AppState& app_;
};

// The callback is attached after construction because `weak_from_this` is empty inside the
// constructor. It must stay weak: the guard is a member, so a shared capture would be a cycle that
// keeps the application alive for good.
std::shared_ptr<AppState> AppState::create(AppDeps deps) {
  auto app = std::shared_ptr<AppState>(new AppState(std::move(deps)));
  // Every counted attempt is saved, whoever counted it (the host sessions hold copies).
  app->lockout_guard_.on_change([weak = app->weak_from_this()] {
    if (auto self = weak.lock()) self->persist_lockout();
  });
  return app;
}

// `deps_` is declared first and so initialised first; the guard and the retry signal read it.
// `Env` may take `*this` this early because its constructor just stores the reference.
AppState::AppState(AppDeps deps)
    : deps_(std::move(deps)),
      lockout_guard_(deps_.lockout_clock ? pake::LockoutGuard(deps_.lockout, deps_.lockout_clock)
                                         : pake::LockoutGuard(deps_.lockout)),
      retry_(deps_.executor),
      unattended_(std::make_shared<const ondix::nao_assistido::UnattendedConfig>()),
      facade_salt_(random_16_bytes()),
      env_(std::make_unique<Env>(*this)) {
  if (!deps_.clock) deps_.clock = make_system_clock(deps_.executor);
}

AppState::~AppState() = default;

void AppState::store_signaling_client(std::shared_ptr<SignalingLink> link) {
  // Declared outside the locked block so that, if this was the last reference, the old client is
  // destroyed after the lock is released.
  std::shared_ptr<SignalingLink> previous;
  {
    std::unique_lock lock(slots_mutex_);
    previous = std::exchange(signaling_, std::move(link));
  }
}
std::shared_ptr<SignalingLink> AppState::signaling_client() const {
  std::shared_lock lock(slots_mutex_);
  return signaling_;
}
void AppState::store_device_identity(std::shared_ptr<const identity::DeviceIdentity> id) {
  // Must stay above `lock`: locals are destroyed in reverse order, so the mutex is released before
  // the old identity goes.
  std::shared_ptr<const identity::DeviceIdentity> previous;
  std::unique_lock lock(slots_mutex_);
  previous = std::exchange(identity_, std::move(id));
}
std::shared_ptr<const identity::DeviceIdentity> AppState::device_identity() const {
  std::shared_lock lock(slots_mutex_);
  return identity_;
}
void AppState::apply_unattended_config(ondix::nao_assistido::UnattendedConfig config) {
  // Built before the lock is taken, which leaves a pointer swap as the only work under it.
  auto next = std::make_shared<const ondix::nao_assistido::UnattendedConfig>(std::move(config));
  std::shared_ptr<const ondix::nao_assistido::UnattendedConfig> previous;
  std::unique_lock lock(slots_mutex_);
  previous = std::exchange(unattended_, std::move(next));
}
std::shared_ptr<const ondix::nao_assistido::UnattendedConfig> AppState::current_unattended_config()
    const {
  std::shared_lock lock(slots_mutex_);
  return unattended_;
}
void AppState::set_facade_salt(const std::array<std::uint8_t, 16>& salt) {
  std::lock_guard lock(salt_mutex_);
  facade_salt_ = salt;
}

// Picks one of three results. An authorised peer gets a clone of the stored verifier. An unlisted
// peer gets a decoy carrying the real salt and parameters. With no verifier set, the decoy uses
// the configured facade salt, or else the one held here, which stays the same between calls until
// `set_facade_salt` replaces it.
pake::VerifierChoice AppState::choose_fixed_verifier(DeviceId peer) const {
  std::array<std::uint8_t, 16> salt;
  {
    std::lock_guard lock(salt_mutex_);
    salt = facade_salt_;
  }
  auto cfg = current_unattended_config();
  if (cfg->verifier) {
    const auto& list = cfg->authorised_ids;
    if (list.empty() || std::find(list.begin(), list.end(), peer.value) != list.end())
      return pake::StoredVerifier{cfg->verifier->clone()};
    return pake::DecoyVerifier{cfg->verifier->salt, cfg->verifier->params};
  }
  return pake::DecoyVerifier{cfg->facade_salt.value_or(salt), pake::Argon2Params{65536, 3, 1}};
}

// Without a store or a pool nothing is saved. Example: call one posts a save; calls two and three
// arrive while it writes and just set `save_wanted_`, so the loop writes once more and stops, two
// saves for three calls.
void AppState::persist_lockout() {
  if (!deps_.lockout_store || deps_.blocking == nullptr) return;
  {
    std::lock_guard lock(save_mutex_);
    save_wanted_ = true;
    if (std::exchange(saving_, true)) return;  // the running save writes once more
  }
  asio::post(*deps_.blocking, [self = shared_from_this()] { self->save_lockout_until_current(); });
}

void AppState::save_lockout_until_current() {
  for (;;) {
    {
      std::lock_guard lock(save_mutex_);
      // The check and the clearing of `saving_` share one lock. Split, a request landing between
      // them would see a save running, post nothing and be lost.
      if (!save_wanted_) {
        saving_ = false;
        return;
      }
      save_wanted_ = false;
    }
    // The snapshot is taken after the request was cleared: a change after it asks again.
    deps_.lockout_store->save(lockout_guard_.snapshot());
  }
}

// --- Effect runner ---------------------------------------------------------------------------

std::shared_ptr<rt::Notify> AppState::enqueue_locked(Outbox out, bool want_done) {
  std::shared_ptr<rt::Notify> done;
  if (want_done) done = std::make_shared<rt::Notify>(deps_.executor);
  // An empty outbox is still queued when the caller wants a signal, since its turn in the queue is
  // what the caller waits for.
  if (out.empty() && !done) return done;
  bool start = false;
  {
    std::lock_guard lock(runner_mutex_);
    batches_.push_back(Batch{std::move(out), done});
    start = !std::exchange(draining_, true);
  }
  // Posted, never started inline: the caller still holds the state-machine lock, and an effect
  // may lead to another step.
  if (start)
    asio::post(deps_.executor, [self = shared_from_this()] {
      asio::co_spawn(self->deps_.executor, self->drain(), asio::detached);
    });
  return done;
}

rt::Task<void> AppState::effects_idle() {
  std::shared_ptr<rt::Notify> done;
  {
    std::lock_guard lock(sm_mutex_);
    // An empty batch serves as a marker: its signal fires once the batches ahead of it are done.
    // The lock is dropped before the wait, so running effects can take further steps.
    done = enqueue_locked({}, true);
  }
  co_await done->notified();
}

rt::Task<void> AppState::drain() {
  // Keeps the application alive while this detached coroutine is suspended inside an effect.
  auto self = shared_from_this();
  for (;;) {
    Batch batch;
    {
      std::lock_guard lock(runner_mutex_);
      // Emptiness is tested and `draining_` cleared under the lock that `enqueue_locked` takes, so
      // a new batch is either seen here or starts a new drain.
      if (batches_.empty()) {
        draining_ = false;
        co_return;
      }
      batch = std::move(batches_.front());
      batches_.pop_front();
    }
    for (auto& effect : batch.outbox) {
      // Caught per effect, so one failure neither drops the rest of the batch nor skips the signal
      // below, on which `step_and_run` waits.
      try {
        co_await run_effect(effect);
      } catch (const std::exception& e) {
        app_state_log().warn("efeito falhou erro={}", e.what());
      }
    }
    if (batch.done) batch.done->notify_one();
  }
}

rt::Task<void> AppState::run_effect(SessionEffect& effect) {
  if (auto* ev = std::get_if<UiEvent>(&effect)) {
    // The file session is opened before the UI hears of the event.
    if (ev->name == "ox:sessao" && deps_.files) deps_.files->open_file_session(ev->payload);
    deps_.ui->notify_session_ui(ev->name, ev->payload);
  } else if (auto* msg = std::get_if<ServiceMessage>(&effect)) {
    // The client is looked up when the effect runs, not when the step queued it, so a replacement
    // stored in between is used. A failed send is only logged here; commands that must report one
    // use `send_to_server`.
    auto link = signaling_client();
    if (!link) {
      app_state_log().warn("falha ao enviar ao servidor erro=");
      co_return;
    }
    if (auto error = co_await link->send(std::move(msg->message)))
      app_state_log().warn("falha ao enviar ao servidor erro={}", *error);
  } else if (auto* hs = std::get_if<HostSignalEffect>(&effect)) {
    if (hs->sink) hs->sink->send(std::move(hs->signal));
  } else if (auto* ind = std::get_if<SetIndicator>(&effect)) {
    deps_.ui->open_indicator(ind->on);
  } else if (std::holds_alternative<ReleaseIndicator>(effect)) {
    deps_.ui->release_indicator();
  } else if (auto* rec = std::get_if<RecentRecord>(&effect)) {
    if (deps_.recents) deps_.recents->track(rec->event, clock().now_millis());
  } else if (auto* start = std::get_if<StartHostSession>(&effect)) {
    if (deps_.hosts) deps_.hosts->start(shared_from_this(), std::move(start->ready));
  } else if (auto* job = std::get_if<PasswordJob>(&effect)) {
    // Spawned, not awaited: `argon2_task` ends in a step whose effects this same runner must carry
    // out, so awaiting it here would leave both waiting for each other.
    asio::co_spawn(deps_.executor,
                   argon2_task(shared_from_this(), std::move(job->job), job->session_id),
                   asio::detached);
  }
}

}  // namespace ondix::app::sessao
