/*
 * Moves one microphone grant through three states under a single mutex: `deadline_` is an arming
 * in force, `taken_` an arming held for a recording that is starting, and `holder_` the recording
 * that owns the grant. Timers and recording events move it from one to the next, and the denial
 * goes out once none of them needs it. `generation_` tells a timer whether the arming it was set
 * for still counts. Methods decide under the lock and send browser commands after releasing it.
 */
#include "app/gravacao/permissao.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>

#include "core/base/log.h"

namespace ondix::app::gravacao {

namespace {

spdlog::logger& logger() { return log::get("ondix_viewer::app::gravacao::permissao"); }

// The origin limits the setting to the program's pages; the denials in settle() carry none and so
// cover all origins.
shell::Json microphone_setting(std::string_view setting, const std::string& origin) {
  return {{"permission", {{"name", "microphone"}}}, {"setting", setting}, {"origin", origin}};
}

// Runs its function once, whoever comes first.
class Once {
 public:
  explicit Once(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    // exchange() returns the old value, so one caller alone sees false, even when a browser's
    // answer and the time bound arrive on different threads.
    if (!fired_.exchange(true) && fn_) fn_();
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> fired_{false};
};

}  // namespace

std::vector<shell::Json> prompting_permission_kinds() {
  std::vector<shell::Json> kinds;
  for (const char* name : {"microphone",           "camera",
                           "geolocation",          "notifications",
                           "clipboard-read",       "local-fonts",
                           "window-management",    "idle-detection",
                           "storage-access",       "top-level-storage-access",
                           "display-capture",      "nfc",
                           "speaker-selection",    "captured-surface-control",
                           "local-network-access", "web-app-installation",
                           "accelerometer",        "gyroscope",
                           "magnetometer",         "ambient-light-sensor"})
    kinds.push_back({{"name", name}});
  // These two need a second field, so they stand outside the loop; the camera is listed both with
  // and without it.
  kinds.push_back({{"name", "midi"}, {"sysex", true}});
  kinds.push_back({{"name", "camera"}, {"panTiltZoom", true}});
  return kinds;
}

MicPermissionState::MicPermissionState(boost::asio::any_io_executor ex, std::string origin,
                                       Deps deps)
    : ex_(std::move(ex)), origin_(std::move(origin)), deps_(std::move(deps)) {}

MicPermissionState::Clock::time_point MicPermissionState::now() const {
  return deps_.now ? deps_.now() : Clock::now();
}

void MicPermissionState::schedule(Clock::time_point when, std::function<void()> fn) {
  if (deps_.at) {
    deps_.at(when, std::move(fn));
    return;
  }
  // The handler holds the timer itself: destroying a steady_timer cancels its wait, and `timer`
  // goes out of scope here.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex_, when);
  timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec) fn();
  });
}

// Call with `mutex_` held, as it also drops dead entries from `browsers_`. The returned pointers
// keep the connections alive after the lock is released.
std::vector<std::shared_ptr<shell::DevToolsPipe>> MicPermissionState::live_browsers() {
  std::vector<std::shared_ptr<shell::DevToolsPipe>> live;
  std::erase_if(browsers_, [&](const std::weak_ptr<shell::DevToolsPipe>& w) {
    auto b = w.lock();
    if (!b || !b->is_open()) return true;
    live.push_back(std::move(b));
    return false;
  });
  return live;
}

bool MicPermissionState::armed() const {
  std::lock_guard lock(mutex_);
  // Strictly before: at exactly 10 seconds this is already false, even if the timer has not run
  // yet.
  return deadline_ && now() < *deadline_;
}

void MicPermissionState::attach(std::shared_ptr<shell::DevToolsPipe> browser) {
  // A browser that hands its window to the one already running with the same data folder ends at
  // once without reading its connection; the window then lives in the running browser, whose
  // settings (set when it attached) cover every page it shows. The settings go to a browser only
  // once it has answered, so only to one that stays.
  browser->call("Browser.getVersion", shell::Json::object(),
                [weak = weak_from_this(), pipe = std::weak_ptr<shell::DevToolsPipe>(browser)](
                    const shell::DevToolsAnswer& a) {
                  const auto self = weak.lock();
                  auto b = pipe.lock();
                  if (!self || !b) return;
                  if (!a.ok) {
                    logger().debug("navegador encerrado antes das permissões erro={}", a.error);
                    return;
                  }
                  self->settle(std::move(b));
                });
}

void MicPermissionState::settle(std::shared_ptr<shell::DevToolsPipe> browser) {
  bool grant = false;
  {
    // One lock for joining the list and reading the deadline: an arming made earlier is seen here,
    // a later one finds this browser in the list.
    std::lock_guard lock(mutex_);
    live_browsers();
    browsers_.push_back(browser);
    grant = deadline_ && now() < *deadline_;
  }
  for (auto& kind : prompting_permission_kinds()) {
    const std::string name = kind.value("name", "");
    browser->call("Browser.setPermission", {{"permission", std::move(kind)}, {"setting", "denied"}},
                  [name](const shell::DevToolsAnswer& a) {
                    if (!a.ok)
                      logger().debug("permissão não negada pelo navegador tipo={} erro={}", name,
                                     a.error);
                  });
  }
  logger().debug("pedidos de permissão do navegador negados");
  // Sent last, because the denials above include the microphone.
  if (grant) browser->call("Browser.setPermission", microphone_setting("granted", origin_));
}

void MicPermissionState::arm(std::function<void()> done) {
  std::vector<std::shared_ptr<shell::DevToolsPipe>> browsers;
  Clock::time_point deadline;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    deadline = now() + kMicArmingWindow;
    deadline_ = deadline;
    // Makes the timers of earlier armings stale. Armed at 0 s (generation 1) and again at 6 s
    // (generation 2), the timer due at 10 s finds 1 != 2 and does nothing; the grant lasts until
    // 16 s.
    generation = ++generation_;
    browsers = live_browsers();
  }
  auto finish = std::make_shared<Once>(std::move(done));
  // The deadline stands even so: a browser that settles before it still gets the grant.
  if (browsers.empty()) {
    logger().warn("microfone armado sem navegador com controle de permissões; fica negado");
    (*finish)();
  } else {
    logger().info("microfone liberado às páginas do programa segundos={}",
                  kMicArmingWindow.count());
    auto left = std::make_shared<std::atomic<std::size_t>>(browsers.size());
    for (auto& b : browsers)
      b->call("Browser.setPermission", microphone_setting("granted", origin_),
              [finish, left](const shell::DevToolsAnswer& a) {
                if (!a.ok) logger().warn("falha ao liberar o microfone erro={}", a.error);
                // fetch_sub returns the count before subtracting, so 1 marks the last answer;
                // refusals count too. If the bound fires as well, Once ignores the second call.
                if (left->fetch_sub(1) == 1) (*finish)();
              });
    schedule(now() + deps_.confirm_bound, [finish] { (*finish)(); });
  }
  schedule(deadline, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->expire(generation);
  });
}

void MicPermissionState::expire(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !deadline_) return;
    if (now() < *deadline_) {
      // Early (a timer of another clock): wait for the deadline itself.
      schedule(*deadline_, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->expire(generation);
      });
      return;
    }
    deadline_.reset();
    // A recording's track is live on the grant: it goes when that recording ends.
    if (holder_ || taken_) return;
  }
  revoke("prazo");
}

void MicPermissionState::take_arming() {
  std::lock_guard lock(mutex_);
  if (!deadline_) return;
  taken_ = deadline_;
  deadline_.reset();
  // The arming's own timer stays stale even if recording_not_started() restores the deadline,
  // which then gets a new timer.
  ++generation_;
}

void MicPermissionState::recording_started(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    // Replaces any earlier holder without a denial in between, which would end the new recording's
    // track.
    if (taken_) {
      taken_.reset();
      holder_ = id;
      logger().info("microfone mantido durante a gravação id={}", id);
      return;
    }
    // No arming was taken: if recording 3 holds the grant and 4 starts, the grant of 3 goes; a
    // repeated call for 3 changes nothing.
    if (!holder_ || *holder_ == id) return;
    holder_.reset();
    if (deadline_) return;
  }
  revoke("gravação encerrada");
}

void MicPermissionState::recording_not_started() {
  Clock::time_point deadline;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!taken_) return;
    // The original deadline, not a fresh window: armed at 0 s and failed at 5 s, it still ends at
    // 10 s. One already past makes the timer fire at once.
    deadline = *taken_;
    taken_.reset();
    if (deadline_) return;  // a newer arming holds the grant
    deadline_ = deadline;
    generation = ++generation_;
  }
  schedule(deadline, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->expire(generation);
  });
}

void MicPermissionState::recording_ended(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    if (!holder_ || *holder_ != id) return;
    holder_.reset();
    // `taken_` counts too: a recording that is starting relies on the same grant.
    if (deadline_ || taken_) return;
  }
  revoke("gravação encerrada");
}

// Locks `mutex_` itself, so callers must have released it: std::mutex is not recursive.
void MicPermissionState::revoke(std::string_view reason) {
  std::vector<std::shared_ptr<shell::DevToolsPipe>> browsers;
  {
    std::lock_guard lock(mutex_);
    browsers = live_browsers();
  }
  logger().info("microfone negado de novo motivo={}", reason);
  for (auto& b : browsers)
    b->call("Browser.setPermission", microphone_setting("denied", origin_),
            [](const shell::DevToolsAnswer& a) {
              if (!a.ok) logger().warn("falha ao negar o microfone erro={}", a.error);
            });
}

void install_permission_handler(shell::Shell& shell,
                                const std::shared_ptr<MicPermissionState>& slot) {
  // The handler's copy of `slot` keeps the state alive as long as the handler exists.
  shell.set_debugging_pipe_handler([slot](pid_t, std::shared_ptr<shell::DevToolsPipe> browser) {
    slot->attach(std::move(browser));
  });
}

}  // namespace ondix::app::gravacao
