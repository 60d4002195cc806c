// The loopback bridge between the pages and the program: one HTTP + WebSocket server on
// 127.0.0.1 that serves the embedded UI, carries IPC calls and events, and checks every request
// (request_guard.h).
//
// Wire forms on the WebSocket ("/ipc/ws?janela=<label>"), one JSON text per frame:
//   page → program  {"id":N,"cmd":"ox_…","args":{…}}      an IPC call
//                   {"id":N,"op":"<operation>"}            a window operation (allow-list check)
//                   {"janela":"foco"|"desfoco"|"movida","x":…,"y":…}   a window event
//   program → page  {"id":N,"ok":…} | {"id":N,"err":…} | {"id":N,"bytes":"<base64>"}
//                   {"event":"ox:…","payload":…}
//                   {"janela":"fechar"|"focar"|"titulo", …}           a window request
// Raw bodies: "POST /ipc/<command>" with header "x-ox-janela"; a JSON body (Content-Type
// application/json) is the arguments object, any other body is raw bytes handed over with the
// request headers. The answer is 200 with the JSON value or the raw bytes, or 422 with the
// rejection value.
//
// Executor: everything runs on the executor given at construction (single-threaded); the send
// operations and `stop` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "shell/assets.h"
#include "shell/ipc.h"
#include "shell/launch_auth.h"

namespace ondix::shell {

using ConnectionId = std::uint64_t;

struct BridgeHandlers {
  std::function<void(IpcCall)> invoke;
  // `instance` names the load of the page that holds the connection ("instancia" in the
  // WebSocket URL; empty when it gave none).
  std::function<void(ConnectionId, const std::string& label, const std::string& instance)>
      connected;
  std::function<void(ConnectionId, const std::string& label)> disconnected;
  // A window event message from a page (the whole JSON object), on its connection.
  std::function<void(ConnectionId, const std::string& label, const Json& message)> window_message;
  // The leaving notice a page posts as it is unloaded (kLeavingPath). It travels apart from the
  // page's connection: it may come before that connection ends or after.
  std::function<void(const std::string& label, const std::string& instance)> page_leaving;
  // A window operation: a value to answer, or a rejection (second = true).
  std::function<std::pair<Json, bool>(const std::string& label, const std::string& op)> window_op;
  // The title of the window `label` while it waits on its start address for its page (empty for
  // none), so that the browser names the window from its first moment rather than by its address.
  std::function<std::string(const std::string& label)> window_title;
};

// What a connection that has not shown the secret yet may hold. Its request head is checked
// before any body is read; past `untrusted` such connections the oldest is closed, so a flood of
// idle connections cannot crowd out the pages' own.
struct BridgeLimits {
  std::size_t untrusted = 64;
  std::chrono::milliseconds first_request{10'000};  // for the head of each request
};

class BridgeServer {
 public:
  // The page policy before the bridge's own endpoints are added to "connect-src".
  static constexpr std::string_view kBasePolicy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' "
      "data:; "
      "media-src 'self' blob:";
  // Frames waiting for one slow page; past this the connection is dropped.
  static constexpr std::size_t kMaxQueuedFrames = 4096;

  BridgeServer(boost::asio::any_io_executor ex, std::shared_ptr<LaunchAuth> auth, AssetTable assets,
               BridgeHandlers handlers, BridgeLimits limits = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1 on `preferred` (0: any), falling back to a free port when it is taken, and
  // starts accepting. Returns the bound port; throws when nothing can be bound.
  std::uint16_t listen(std::uint16_t preferred);
  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:PORT"
  std::string policy() const;  // the page policy, connect-src limited to this bridge

  // The address a window labelled `label` for `page` starts on: the launch path without a code,
  // refused (401) like any request without the secret. It may stand on a command line.
  std::string start_url(std::string_view page, std::string_view label) const;
  // The URL that opens `page` in a window labelled `label`, with a fresh launch code. It reaches
  // the browser only over its DevTools connection (launch_navigator.h).
  std::string launch_url(std::string_view page, std::string_view label);

  // Queue one text frame to every page connection, or to those of one window label.
  void send_to_all(std::shared_ptr<const std::string> frame);
  void send_to(const std::string& label, std::shared_ptr<const std::string> frame);
  // Stops accepting and closes every connection.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// {"event":name,"payload":payload} as one frame.
std::shared_ptr<const std::string> event_frame(std::string_view name, const Json& payload);
// The same with a payload that is already JSON text, written unchanged.
std::shared_ptr<const std::string> event_frame_text(std::string_view name,
                                                    std::string_view payload_json);

}  // namespace ondix::shell
