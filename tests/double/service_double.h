// A loopback stand-in for the remote service: device registration, signaling with the
// challenge-response login and the session flow, and the account API (account_api.h). State lives
// in memory. It runs on its own thread; every member may be called from any other thread (not from
// its own).
//
// Test controls make it misbehave on purpose: a login script (frames before the challenge,
// delays, a forced result), freezing a connection (it stops reading, so pings go unanswered
// and nothing arrives), closing or dropping a connection, a forced registration answer, and
// arbitrary frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/double/account_api.h"

namespace ondix::testing {

struct ScriptFrame {
  enum class Kind { Text, Binary, Ping, Close };
  Kind kind = Kind::Text;
  std::string data;                   // payload; Close: the reason
  std::optional<std::uint16_t> code;  // Close: status code (none: a Close frame without payload)
};

struct LoginScript {
  std::vector<ScriptFrame> before_challenge;
  std::chrono::milliseconds challenge_delay{0};
  bool send_challenge = true;
  std::size_t nonce_size = 32;
  std::chrono::milliseconds result_delay{0};
  // Instead of checking the response: answer with this frame text.
  std::optional<std::string> result_frame;
};

// What a GET of one path answers (the update manifest, a package).
struct ServedFile {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  // False: no Content-Length; the body ends when the connection closes.
  bool content_length = true;
  // The connection is closed after this many bytes of the body (a broken download).
  std::optional<std::size_t> cut_after;
};

class ServiceDouble {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    // Unanswered session requests expire after this.
    std::chrono::milliseconds request_timeout{30000};
    // The "ice_servers" JSON array sent in "session.ready".
    std::string ice_servers_json = "[]";
    // Where registered devices are kept across restarts (read at start, rewritten at each
    // registration); none: they live in memory only.
    std::optional<std::string> state_file;
    // The account side's limits and lifetimes.
    AccountLimits account_limits;
  };

  ServiceDouble() : ServiceDouble(Options{}) {}
  explicit ServiceDouble(Options options);  // listens on 127.0.0.1 before returning
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>/"

  // Applies to connections accepted from now on.
  void set_login_script(LoginScript script);
  // The next registration requests are answered with this status and body instead.
  void set_registration_answer(std::optional<std::pair<unsigned, std::string>> answer);
  // Registers a key directly (base64 public key) under a given ID.
  void add_device(std::uint64_t device_id, const std::string& public_key_b64,
                  const std::string& name);

  // Controls of the logged-in connection of a device; false when it is not online.
  bool freeze(std::uint64_t device_id);  // stop reading: no pongs, no messages handled
  bool close_connection(std::uint64_t device_id, std::optional<std::uint16_t> code,
                        std::string reason);
  bool drop_connection(std::uint64_t device_id);  // TCP closed without a Close frame
  bool send_frame(std::uint64_t device_id, std::string text);

  // Waits (bounded) until the device is logged in / no longer online.
  bool wait_online(std::uint64_t device_id, std::chrono::milliseconds bound);
  bool wait_offline(std::uint64_t device_id, std::chrono::milliseconds bound);
  // Waits until the device has logged in `count` times in all.
  bool wait_logins(std::uint64_t device_id, std::size_t count, std::chrono::milliseconds bound);
  std::size_t registrations() const;  // registration requests received
  std::size_t pings_from(std::uint64_t device_id) const;
  // Waits until a Pong with this payload has arrived on any connection.
  bool wait_pong(const std::string& payload, std::chrono::milliseconds bound);
  bool wait_pings(std::uint64_t device_id, std::size_t count, std::chrono::milliseconds bound);
  std::size_t connections_accepted() const;      // WebSocket upgrades so far
  std::size_t tcp_connections_accepted() const;  // every connection, HTTP and WebSocket

  // Serves `file` to GET requests for `path` ("/atualizacoes/latest.json"). A path without a
  // file answers 404, except the update manifest's, which answers 204 (no newer version).
  void serve_file(std::string path, ServedFile file);
  // GET requests received for `path` so far.
  std::size_t gets_of(const std::string& path) const;
  // Runs `f` on the service's thread with the account side (accounts, tokens, the clock, the
  // scripted answers and request counts of account_api.h).
  void with_accounts(const std::function<void(AccountApi&)>& f);
  // While held, account requests for "METHOD path" wait unanswered; releasing lets every waiting
  // one through. `wait_held` waits until `count` such requests have been held in all.
  void hold_account_requests(const std::string& method_and_path, bool hold);
  bool wait_held(const std::string& method_and_path, std::size_t count,
                 std::chrono::milliseconds bound);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ondix::testing
