// The program's side of a browser's DevTools connection (`--remote-debugging-pipe`, see
// LaunchSpec): commands go out as NUL-terminated JSON texts with an id, and the browser answers
// each id once; messages without an id are events.
//
// What the browser writes is outside input: a message is at most `kMaxMessage` bytes (a longer
// one is skipped whole, up to its NUL), and a message that is not a JSON object, or an answer to
// no command of ours, is ignored. Nothing the browser says ends the connection; only its end
// (or an I/O failure) does, and then every command still waiting is answered as failed. The
// connection stays open, and the browser with it, until then or until `close`.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondix::shell {

using Json = nlohmann::json;

// Cuts a byte stream into messages and reads each as JSON.
class DevToolsReader {
 public:
  static constexpr std::size_t kMaxMessage = 1 << 20;
  explicit DevToolsReader(std::size_t max_message = kMaxMessage) : max_(max_message) {}
  // The JSON objects completed by `bytes`, in order.
  std::vector<Json> feed(std::string_view bytes);

 private:
  std::size_t max_;
  std::string partial_;
  bool skipping_ = false;  // inside a message past the bound
};

// The browser's answer to one command: its result, or the error's text (also for a connection
// that ended first).
struct DevToolsAnswer {
  bool ok = false;
  Json result;
  std::string error;
};

class DevToolsPipe : public std::enable_shared_from_this<DevToolsPipe> {
 public:
  using Reply = std::function<void(const DevToolsAnswer&)>;
  using EventHandler = std::function<void(const Json& message)>;

  // Takes `connection` (a connected local stream socket) and starts reading. Events go to
  // `on_event`, on the connection's strand.
  static std::shared_ptr<DevToolsPipe> start(boost::asio::any_io_executor ex, int connection,
                                             EventHandler on_event = {});
  // From any thread: events from now on also go to `on_event`, after the handlers added before
  // it. One connection serves several users (the shell and the application), each with its own.
  void add_event_handler(EventHandler on_event);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends a command from any thread; `reply` runs on the connection's strand with its answer.
  // `session_id` addresses a target the connection is attached to.
  void call(std::string method, Json params, Reply reply = {}, std::string session_id = {});
  // Ends the connection (the browser then closes itself).
  void close();
  bool is_open() const;

 private:
  struct Impl;
  explicit DevToolsPipe(std::unique_ptr<Impl> impl);
  void read_next();
  void write_next();
  void on_message(const Json& message);
  void fail(const std::string& why);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::shell
