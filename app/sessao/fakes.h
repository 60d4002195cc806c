// Fakes of the session core's surroundings, for tests: a recording UI shell, a manual clock,
// a step environment, a recording signaling link, host sessions, file sessions and recent
// connections. Every fake is thread-safe; waits are bounded and wake on the event itself.
#pragma once

#include "app/sessao/app_state.h"
#include "app/sessao/state_machine.h"
#include "app/sessao/ui_shell.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ondix::app::sessao::fake {

// Waits until `pred` holds (checked under `m`), at most `bound`.
template <class Pred>
bool wait_until(std::mutex& m, std::condition_variable& cv, Pred pred,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::unique_lock lock(m);
  // Checks `pred` with `m` held, first at once and again after each wake-up, and returns its last
  // value, so false means `bound` ran out. `pred` must not lock `m` itself, and whoever changes
  // what it reads must do so under `m` and then notify `cv`.
  return cv.wait_for(lock, bound, pred);
}

// Keeps one ordered log of the shell's calls, which `add` writes and the waits read. An event that
// came before the wait began counts too; use `clear` to separate the phases of a test.
class RecordingUiShell final : public UiShell {
 public:
  struct Call {
    std::string op;  // "notify", "main", "indicator_on", "indicator_off", "release"
    std::string event;
    Json payload;
  };
  void notify_session_ui(std::string_view event, const Json& payload) override {
    add({"notify", std::string(event), payload});
  }
  void emit_to_main(std::string_view event, const Json& payload) override {
    add({"main", std::string(event), payload});
  }
  void open_indicator(bool on) override { add({on ? "indicator_on" : "indicator_off", "", {}}); }
  void release_indicator() override { add({"release", "", {}}); }

  std::vector<Call> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  // The `notify` events named `event`, in order.
  std::vector<Json> events(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& c : calls())
      if (c.op == "notify" && c.event == event) out.push_back(c.payload);
    return out;
  }
  // Waits for a `notify` event named `event` whose payload satisfies `match`.
  bool wait_event(std::string_view event, std::function<bool(const Json&)> match = nullptr,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return wait_until(
        m_, cv_,
        [&] {
          // Reads `calls_` directly because `wait_until` already holds `m_`, and `calls()` would
          // lock the non-recursive mutex a second time. `match` also runs under that lock, so it
          // must not call back into the shell.
          for (const auto& c : calls_)
            if (c.op == "notify" && c.event == event && (!match || match(c.payload))) return true;
          return false;
        },
        bound);
  }
  // Waits until at least `n` `notify` events named `event` arrived.
  bool wait_count(std::string_view event, std::size_t n,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return wait_until(
        m_, cv_,
        [&] {
          std::size_t c = 0;
          // Adds 1 for a match and 0 otherwise. The count starts at the last `clear`: to wait for
          // one more event after one has been seen, pass `n` = 2.
          for (const auto& call : calls_) c += call.op == "notify" && call.event == event;
          return c >= n;
        },
        bound);
  }
  void clear() {
    std::lock_guard lock(m_);
    calls_.clear();
  }

 private:
  void add(Call c) {
    {
      std::lock_guard lock(m_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Cancelling just sets a flag: the clock keeps the entry until `advance` reaches its time and then
// drops it without firing. The flag is atomic because `cancel` takes no lock.
class ManualTimer final : public TimerHandle {
 public:
  void cancel() override { cancelled = true; }
  std::atomic<bool> cancelled{false};
};

// Time moves only with `advance`; due timers fire on the executor.
class ManualClock final : public SessionClock {
 public:
  explicit ManualClock(boost::asio::any_io_executor ex, std::uint64_t start = 1'700'000'000'000)
      : ex_(ex), now_(start) {}
  std::uint64_t now_millis() override {
    std::lock_guard lock(m_);
    return now_;
  }
  std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay,
                                        std::function<void()> fire) override {
    auto t = std::make_shared<ManualTimer>();
    {
      std::lock_guard lock(m_);
      // Stored as an absolute time: at the default start a 5 s delay is due at 1'700'000'005'000.
      // Nothing fires from here; a zero delay also waits for the next `advance`.
      timers_.push_back({now_ + static_cast<std::uint64_t>(delay.count()), t, std::move(fire)});
      delays_.push_back(delay);
    }
    cv_.notify_all();
    return t;
  }
  // Posts the due callbacks in the order they were scheduled. They may still be waiting on the
  // executor when `advance` returns, so a test has to wait for their effect.
  void advance(std::chrono::milliseconds by) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(m_);
      now_ += static_cast<std::uint64_t>(by.count());
      for (auto it = timers_.begin(); it != timers_.end();) {
        // Due includes the exact time: a timer 5 s ahead stays after an advance of 4999 ms and
        // goes with 1 ms more.
        if (it->at <= now_) {
          if (!it->handle->cancelled) due.push_back(std::move(it->fire));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Posted once `m_` is free, so a callback that calls `now_millis` or `schedule` can take the
    // lock.
    for (auto& f : due) boost::asio::post(ex_, std::move(f));
  }
  // Delays asked for so far, in order.
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(m_);
    return delays_;
  }
  bool wait_timers(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // Counts the calls to `schedule` since the clock was made, not the timers still pending: the
    // second wait of a back-off is `n` = 2 even after the first has fired.
    return wait_until(
        m_, cv_, [&] { return delays_.size() >= n; }, bound);
  }

 private:
  struct Pending {
    std::uint64_t at;
    std::shared_ptr<ManualTimer> handle;
    std::function<void()> fire;
  };
  boost::asio::any_io_executor ex_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t now_;
  std::vector<Pending> timers_;
  std::vector<std::chrono::milliseconds> delays_;
};

// A step environment with settable answers, for the pure step tables.
class Env final : public StepEnv {
 public:
  std::uint64_t now = 1'000'000;
  std::optional<std::uint64_t> locked;
  bool unattended = false;           // a verifier is configured
  std::vector<DeviceId> authorised;  // empty: every device
  std::vector<SessionId> expiries;   // started expiry timers, in order
  std::vector<std::shared_ptr<ManualTimer>> timers;
  std::vector<std::pair<SessionId, std::size_t>> routed;  // (session, control kind)
  bool file_session = true;

  std::uint64_t now_millis() override { return now; }
  std::optional<std::uint64_t> lockout_remaining() override { return locked; }
  bool auto_accept_allowed(DeviceId from) override {
    // Without `unattended` the list is not looked at. With it, an empty list admits every device,
    // while a list holding one ID refuses the others.
    if (!unattended) return false;
    return authorised.empty() ||
           std::find(authorised.begin(), authorised.end(), from) != authorised.end();
  }
  std::shared_ptr<TimerHandle> start_expiry(const SessionId& id) override {
    // `expiries` and `timers` grow together, so entry i of one belongs to entry i of the other.
    // The timer does not fire by itself; a test reads its `cancelled` flag.
    expiries.push_back(id);
    timers.push_back(std::make_shared<ManualTimer>());
    return timers.back();
  }
  bool route_file_control(const SessionId& id, protocol::ControlMessage m) override {
    // Keeps the index of the message's kind, not its content, and does so even when `file_session`
    // makes the answer false.
    routed.emplace_back(id, m.index());
    return file_session;
  }
};

// Records what it is asked to send; answers with `fail_with` when set.
class RecordingLink final : public SignalingLink {
 public:
  rt::Task<std::optional<std::string>> send(ClientMessage message) override {
    {
      std::lock_guard lock(m_);
      sent_.push_back(std::move(message));
    }
    cv_.notify_all();
    // The message is recorded before the answer, so a refused send shows up in `sent()` too.
    // `fail_with` is read without the lock: set it before sending starts.
    co_return fail_with;
  }
  std::vector<ClientMessage> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  bool wait_sent(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return wait_until(
        m_, cv_, [&] { return sent_.size() >= n; }, bound);
  }
  std::optional<std::string> fail_with;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<ClientMessage> sent_;
};

// A host session's queue that records what reaches it.
class RecordingHostSink final : public HostSignalSink {
 public:
  bool send(HostSignal s) override {
    std::lock_guard lock(m_);
    // A closed sink answers false and does not record the signal.
    if (closed) return false;
    signals.push_back(std::move(s));
    return true;
  }
  std::vector<HostSignal> received() {
    std::lock_guard lock(m_);
    return signals;
  }
  bool closed = false;

 private:
  std::mutex m_;
  std::vector<HostSignal> signals;
};

class RecordingHosts final : public HostSessions {
 public:
  void start(std::shared_ptr<AppState> app, SessionReady ready) override {
    {
      std::lock_guard lock(m_);
      started.push_back(ready);
    }
    // Called outside the lock, so `on_start` may ask for `count()`, which already includes this
    // session. The list took its own copy above because `ready` is moved from here.
    if (on_start) on_start(std::move(app), std::move(ready));
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return started.size();
  }
  std::function<void(std::shared_ptr<AppState>, SessionReady)> on_start;

 private:
  std::mutex m_;
  std::vector<SessionReady> started;
};

class RecordingFiles final : public FileSessions {
 public:
  void open_file_session(const Json& payload) override {
    std::lock_guard lock(m_);
    opened.push_back(payload);
  }
  // Answers that no file session took the message and records nothing, unlike `Env`, whose answer
  // can be set.
  bool route_file_control(const SessionId&, protocol::ControlMessage) override { return false; }
  std::vector<Json> opened_events() {
    std::lock_guard lock(m_);
    return opened;
  }

 private:
  std::mutex m_;
  std::vector<Json> opened;
};

class RecordingRecents final : public RecentConnections {
 public:
  void track(const SessionEvent& e, std::uint64_t now) override {
    std::lock_guard lock(m_);
    tracked.emplace_back(e.tipo, now);
  }
  std::vector<std::pair<SessionEvent::Tipo, std::uint64_t>> all() {
    std::lock_guard lock(m_);
    return tracked;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<SessionEvent::Tipo, std::uint64_t>> tracked;
};

}  // namespace ondix::app::sessao::fake
