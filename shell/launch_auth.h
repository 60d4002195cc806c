// Who may talk to the bridge: the per-launch secret and the one-time launch codes.
//
// The secret (256 bits from the system random source) lives in an HttpOnly, SameSite=Strict
// cookie. A browser window gets a one-time launch code in the URL it is sent to over its
// browser's DevTools connection, never on a command line (which other users can read); its first
// request trades the code for the cookie. A code is void after its first use or two minutes after
// it was issued (it is issued once the browser shows the window, so the two minutes are for the
// page's first request on a busy machine). Neither the secret nor a code is ever logged.
//
// Thread-safe: every operation takes an internal lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"

namespace ondix::shell {

class LaunchAuth {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::string_view kCookieName = "ox_sessao";
  static constexpr std::chrono::seconds kCodeLifetime{120};

  explicit LaunchAuth(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // A fresh code (64 hex digits) valid for one redemption within `kCodeLifetime`.
  std::string issue_code();
  // True exactly once per issued code, and only within its lifetime.
  bool redeem(std::string_view code);

  // The Set-Cookie header value that hands the secret to the browser.
  std::string set_cookie_header() const;
  // True when a Cookie header value carries the secret under `kCookieName`.
  bool cookie_valid(std::string_view cookie_header) const;

 private:
  struct Code {
    SecretString value;
    std::chrono::steady_clock::time_point issued;
  };
  Clock clock_;
  SecretString secret_;
  mutable std::mutex mutex_;
  std::vector<Code> codes_;
};

// 2n lowercase hex digits from n random bytes of the system source.
std::string random_hex(std::size_t n);

}  // namespace ondix::shell
