// The account half of the loopback service: accounts, tokens, two-factor sign-in, linked
// devices, address book, photos and session history, all in memory, answered under /api/v1/.
//
// Not thread-safe: the service double calls it from its own thread only. Time is the double's
// clock (`now`), which tests pin and move; nothing here reads the wall clock when it is pinned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ondix::testing {

struct AccountLimits {
  std::size_t contacts = 5;           // address-book entries per account
  std::size_t groups = 2;             // distinct group labels per account
  std::size_t photo_bytes = 65536;    // larger uploads: 413 photo_too_large
  unsigned wrong_codes = 3;           // wrong second-factor codes before the lock
  std::int64_t lock_secs = 900;       // the lock's length (Retry-After)
  std::int64_t token_secs = 3600;     // lifetime of a session token
  std::int64_t challenge_secs = 300;  // lifetime of a second-factor challenge
  std::int64_t link_secs = 120;       // lifetime of a device-linking challenge
};

// An answer the test wants given instead of the real one.
struct ScriptedAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct AccountRequest {
  std::string method;         // "GET", "POST", "PUT", "DELETE"
  std::string path;           // below /api/v1/, without the query: "me/contatos"
  std::string query;          // after "?", or empty
  std::string authorization;  // the header's value, or empty
  std::string body;
};

// What the account side needs of the device registry of the signaling side.
struct RegisteredDevice {
  std::vector<std::uint8_t> public_key;
  std::string name, os, version;
  bool online = false;
};
using DeviceLookup = std::function<std::optional<RegisteredDevice>(std::uint64_t)>;

class AccountApi {
 public:
  AccountApi(AccountLimits limits, DeviceLookup devices);
  ~AccountApi();

  // The answer to one request below /api/v1/ (device registration excluded).
  ScriptedAnswer handle(const AccountRequest& request);

  // -- test controls ---------------------------------------------------------------------------
  // The next request to `path` (any method) gets this answer; several queue up in order.
  void script(std::string path, ScriptedAnswer answer);
  // Requests received for "METHOD path" ("GET me/contatos"), scripted ones included.
  std::size_t count(const std::string& method_and_path) const;
  // The last request received for "METHOD path".
  std::optional<AccountRequest> last(const std::string& method_and_path) const;
  // The clock: Unix seconds. Unpinned it follows the system clock.
  void pin_clock(std::int64_t unix_seconds);
  void advance_clock(std::int64_t seconds);
  std::int64_t now() const;
  // The code the authenticator of `email` shows now (enrolled or pending), or empty.
  std::string totp_code(const std::string& email) const;
  // Adds history entries (JSON objects in the service's form) to an account.
  void add_history(const std::string& email, const std::vector<std::string>& entries_json);
  bool has_account(const std::string& email) const;
  // Devices linked to the account of `email`.
  std::vector<std::uint64_t> linked_devices(const std::string& email) const;
  // Session tokens of `email` still accepted.
  std::size_t live_tokens(const std::string& email) const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace ondix::testing
