// The attempt lockout of the fixed password: one counter for the whole installation profile.
// Five consecutive wrong fixed passwords lock the fixed slot for 600 s; each further lock that
// starts within a day of the previous one's end doubles the time, up to one day.
//
// `LockoutGuard` is a cheap handle: copies share one record and one clock. Every operation is
// one critical section on the record's mutex; the clock is read before the mutex is taken. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ondix::pake {

// Times are whole seconds since 1970-01-01 00:00:00 UTC.
struct Lockout {
  std::uint32_t consecutive_failures = 0;
  std::uint32_t lock_count = 0;
  std::optional<std::uint64_t> locked_until;
  bool operator==(const Lockout&) const = default;
};

inline constexpr std::uint32_t kLockoutAttempts = 5;
inline constexpr std::uint64_t kFirstLockSecs = 600;
inline constexpr std::uint32_t kMaxLockShift = 16;
inline constexpr std::uint64_t kMaxLockSecs = 86400;
// A lock series is forgotten this long after the last lock ended.
inline constexpr std::uint64_t kLockMemorySecs = 86400;

using Clock = std::function<std::uint64_t()>;
// Seconds since 1970 from the system clock; 0 when the clock is set earlier.
std::uint64_t system_clock_secs();

struct AttemptsLeft {
  std::uint32_t n;
  bool operator==(const AttemptsLeft&) const = default;
};
struct Locked {
  std::uint64_t secs;
  bool operator==(const Locked&) const = default;
};
using FailureOutcome = std::variant<AttemptsLeft, Locked>;

class LockoutGuard {
 public:
  // With the system clock.
  explicit LockoutGuard(Lockout loaded);
  LockoutGuard(Lockout loaded, Clock clock);

  // locked_until − now while the lock is in force.
  std::optional<std::uint64_t> remaining() const;
  // 0 while locked, else 5 − consecutive failures.
  std::uint32_t attempts_left() const;
  FailureOutcome register_failure();
  void register_success();
  Lockout snapshot() const;
  // `hook` runs after every change of the record (a counted failure, a success that reset
  // something), on the thread that made it and outside the record's lock; it replaces the
  // previous hook of every copy. It must not block: the owner uses it to schedule a save.
  void on_change(std::function<void()> hook);

 private:
  FailureOutcome count_failure(bool& counted);
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

inline LockoutGuard lockout_guard_new(Lockout loaded) { return LockoutGuard(std::move(loaded)); }
inline std::optional<std::uint64_t> lockout_remaining(const LockoutGuard& g) {
  return g.remaining();
}
inline std::uint32_t lockout_attempts_left(const LockoutGuard& g) { return g.attempts_left(); }
inline FailureOutcome lockout_register_failure(LockoutGuard& g) { return g.register_failure(); }
inline void lockout_register_success(LockoutGuard& g) { g.register_success(); }
inline Lockout lockout_snapshot(const LockoutGuard& g) { return g.snapshot(); }

// Compact JSON, keys in order; "locked_until" only when present.
std::string lockout_to_json(const Lockout& l);
// The reading rules of the state file; the error text names the problem.
std::variant<Lockout, std::string> lockout_from_json(std::string_view text);

inline constexpr std::string_view kLockoutFileName = "bloqueio.json";

// Missing or unreadable file: the default, silently. Invalid content: the default, with a
// warning. Blocking.
Lockout load_lockout(const std::filesystem::path& file);
// Writes a temporary file of its own beside `file` ("<name>.<random>.tmp", created exclusively),
// flushes it to disk and renames it over `file`, so a crash leaves either the old or the new
// record, never a partial one, and concurrent saves never mix. Which of two concurrent saves
// ends up in the file is not decided here: callers that care save from one place (the program
// saves through one serialised saver). Creates the folder when missing. A failure is logged and
// returned as false; the in-memory record stays authoritative. Blocking.
bool save_lockout(const std::filesystem::path& file, const Lockout& snapshot);

}  // namespace ondix::pake
