// One IPC call from a page, as the bridge delivers it to the application's invoke handler.
//
// A call is a command name plus either a JSON arguments object (WebSocket or JSON POST) or a raw
// byte body with its request headers (binary POST). The resolver must be answered once, from any
// thread: with a JSON value, a JSON text kept as it is (key order included), raw bytes, or a
// rejection value. A resolver released unanswered
// leaves the call unanswered for the page (a raw POST is then closed without an answer).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ondix::shell {

using Json = nlohmann::json;

struct RawBody {
  std::string bytes;
  // Request headers with lowercase names.
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

struct IpcAnswer {
  enum class Kind { value, json_text, bytes, rejection, dropped };
  Kind kind = Kind::dropped;
  Json value;         // value or rejection
  std::string bytes;  // bytes, or the JSON text of json_text
};

class Resolver {
 public:
  using Sink = std::function<void(IpcAnswer)>;
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver() { deliver({IpcAnswer::Kind::dropped, {}, {}}); }

  // Each returns false when the call was already answered.
  bool resolve(Json value) { return deliver({IpcAnswer::Kind::value, std::move(value), {}}); }
  // `text` must be one well-formed JSON value; it reaches the page byte for byte.
  bool resolve_json_text(std::string text) {
    return deliver({IpcAnswer::Kind::json_text, {}, std::move(text)});
  }
  bool resolve_bytes(std::string bytes) {
    return deliver({IpcAnswer::Kind::bytes, {}, std::move(bytes)});
  }
  bool reject(Json value) { return deliver({IpcAnswer::Kind::rejection, std::move(value), {}}); }
  bool answered() const { return done_.load(); }

 private:
  bool deliver(IpcAnswer a) {
    if (done_.exchange(true)) return false;
    if (sink_) sink_(std::move(a));
    sink_ = nullptr;
    return true;
  }
  std::atomic<bool> done_{false};
  Sink sink_;
};

struct IpcCall {
  std::string window;  // label of the calling window
  std::string command;
  std::variant<Json, RawBody> payload;  // arguments object, or raw body with headers
  std::shared_ptr<Resolver> resolver;
};

}  // namespace ondix::shell
