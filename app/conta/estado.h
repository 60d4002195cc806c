// The account client's managed state: the optional service client, the application state (device
// identity, own device ID), the event outlet, and three pieces of shared state each behind its
// own asynchronous mutex: the account view, the address-book cache and the contact photo cache.
//
// Locking rules: no task holds two of the three locks at once, none is held while a request to
// the account service is in flight, and no event is emitted while one is held. The token slot
// (core/conta/token_store.h) is separate and never taken while one of them is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conta/payloads.h"
#include "core/arquivos/async_semaphore.h"
#include "core/conta/client.h"

namespace ondix::app::sessao {
class AppState;
}

namespace ondix::app::conta {

using namespace ondix::conta;

// The challenge kept between "auth/login" and "auth/2fa".
struct PendingTwoFactor {
  std::string challenge;
  std::uint64_t expires_in = 0;  // as received; never compared with the clock
  std::string email;             // the normalized address sent to "auth/login"
};

struct AccountView {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> photo;  // a data URL
  std::optional<std::int64_t> photo_updated_at;
  bool two_factor_enabled = false;
  std::optional<PendingTwoFactor> pending_two_factor;
};

struct AgendaRows {
  std::vector<ContatoAgenda> rows;  // sorted
  std::chrono::steady_clock::time_point built_at;
};

struct ContactPhoto {
  std::shared_ptr<const std::string> data_url;  // never null
  std::int64_t photo_updated_at = 0;
};

// A value behind an asynchronous mutex: `co_await g.lock()` gives a guard through which the value
// is read and written; the lock is released with the guard.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded* g) : g_(g) {}
    Guard(Guard&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (g_) g_->sem_.release();
    }
    T& operator*() const { return g_->value_; }
    T* operator->() const { return &g_->value_; }

   private:
    Guarded* g_;
  };
  rt::Task<Guard> lock() {
    co_await sem_.acquire();
    co_return Guard(this);
  }

 private:
  ondix::arquivos::AsyncSemaphore sem_{1};
  T value_{};
};

using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

struct AccountState {
  std::shared_ptr<AccountClient> client;  // null: the client could not be built at start-up
  std::shared_ptr<sessao::AppState> app;  // null in tests without an application
  EmitFn emit;                            // every window; failures are logged by the outlet
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::uint64_t()> wall_millis;  // Unix milliseconds; 0 before 1970

  Guarded<AccountView> view;
  Guarded<std::optional<AgendaRows>> agenda;
  Guarded<std::map<std::uint64_t, ContactPhoto>> photos;
  // Moves on with every sign-in and sign-out reset. A step that began its request under an older
  // value keeps what it fetched out of the caches: that belongs to an account that is gone.
  std::atomic<std::uint64_t> generation{0};
};
using AccountStatePtr = std::shared_ptr<AccountState>;

// The most rows taken from one address-book answer of the service, which keeps at most 500
// entries: a larger answer is cut here (rows past the bound are dropped, with a log line).
inline constexpr std::size_t kMaxAgendaRows = 2000;

inline constexpr std::string_view kEventEstado = "ox:conta-estado";
inline constexpr std::string_view kEventDispositivos = "ox:conta-dispositivos";
inline constexpr std::string_view kEventAgenda = "ox:conta-agenda";

// The signed-in form of the view (called while its lock is held).
EstadoConta signed_in_account_state(const AccountView& view);

// Emits through the state's outlet (nothing when it has none).
void emit_account_event(AccountState& st, std::string_view event, std::string payload_json);

// Each under its own lock, one after the other: the address-book cache emptied, the contact
// photos removed, the view back to its initial value. Returns whether the view had an e-mail.
rt::Task<bool> sign_out_reset(AccountState& st);

// The common failure path: for `NoSession` and `SessionExpired` resets the state and tells the
// UI ("sessao_encerrada" for an expired session; the signed-out form for a missing one, only when
// the view still showed an account); then returns the error body for the UI.
rt::Task<AccountErrorBody> account_command_failed(AccountState& st, const AccountClientError& e);

// This computer's device identity and its device ID, when the application has them.
std::shared_ptr<const identity::DeviceIdentity> device_identity(AccountState& st);
std::optional<identity::DeviceId> own_device_id(AccountState& st);

// Trimmed and lower-cased by the Unicode rules (the normalized e-mail address).
std::string normalize_email(std::string_view text);
// Lower-cased by the Unicode rules (the address-book sort key).
std::string unicode_lower(std::string_view text);

}  // namespace ondix::app::conta
