/*
 * Issues and checks the two proofs a client can show: a one-time code and a cookie secret.
 * issue_code stores a code with its time and redeem uses it up; the secret is drawn in the
 * constructor, handed out by set_cookie_header and compared by cookie_valid. mutex_ guards the
 * code list, while the secret stays unchanged here and is read without it.
 */
#include "shell/launch_auth.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace ondix::shell {

std::string random_hex(std::size_t n) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium indisponível");
  SecretBytes bytes(n);
  randombytes_buf(bytes.data(), bytes.size());
  // sodium_bin2hex also writes a final NUL: for n = 32 the buffer holds 65 bytes, and pop_back
  // leaves 64 digits.
  std::string out(2 * n + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

LaunchAuth::LaunchAuth(Clock clock) : clock_(std::move(clock)), secret_(random_hex(32)) {}

std::string LaunchAuth::issue_code() {
  std::string code = random_hex(32);
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // Codes nobody redeemed leave the list here. The limit matches redeem's: one aged exactly 120
  // seconds stays.
  std::erase_if(codes_, [&](const Code& c) { return now - c.issued > kCodeLifetime; });
  codes_.push_back(Code{SecretString(std::string_view(code)), now});
  return code;
}

bool LaunchAuth::redeem(std::string_view code) {
  std::span<const std::uint8_t> given(reinterpret_cast<const std::uint8_t*>(code.data()),
                                      code.size());
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (!constant_time_equal(it->value.bytes(), given)) continue;
    // Worked out before erase invalidates the iterator. A late code is removed too, but gives
    // false.
    const bool fresh = now - it->issued <= kCodeLifetime;
    codes_.erase(it);
    return fresh;
  }
  return false;
}

std::string LaunchAuth::set_cookie_header() const {
  std::string out(kCookieName);
  out += '=';
  out += secret_.view();
  out += "; Path=/; HttpOnly; SameSite=Strict";
  return out;
}

bool LaunchAuth::cookie_valid(std::string_view header) const {
  // Every "name=value" pair is looked at; a page cannot smuggle a second cookie of ours past the
  // check because each candidate must match the secret in full.
  bool ok = false;
  while (!header.empty()) {
    auto semi = header.find(';');
    auto pair = header.substr(0, semi);
    // header advances before the checks below, so a skipped pair cannot stall the loop.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != kCookieName) continue;
    auto value = pair.substr(eq + 1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    std::span<const std::uint8_t> v(reinterpret_cast<const std::uint8_t*>(value.data()),
                                    value.size());
    if (constant_time_equal(secret_.bytes(), v)) ok = true;
  }
  return ok;
}

}  // namespace ondix::shell
