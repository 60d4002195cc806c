/*
 * Counts wrong fixed passwords, turns runs of them into growing locks, and converts the record to
 * and from a JSON file. Copies of a guard point to one Shared, where each operation reads the
 * clock, takes the mutex and works on the record; a change then runs the hook after the mutex is
 * released. Nothing here saves by itself: the owner loads a record, passes it to the constructor,
 * and later writes a snapshot.
 */
#include "core/pake/lockout.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include "core/base/saturating.h"

#include "core/base/log.h"
#include "core/base/small_file.h"
#include "core/pake/strict_json.h"

namespace ondix::pake {

namespace {

spdlog::logger& lockout_log() { return log::get("ondix_core::pake"); }

using base::sat_add;

// Clears the series once a day has passed since the last lock ended.
void forget_if_old(Lockout& l, std::uint64_t now) {
  // The end of the lock is the reference, not its start: a lock that ended at 1600 is forgotten
  // from 88000 on. The saturating sum keeps a very late end from wrapping to a small number and
  // clearing the series at once.
  if (l.locked_until && now >= sat_add(*l.locked_until, kLockMemorySecs)) {
    l.lock_count = 0;
    l.locked_until.reset();
  }
}

}  // namespace

std::uint64_t system_clock_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would become a huge time and make any lock look expired.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// `mutex` guards the record and `hook_mutex` the hook. The clock is set in the constructor and
// only called afterwards, so it is read without a lock.
struct LockoutGuard::Shared {
  mutable std::mutex mutex;
  Lockout record;
  Clock clock;
  std::mutex hook_mutex;
  std::function<void()> on_change;

  // Called after a change, outside `mutex`.
  void changed() {
    std::function<void()> hook;
    {
      // The hook is copied under the lock and called after it is released, so it may use the
      // guard, even replace itself, without deadlock.
      std::lock_guard lock(hook_mutex);
      hook = on_change;
    }
    if (hook) hook();
  }
};

LockoutGuard::LockoutGuard(Lockout loaded) : LockoutGuard(std::move(loaded), system_clock_secs) {}

LockoutGuard::LockoutGuard(Lockout loaded, Clock clock) : shared_(std::make_shared<Shared>()) {
  shared_->record = std::move(loaded);
  shared_->clock = std::move(clock);
}

std::optional<std::uint64_t> LockoutGuard::remaining() const {
  const std::uint64_t now = shared_->clock();
  std::lock_guard lock(shared_->mutex);
  const auto& until = shared_->record.locked_until;
  // The end is exclusive: at now == *until the lock is over, so the difference is at least 1 and
  // cannot wrap.
  if (until && now < *until) return *until - now;
  return std::nullopt;
}

std::uint32_t LockoutGuard::attempts_left() const {
  const std::uint64_t now = shared_->clock();
  std::lock_guard lock(shared_->mutex);
  const Lockout& l = shared_->record;
  if (l.locked_until && now < *l.locked_until) return 0;
  // A loaded record may hold more than five failures, and the plain unsigned subtraction would
  // then wrap.
  return l.consecutive_failures >= kLockoutAttempts ? 0 : kLockoutAttempts - l.consecutive_failures;
}

void LockoutGuard::on_change(std::function<void()> hook) {
  std::lock_guard lock(shared_->hook_mutex);
  shared_->on_change = std::move(hook);
}

FailureOutcome LockoutGuard::register_failure() {
  bool counted = false;
  FailureOutcome outcome = count_failure(counted);
  if (counted) shared_->changed();
  return outcome;
}

FailureOutcome LockoutGuard::count_failure(bool& counted) {
  const std::uint64_t now = shared_->clock();
  std::lock_guard lock(shared_->mutex);
  Lockout& l = shared_->record;
  // A failure during a lock neither extends it nor counts, and `counted` stays false so that the
  // hook does not run.
  if (l.locked_until && now < *l.locked_until) return Locked{*l.locked_until - now};
  counted = true;
  // Must precede the counting, so that a lock after a quiet day starts again at the first length.
  forget_if_old(l, now);
  if (l.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++l.consecutive_failures;
  if (l.consecutive_failures < kLockoutAttempts) {
    return AttemptsLeft{kLockoutAttempts - l.consecutive_failures};
  }
  // The cap keeps the shift valid for a large stored count. With lock_count 3 the lock is 600 << 3
  // = 4800 s; with 8 it would be 153600 s and is cut to 86400.
  const std::uint32_t shift = std::min(l.lock_count, kMaxLockShift);
  if (l.lock_count < std::numeric_limits<std::uint32_t>::max()) ++l.lock_count;
  l.consecutive_failures = 0;
  const std::uint64_t secs = std::min(kFirstLockSecs << shift, kMaxLockSecs);
  l.locked_until = sat_add(now, secs);
  return Locked{secs};
}

void LockoutGuard::register_success() {
  const std::uint64_t now = shared_->clock();
  bool changed = false;
  {
    std::lock_guard lock(shared_->mutex);
    Lockout& l = shared_->record;
    // Compared afterwards, so a success that resets nothing does not trigger the hook.
    const Lockout before = l;
    forget_if_old(l, now);
    // The lock history of the last day stays: the next lock after a recent one is still doubled.
    l.consecutive_failures = 0;
    changed = l != before;
  }
  if (changed) shared_->changed();
}

Lockout LockoutGuard::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record;
}

std::string lockout_to_json(const Lockout& l) {
  std::string out = "{\"consecutive_failures\":" + std::to_string(l.consecutive_failures) +
                    ",\"lock_count\":" + std::to_string(l.lock_count);
  if (l.locked_until) out += ",\"locked_until\":" + std::to_string(*l.locked_until);
  out += "}";
  return out;
}

std::variant<Lockout, std::string> lockout_from_json(std::string_view text) {
  try {
    json::SecretTree tree;
    parse_strict(text, tree);
    // Filled in the order of the names below. The first two fields are required, which is what
    // allows vals[0] and vals[1] to be dereferenced unchecked.
    std::optional<json::Value> vals[3];
    record_fields(tree.root(), "struct Lockout",
                  {"consecutive_failures", "lock_count", "locked_until"}, 2, vals);
    Lockout l;
    // The bound is checked before the cast, so 4294967296 is an error and does not become 0.
    l.consecutive_failures = static_cast<std::uint32_t>(
        unsigned_at_most(*vals[0], std::numeric_limits<std::uint32_t>::max()));
    l.lock_count = static_cast<std::uint32_t>(
        unsigned_at_most(*vals[1], std::numeric_limits<std::uint32_t>::max()));
    if (vals[2])
      l.locked_until = unsigned_at_most(*vals[2], std::numeric_limits<std::uint64_t>::max());
    return l;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

Lockout load_lockout(const std::filesystem::path& file) {
  auto text = base::read_small_file(file);
  if (!text) return Lockout{};
  auto parsed = lockout_from_json(*text);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    lockout_log().warn("arquivo de bloqueio inválido; recomeçando erro={}", *err);
    return Lockout{};
  }
  return std::get<Lockout>(parsed);
}

namespace {

// Returns an error text, or empty on success.
std::string write_atomically(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  const auto dir = file.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    // The error code is tested because create_directories also returns false when the folder
    // already exists.
    if (ec) return "create_directories: " + ec.message();
  }
  if (auto error = base::replace_small_file(file, text)) return std::move(*error);
  return {};
}

}  // namespace

bool save_lockout(const std::filesystem::path& file, const Lockout& snapshot) {
  const std::string err = write_atomically(file, lockout_to_json(snapshot));
  if (!err.empty()) {
    lockout_log().warn("falha ao gravar o limite de tentativas erro={}", err);
    return false;
  }
  return true;
}

}  // namespace ondix::pake
