/*
 * Runs a small HTTP and WebSocket service on the loopback address, on a thread of its own, so
 * tests can drive a client against scripted behaviour. An accept loop starts one coroutine per TCP
 * connection; that coroutine answers HTTP requests in turn, or hands the socket to a WebSocket
 * session that does the login exchange and then relays session signaling between devices. Service
 * state belongs to the service thread, and the public methods reach it by posting work there and
 * waiting for the result. Counters and the online mirror sit under a mutex instead, so the wait
 * methods can block on a condition variable without holding up the service. Construction binds the
 * port and starts the thread; destruction posts the shutdown, joins the thread and then destroys
 * the suspended coroutines.
 */
#include "tests/double/service_double.h"

#include "tests/double/account_api.h"

#include "core/identity/config.h"

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/json_value.h"

#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace ondix::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using boost::system::error_code;

namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) { return ondix::base64_encode(bytes); }

// Gives nullopt for text that does not decode. The length is not checked here: callers that need a
// fixed size, such as 32 bytes for a key or 64 for a signature, test it themselves.
std::optional<std::vector<std::uint8_t>> unb64(const std::string& text) {
  auto bytes = ondix::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// What the program sends, read by the program's own strict reader; not JSON: discarded.
json parse(std::string_view text) {
  // Failure comes back as a discarded value and not as an exception, so callers test
  // is_discarded() before they look inside.
  auto tree = ondix::json::read(text);
  if (!tree) return json(json::value_t::discarded);
  return ondix::json::to_document<json>(tree->root());
}

// Builds a random version 4 UUID in lower case. It names frames and also serves as the key of a
// signaling session.
std::string new_uuid() {
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  // Puts the version, 4, in the high nibble and keeps the low one: 0xAB becomes 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  // Sets the top two bits to 10, the variant mark, and keeps the other six: 0xFF becomes 0xBF.
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

// Wraps a payload in the frame shape that ws_session reads back: type and payload, plus a fresh id
// that is not remembered here.
std::string envelope(const std::string& type, json payload) {
  json j;
  j["id"] = new_uuid();
  j["type"] = type;
  j["payload"] = std::move(payload);
  return j.dump();
}

}  // namespace

// -- connection --------------------------------------------------------------------------------

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Frames waiting for writer(), sent in the order they were queued.
  std::deque<ScriptFrame> outbox;
  // True from the moment writer() is spawned until it returns, so that no second writer runs
  // beside it.
  bool writing = false;
  // Once set, send() discards new frames and writer() stops before the next one, even if the
  // outbox still holds some.
  bool closed = false;
  // Set by freeze(). It makes send_to() skip this connection and keeps ws_session from removing it
  // from the online map.
  bool frozen = false;
  std::uint64_t device_id = 0;
  bool authed = false;
  // The bytes sent in the challenge, kept because on_login() needs them to rebuild the signed
  // message.
  std::vector<std::uint8_t> nonce;
  std::size_t pings = 0;

  // Queues a frame and starts a writer if none is running. A WebSocket stream allows one write at
  // a time, so frames go through this queue and not straight to the stream. Must run on the
  // service thread, as the queue and flags have no lock.
  void send(ScriptFrame f) {
    if (closed) return;
    outbox.push_back(std::move(f));
    if (!writing) {
      writing = true;
      asio::co_spawn(ws.get_executor(), writer(shared_from_this()), asio::detached);
    }
  }
  void send_text(std::string text) {
    send({ScriptFrame::Kind::Text, std::move(text), std::nullopt});
  }
  // Cuts the TCP connection with no WebSocket close handshake, so the client sees it vanish. A
  // pending read or write then ends with an error, which lets its coroutine finish.
  void drop() {
    closed = true;
    error_code ignore;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignore);
    beast::get_lowest_layer(ws).socket().close(ignore);
  }

  // Sends queued frames one after another until the outbox is empty or the connection closes. The
  // shared_ptr parameter keeps the connection alive while a write is suspended.
  static asio::awaitable<void> writer(std::shared_ptr<Conn> self) {
    while (!self->outbox.empty() && !self->closed) {
      // Moved into the coroutine's own frame, so the bytes handed to async_write stay valid until
      // the write completes.
      ScriptFrame f = std::move(self->outbox.front());
      self->outbox.pop_front();
      error_code ec;
      switch (f.kind) {
        case ScriptFrame::Kind::Text:
        case ScriptFrame::Kind::Binary: {
          self->ws.text(f.kind == ScriptFrame::Kind::Text);
          std::tie(ec, std::ignore) = co_await self->ws.async_write(
              asio::buffer(f.data), asio::as_tuple(asio::use_awaitable));
          break;
        }
        case ScriptFrame::Kind::Ping: {
          // A control frame carries at most 125 bytes of payload, so longer data is cut: 200 bytes
          // go out as the first 125.
          std::tie(ec) = co_await self->ws.async_ping(websocket::ping_data(f.data.substr(0, 125)),
                                                      asio::as_tuple(asio::use_awaitable));
          break;
        }
        case ScriptFrame::Kind::Close: {
          websocket::close_reason reason;
          // The reason text is used only together with a code, since a close frame cannot carry
          // text without one. With no code the frame goes out empty.
          if (f.code) {
            reason.code = *f.code;
            reason.reason = f.data;
          }
          std::tie(ec) = co_await self->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
          // Nothing may follow a close frame, so frames still queued behind it are left unsent.
          self->closed = true;
          break;
        }
      }
      if (ec) {
        self->closed = true;
        break;
      }
    }
    self->writing = false;
  }
};

// -- the service -------------------------------------------------------------------------------

class ServiceDouble::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Options o)
      : options(std::move(o)), io_owner(std::make_unique<asio::io_context>()), io(*io_owner) {
    acceptor.emplace(io);
    // Must come before any other libsodium call. It returns 1 when the library was already
    // initialised, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    // With options.port at 0 the system picks a free port, which is why the real number is read
    // back after listen().
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor->open(ep.protocol());
    // Lets a new instance bind a fixed port again while connections of an earlier one still linger
    // in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    load_devices();
    // Lets the account API look up a device by id. It reads the maps without a lock, so the API
    // must be used on the service thread. Devices that came from the state file or add_device()
    // have no entry in device_about and are reported as "linux" with an empty version.
    accounts = std::make_unique<AccountApi>(options.account_limits, [this](std::uint64_t id) {
      std::optional<RegisteredDevice> out;
      auto it = devices.find(id);
      if (it == devices.end()) return out;
      const auto about = device_about.find(id);
      out = RegisteredDevice{it->second.first, it->second.second,
                             about != device_about.end() ? about->second.first : "linux",
                             about != device_about.end() ? about->second.second : "",
                             online.count(id) > 0};
      return out;
    });
  }

  // The state file: {"dispositivos":[{"id":N,"chave":"<base64>","nome":"..."}]}. A missing or
  // unreadable file starts empty.
  void load_devices() {
    if (!options.state_file) return;
    std::ifstream in(*options.state_file);
    if (!in) return;
    json doc = parse(std::string(std::istreambuf_iterator<char>(in), {}));
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("dispositivos") ||
        !doc["dispositivos"].is_array())
      return;
    for (const auto& d : doc["dispositivos"]) {
      if (!d.is_object() || !d.contains("id") || !d["id"].is_number_unsigned() ||
          !d.contains("chave") || !d["chave"].is_string() || !d.contains("nome") ||
          !d["nome"].is_string())
        continue;
      auto key = unb64(d["chave"].get<std::string>());
      // An Ed25519 public key is 32 bytes. An entry with any other length is skipped and the rest
      // of the list still loads.
      if (!key || key->size() != 32) continue;
      const auto id = d["id"].get<std::uint64_t>();
      devices[id] = {*key, d["nome"].get<std::string>()};
      by_key[key_text(*key)] = id;
    }
  }
  // Rewrites the whole list. The system and version in device_about are not stored, so after a
  // reload the account lookup falls back to its defaults.
  void save_devices() {
    if (!options.state_file) return;
    json list = json::array();
    for (const auto& [id, d] : devices)
      list.push_back({{"id", id}, {"chave", b64(d.first)}, {"nome", d.second}});
    const std::string tmp = *options.state_file + ".tmp";
    {
      // Written under a temporary name and then renamed, so the old state file stays in place
      // while the new one is being written. The enclosing block closes, and so flushes, the stream
      // before the rename.
      std::ofstream out(tmp, std::ios::trunc);
      out << json{{"dispositivos", list}}.dump() << '\n';
      if (!out) return;
    }
    std::rename(tmp.c_str(), options.state_file->c_str());
  }

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object. The accept loop is queued before the thread starts, so run() finds work and does
  // not return at once.
  void start() {
    asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    // Sockets and timers are in use on the service thread, so they are closed there. Stopping the
    // context then makes run() return even though coroutines are still suspended.
    asio::post(io, [this] {
      error_code ignore;
      acceptor->close(ignore);
      for (auto& c : all) {
        if (auto s = c.lock()) s->drop();
      }
      for (auto& [sid, s] : sessions) s.timer->cancel();
      io.stop();
    });
    if (thread.joinable()) thread.join();
    // With the thread joined, this thread may touch the state. Timers, connections and the
    // acceptor refer to the context, so they are released before it is destroyed.
    sessions.clear();
    online.clear();
    all.clear();
    held.clear();
    acceptor.reset();
    io_owner.reset();
  }

  // Runs `f` on the service thread and returns its result.
  template <class F>
  auto call(F f) -> decltype(f()) {
    // The posted handler refers to the task in this stack frame, which stays in place because
    // get() blocks until the task has run. An exception from f is rethrown here in the caller.
    // Must not be used on the service thread: it would wait for work that only that same thread
    // can run.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }

  Options options;
  // Tasks hold the service alive while they run; destroying the context after the thread has
  // stopped destroys the tasks left waiting, which breaks that cycle.
  std::unique_ptr<asio::io_context> io_owner;
  // Bound to *io_owner in the constructor, so it must stay declared after io_owner: members are
  // initialised in declaration order.
  asio::io_context& io;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  LoginScript script;
  std::optional<std::pair<unsigned, std::string>> registration_answer;
  std::map<std::uint64_t, std::pair<std::vector<std::uint8_t>, std::string>>
      devices;  // id -> key, name
  // Keyed by the key's bytes as text: g++ 12 warns (falsely) on the byte-vector comparison.
  std::map<std::string, std::uint64_t> by_key;
  // What each device reported at registration: its system and program version.
  std::map<std::uint64_t, std::pair<std::string, std::string>> device_about;
  std::unique_ptr<AccountApi> accounts;
  // Account requests ("METHOD path") held back until the test lets them through.
  std::set<std::string> holds;
  // One timer per parked request, under the same "METHOD path" key as holds. Cancelling a timer
  // lets its request go on.
  std::map<std::string, std::vector<std::shared_ptr<asio::steady_timer>>> held;
  // Counts requests ever parked under a key; releasing them does not lower it.
  std::map<std::string, std::size_t> held_total;  // under watch_mutex
  static std::string key_text(const std::vector<std::uint8_t>& k) { return {k.begin(), k.end()}; }
  // The logged-in connection of each device. After a change here publish_online() must run, or
  // waiting threads keep seeing the old set.
  std::map<std::uint64_t, std::shared_ptr<Conn>> online;
  // Every WebSocket connection, logged in or not, so that stop() can drop them. Weak pointers, so
  // the list does not keep finished connections alive.
  std::vector<std::weak_ptr<Conn>> all;
  std::size_t registrations = 0;
  std::size_t accepted = 0;
  std::size_t tcp_accepted = 0;
  std::map<std::string, ServedFile> files;
  // Keyed by the full request target, query included.
  std::map<std::string, std::size_t> gets;
  std::mutex watch_mutex;
  std::map<std::uint64_t, std::size_t> pings;   // under watch_mutex
  std::map<std::uint64_t, std::size_t> logins;  // under watch_mutex
  std::vector<std::string> pongs;               // under watch_mutex
  std::condition_variable watch_cv;
  std::set<std::uint64_t> online_ids;  // mirror for waiting threads

  // A request from one device to another, pending until accepted is set. Copies share the same
  // timer.
  struct Session {
    std::uint64_t requester = 0, target = 0;
    bool accepted = false;
    std::shared_ptr<asio::steady_timer> timer;
  };
  std::map<std::string, Session> sessions;

  void publish_online() {
    std::lock_guard lock(watch_mutex);
    online_ids.clear();
    for (auto& [id, c] : online) online_ids.insert(id);
    watch_cv.notify_all();
  }

  // Pending requests count as well as accepted ones, so a device takes part in at most one session
  // at a time.
  bool in_session(std::uint64_t id) const {
    for (auto& [sid, s] : sessions)
      if (s.requester == id || s.target == id) return true;
    return false;
  }

  // Delivers a frame if the device is online and not frozen; otherwise the frame is dropped
  // without a word to the sender.
  void send_to(std::uint64_t id, const std::string& type, json payload) {
    auto it = online.find(id);
    if (it != online.end() && !it->second->frozen)
      it->second->send_text(envelope(type, std::move(payload)));
  }

  // Erasing destroys the entry, so callers copy the ids they still need before calling this.
  // Cancelling the timer keeps the request timeout from firing for a session that is gone.
  void end_session(const std::string& sid) {
    auto it = sessions.find(sid);
    if (it == sessions.end()) return;
    it->second.timer->cancel();
    sessions.erase(it);
  }

  // -- registration ----------------------------------------------------------------------------

  http::response<http::string_body> handle_registration(
      const http::request<http::string_body>& req) {
    // Counts every attempt, including malformed ones and those met with a scripted answer.
    ++registrations;
    http::response<http::string_body> res;
    res.version(req.version());
    res.set(http::field::content_type, "application/json");
    auto answer = [&](unsigned status, std::string body) {
      res.result(status);
      res.body() = std::move(body);
      res.prepare_payload();
      return res;
    };
    // A scripted answer takes the place of the whole registration: the body is not read and no
    // device is stored.
    if (registration_answer) return answer(registration_answer->first, registration_answer->second);
    json body = parse(req.body());
    if (body.is_discarded() || !body.is_object() || !body.contains("public_key") ||
        !body["public_key"].is_string() || !body.contains("name") || !body["name"].is_string() ||
        !body.contains("os") || !body["os"].is_string() || !body.contains("version") ||
        !body["version"].is_string())
      return answer(400, R"({"code":"invalid_request"})");
    auto key = unb64(body["public_key"].get<std::string>());
    if (!key || key->size() != 32) return answer(400, R"({"code":"invalid_request"})");
    // A key belongs to one device. Registering it again creates nothing and reports the id it
    // already has.
    if (auto it = by_key.find(key_text(*key)); it != by_key.end())
      return answer(409, json{{"code", "already_registered"}, {"device_id", it->second}}.dump());
    std::uint64_t id = 0;
    do {
      // Gives a nine-digit id: the random part is 0 to 899999999, so the result runs from
      // 100000000 to 999999999. The loop draws again if the id is taken.
      id = 100000000 + randombytes_uniform(900000000);
    } while (devices.count(id));
    devices[id] = {*key, body["name"].get<std::string>()};
    by_key[key_text(*key)] = id;
    device_about[id] = {body["os"].get<std::string>(), body["version"].get<std::string>()};
    save_devices();
    return answer(201, json{{"device_id", id}}.dump());
  }

  // -- signaling -------------------------------------------------------------------------------

  void on_login(const std::shared_ptr<Conn>& c, const json& p) {
    auto fail = [&](const char* code) { c->send_text(envelope("auth.error", {{"code", code}})); };
    if (!p.is_object() || !p.contains("device_id") || !p["device_id"].is_number_unsigned() ||
        !p.contains("signature") || !p["signature"].is_string())
      return fail("unknown");
    const auto id = p["device_id"].get<std::uint64_t>();
    auto dev = devices.find(id);
    if (dev == devices.end()) return fail("unknown_device");
    auto sig = unb64(p["signature"].get<std::string>());
    // The signed message is the fixed prefix followed directly by the raw nonce bytes, not their
    // base64 text.
    std::vector<std::uint8_t> msg(config::kAuthSigningPrefix.begin(),
                                  config::kAuthSigningPrefix.end());
    msg.insert(msg.end(), c->nonce.begin(), c->nonce.end());
    // The length test must come first, because the verify call takes a bare pointer and reads 64
    // bytes from it.
    if (!sig || sig->size() != 64 ||
        crypto_sign_ed25519_verify_detached(sig->data(), msg.data(), msg.size(),
                                            dev->second.first.data()) != 0)
      return fail("invalid_signature");
    if (auto old = online.find(id); old != online.end() && old->second != c) {
      old->second->send_text(envelope("auth.error", {{"code", "replaced"}}));
      // Queued after the text frame, because the writer sends nothing beyond a close. Codes from
      // 4000 to 4999 are left by the WebSocket standard for private use.
      old->second->send({ScriptFrame::Kind::Close, "replaced", std::uint16_t{4000}});
      forget(old->second);
    }
    c->device_id = id;
    c->authed = true;
    online[id] = c;
    c->send_text(envelope("auth.ok", {{"device_id", id}}));
    {
      std::lock_guard lock(watch_mutex);
      // Raised before publish_online(), whose notify also wakes the threads in wait_logins(). As
      // auth.ok is already queued, a frame a test sends after that wait follows it.
      ++logins[id];
    }
    publish_online();
  }

  void forget(const std::shared_ptr<Conn>& c) {
    if (!c->authed) return;
    auto it = online.find(c->device_id);
    // The device may have logged in again on a newer connection. The entry then belongs to that
    // one and must stay when the older connection ends.
    if (it == online.end() || it->second != c) return;
    online.erase(it);
    publish_online();
    // The ids are gathered first because end_session() erases from the map this loop walks.
    std::vector<std::string> ended;
    for (auto& [sid, s] : sessions)
      if (s.requester == c->device_id || s.target == c->device_id) ended.push_back(sid);
    for (auto& sid : ended) {
      // A copy, since end_session() destroys the entry before the other side is told.
      auto s = sessions[sid];
      const auto other = s.requester == c->device_id ? s.target : s.requester;
      end_session(sid);
      send_to(other, "session.end", {{"session_id", sid}, {"reason", "peer_disconnected"}});
    }
  }

  // Handles a frame from a logged-in device. A session goes from request to accept, then relays
  // signals until one side ends it; a frame that does not fit the session's state or the sender's
  // role is ignored.
  void on_message(const std::shared_ptr<Conn>& c, const std::string& type, const json& p) {
    const auto me = c->device_id;
    auto sid_of = [&]() -> std::string {
      return p.is_object() && p.contains("session_id") && p["session_id"].is_string()
                 ? p["session_id"].get<std::string>()
                 : std::string();
    };
    if (type == "session.request") {
      if (!p.is_object() || !p.contains("target_id") || !p["target_id"].is_number_unsigned()) {
        send_to(me, "session.error", {{"code", "internal"}});
        return;
      }
      const auto target = p["target_id"].get<std::uint64_t>();
      // The first test that matches decides the answer. A device already in a session that asks
      // for an offline target gets target_offline, not busy.
      if (target == me) return send_to(me, "session.error", {{"code", "self_target"}});
      if (!online.count(target)) return send_to(me, "session.error", {{"code", "target_offline"}});
      if (in_session(me)) return send_to(me, "session.error", {{"code", "busy"}});
      if (in_session(target)) return send_to(me, "session.error", {{"code", "target_busy"}});
      const std::string sid = new_uuid();
      Session s{me, target, false,
                std::make_shared<asio::steady_timer>(io, options.request_timeout)};
      // Ends the request if nobody accepts within request_timeout. Cancelling the timer runs this
      // handler with an error, and it then does nothing.
      s.timer->async_wait([this, sid, weak = weak_from_this()](error_code ec) {
        if (ec || !weak.lock()) return;
        auto it = sessions.find(sid);
        // Needed besides the error test: if the timer had already expired when accept or end
        // cancelled it, the handler still runs with no error set.
        if (it == sessions.end() || it->second.accepted) return;
        auto s = it->second;
        end_session(sid);
        send_to(s.requester, "session.error", {{"session_id", sid}, {"code", "timeout"}});
        send_to(s.target, "session.end", {{"session_id", sid}, {"reason", "timeout"}});
      });
      sessions[sid] = s;
      const auto& requester = devices[me];
      send_to(me, "session.pending", {{"session_id", sid}, {"target_id", target}});
      send_to(target, "session.incoming",
              {{"session_id", sid}, {"from_id", me}, {"from_name", requester.second}});
      return;
    }
    const std::string sid = sid_of();
    auto it = sessions.find(sid);
    // A device that is not part of the session gets the same not_found as for an unknown id.
    if (it == sessions.end() || (it->second.requester != me && it->second.target != me)) {
      // A late session.authenticated, for a session that is already gone, gets no reply.
      if (type != "session.authenticated")
        send_to(me, "session.error", {{"session_id", sid}, {"code", "not_found"}});
      return;
    }
    // This reference dies with end_session(), so the branches below use ids copied beforehand.
    Session& s = it->second;
    const auto other = s.requester == me ? s.target : s.requester;
    // Only the target may accept, and only once; a second accept matches no branch.
    if (type == "session.accept" && me == s.target && !s.accepted) {
      s.accepted = true;
      s.timer->cancel();
      json servers = parse(options.ice_servers_json);
      // ICE server text that does not parse is replaced by an empty list, so session.ready still
      // goes out.
      if (servers.is_discarded()) servers = json::array();
      send_to(s.requester, "session.ready",
              {{"session_id", sid},
               {"role", "controller"},
               {"peer_id", s.target},
               {"ice_servers", servers}});
      send_to(s.target, "session.ready",
              {{"session_id", sid},
               {"role", "controlled"},
               {"peer_id", s.requester},
               {"ice_servers", servers}});
    } else if (type == "session.reject" && me == s.target && !s.accepted) {
      const auto requester = s.requester;
      end_session(sid);
      send_to(requester, "session.error", {{"session_id", sid}, {"code", "rejected"}});
    } else if ((type == "signal.sdp" || type == "signal.ice") && s.accepted) {
      // The payload is relayed unchanged. Before the target has accepted, signals are dropped
      // without an error.
      send_to(other, type, p);
    } else if (type == "session.end") {
      end_session(sid);
      send_to(other, "session.end", p);
    }
  }

  static asio::awaitable<void> ws_session(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    // A copy, so set_login_script() affects later connections and not one already in its login.
    const LoginScript script = self->script;
    // The callback is stored inside the connection's own stream, so it holds the connection
    // weakly; a shared_ptr would make a cycle and the connection would never be freed. Pongs are
    // noted even before login, pings only after it, because they are counted by device id.
    c->ws.control_callback([self, weak = std::weak_ptr<Conn>(c)](websocket::frame_type kind,
                                                                 beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard lock(self->watch_mutex);
        self->pongs.emplace_back(payload);
        self->watch_cv.notify_all();
      }
      auto conn = weak.lock();
      if (conn && kind == websocket::frame_type::ping && conn->authed) {
        std::lock_guard lock(self->watch_mutex);
        ++self->pings[conn->device_id];
        self->watch_cv.notify_all();
      }
    });
    for (const auto& f : script.before_challenge) c->send(f);
    asio::steady_timer timer(self->io);
    if (script.challenge_delay.count() > 0) {
      timer.expires_after(script.challenge_delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The connection may have been dropped during the delay.
    if (script.send_challenge && !c->closed) {
      // The size comes from the script, so a test can send a nonce of a length the client does not
      // expect.
      c->nonce.resize(script.nonce_size);
      randombytes_buf(c->nonce.data(), c->nonce.size());
      c->send_text(envelope("auth.challenge", {{"nonce", b64(c->nonce)}}));
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      json frame = parse(beast::buffers_to_string(buffer.data()));
      // A frame that is not an object with a text type is skipped, and the connection goes on.
      if (frame.is_discarded() || !frame.is_object() || !frame.contains("type") ||
          !frame["type"].is_string())
        continue;
      const std::string type = frame["type"].get<std::string>();
      const json payload = frame.contains("payload") ? frame["payload"] : json();
      if (!c->authed) {
        if (type != "auth.response") continue;
        if (script.result_delay.count() > 0) {
          timer.expires_after(script.result_delay);
          // No further frame is read during this delay; the client's next frames wait in the
          // socket.
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // The scripted frame replaces the check in on_login(), so the connection never counts as
        // logged in, and a later auth.response gets the same frame again.
        if (script.result_frame)
          c->send_text(*script.result_frame);
        else
          self->on_login(c, payload);
        continue;
      }
      self->on_message(c, type, payload);
    }
    // A frozen connection stays "online" until the client goes away for good.
    if (!c->frozen) self->forget(c);
    c->closed = true;
  }

  // Serves requests on one TCP connection until it closes, a response ends it, or the client
  // upgrades to a WebSocket.
  static asio::awaitable<void> http_session(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Declared outside the loop because a read may take in the first bytes of the next request,
    // which must be kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Bodies above 1 MiB (1 << 20 = 1048576 bytes) make the read fail, which ends the
      // connection.
      parser.body_limit(1 << 20);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        if (req.target() != "/ws") co_return;
        ++self->accepted;
        // The socket moves into the connection object, so the HTTP stream cannot be used after
        // this and the coroutine ends with the WebSocket session.
        auto c = std::make_shared<Conn>(stream.release_socket());
        self->all.push_back(c);
        auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        co_await ws_session(self, c);
        co_return;
      }
      // GETs below /api/v1/ belong to the account API; the others are served files.
      if (req.method() == http::verb::get &&
          !std::string_view(req.target()).starts_with("/api/v1/")) {
        if (!co_await serve_get(self, stream, req)) co_return;
        continue;
      }
      http::response<http::string_body> res;
      constexpr std::string_view kApi = "/api/v1/";
      const std::string_view target = req.target();
      if (req.method() == http::verb::post && target == "/api/v1/devices") {
        res = self->handle_registration(req);
      } else if (target.starts_with(kApi)) {
        AccountRequest ar;
        ar.method = std::string(req.method_string());
        // Splits the target at the question mark: "/api/v1/items?x=1" has q at 13, so the path is
        // the 5 characters from 8, "items", and the query is "x=1".
        const auto q = target.find('?');
        ar.path = std::string(target.substr(
            kApi.size(), q == std::string_view::npos ? std::string_view::npos : q - kApi.size()));
        if (q != std::string_view::npos) ar.query = std::string(target.substr(q + 1));
        ar.authorization = std::string(req[http::field::authorization]);
        ar.body = req.body();
        // The path here has neither the /api/v1/ prefix nor the query, so a test holds the example
        // above as "GET items". A POST to /api/v1/devices is answered earlier and cannot be held.
        const std::string key = ar.method + " " + ar.path;
        if (self->holds.count(key)) {
          // With the latest possible expiry the timer does not fire by itself; it is a gate that
          // opens when hold_account_requests() cancels it.
          auto gate =
              std::make_shared<asio::steady_timer>(self->io, asio::steady_timer::time_point::max());
          // Nothing suspends between here and the wait below. A release also runs on this thread,
          // so it cannot cancel the timer before the wait has begun, which would be lost.
          self->held[key].push_back(gate);
          {
            std::lock_guard lock(self->watch_mutex);
            ++self->held_total[key];
          }
          self->watch_cv.notify_all();
          auto [gec] = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
          (void)gec;  // cancelled: let through
        }
        // Runs after any hold, so the answer reflects the accounts as they are at release, not at
        // arrival.
        const ScriptedAnswer a = self->accounts->handle(ar);
        res.version(req.version());
        res.result(a.status);
        for (const auto& [k, v] : a.headers) res.set(k, v);
        res.body() = a.body;
        res.prepare_payload();
      } else {
        res.result(http::status::not_found);
        res.version(req.version());
        res.prepare_payload();
      }
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // Writes the head and body by hand, so a file can go without a Content-Length or be cut off.
  // False when the connection is to be closed.
  static asio::awaitable<bool> serve_get(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                                         const http::request<http::string_body>& req) {
    const std::string path(req.target());
    // Counted before the lookup, so requests for paths with no file are included.
    ++self->gets[path];
    ServedFile f;
    if (auto it = self->files.find(path); it != self->files.end()) {
      // A copy, because serve_file() may replace the entry while the write below is suspended.
      f = it->second;
    } else {
      f.status = path == "/atualizacoes/latest.json" ? 204 : 404;
    }
    const bool no_body = f.status == 204;
    std::string head = "HTTP/1.1 " + std::to_string(f.status) + " X\r\n";
    if (!no_body) {
      head += "Content-Type: " + f.content_type + "\r\n";
      // The size of the full body, before any cut. With 1000 bytes and cut_after at 300, the head
      // announces 1000, 300 are sent and the connection closes, so the client sees a broken
      // download.
      if (f.content_length) head += "Content-Length: " + std::to_string(f.body.size()) + "\r\n";
    }
    // Without a Content-Length only the end of the connection marks the end of the body, so it
    // must close. After a cut it must close too, or the client would wait for the missing bytes.
    const bool close = !f.content_length || f.cut_after || !req.keep_alive();
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    std::string body = no_body ? std::string() : f.body;
    // A cut at or beyond the body's size sends the whole body, but the connection still closes.
    if (f.cut_after && *f.cut_after < body.size()) body.resize(*f.cut_after);
    auto [ec, n] = co_await asio::async_write(stream.socket(),
                                              std::array{asio::buffer(head), asio::buffer(body)},
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || close) {
      error_code ignore;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
      co_return false;
    }
    co_return true;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] =
          co_await self->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      // An error, such as the one from stop() closing the acceptor, ends the loop for good.
      if (ec) co_return;
      ++self->tcp_accepted;
      // Spawned and not awaited, so a slow or held connection does not keep others from being
      // accepted.
      asio::co_spawn(self->io, http_session(self, std::move(socket)), asio::detached);
    }
  }
};

// -- public face ---------------------------------------------------------------------------------

ServiceDouble::ServiceDouble(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

ServiceDouble::~ServiceDouble() { impl_->stop(); }

// Read without call(), because the port is set in the constructor and does not change after that.
std::uint16_t ServiceDouble::port() const { return impl_->port; }

std::string ServiceDouble::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

void ServiceDouble::set_login_script(LoginScript script) {
  // Capturing the argument by reference works because call() returns only after the lambda has
  // run.
  impl_->call([&] { impl_->script = std::move(script); });
}

void ServiceDouble::set_registration_answer(
    std::optional<std::pair<unsigned, std::string>> answer) {
  impl_->call([&] { impl_->registration_answer = std::move(answer); });
}

void ServiceDouble::add_device(std::uint64_t id, const std::string& key_b64,
                               const std::string& name) {
  impl_->call([&] {
    auto key = unb64(key_b64).value_or(std::vector<std::uint8_t>{});
    impl_->devices[id] = {key, name};
    // Entered in both maps, as a registration does, so a later registration with this key gets 409
    // and this id.
    impl_->by_key[Impl::key_text(key)] = id;
    impl_->save_devices();
  });
}

// Makes the service go silent for a device. The online map still owns the connection, which keeps
// the socket open after its read loop has ended, and the device still counts as online for
// wait_online() and wait_offline().
bool ServiceDouble::freeze(std::uint64_t id) {
  return impl_->call([&] {
    auto it = impl_->online.find(id);
    if (it == impl_->online.end()) return false;
    // The pending read ends; with nothing reading, pings are never answered. The socket stays
    // open, so the client sees a silent service rather than a closed connection.
    it->second->frozen = true;
    error_code ignore;
    beast::get_lowest_layer(it->second->ws)
        .socket()
        .shutdown(tcp::socket::shutdown_receive, ignore);
    return true;
  });
}

// True means the close frame was handed to the queue, not that the handshake is done. It goes out
// after frames already waiting; use wait_offline() to see the end.
bool ServiceDouble::close_connection(std::uint64_t id, std::optional<std::uint16_t> code,
                                     std::string reason) {
  return impl_->call([&] {
    auto it = impl_->online.find(id);
    if (it == impl_->online.end()) return false;
    it->second->send({ScriptFrame::Kind::Close, reason, code});
    return true;
  });
}

bool ServiceDouble::drop_connection(std::uint64_t id) {
  return impl_->call([&] {
    auto it = impl_->online.find(id);
    if (it == impl_->online.end()) return false;
    // A copy, since forget() erases the map entry that the iterator points to.
    auto c = it->second;
    c->drop();
    // Called here and not left to the read loop, so the device is already offline and its session
    // partner has been notified when this returns. The later call from ws_session finds no entry
    // and does nothing.
    impl_->forget(c);
    return true;
  });
}

// The text goes out exactly as given, with no envelope or check, so a test can send malformed
// frames. True says the device was online, not that the frame arrived.
bool ServiceDouble::send_frame(std::uint64_t id, std::string text) {
  return impl_->call([&] {
    auto it = impl_->online.find(id);
    if (it == impl_->online.end()) return false;
    it->second->send_text(std::move(text));
    return true;
  });
}

// Waits on the mirror set and not through call(), so the service thread stays free to process the
// login being waited for. False means the time ran out.
bool ServiceDouble::wait_online(std::uint64_t id, std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->watch_mutex);
  return impl_->watch_cv.wait_for(lock, bound, [&] { return impl_->online_ids.count(id) > 0; });
}

bool ServiceDouble::wait_offline(std::uint64_t id, std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->watch_mutex);
  return impl_->watch_cv.wait_for(lock, bound, [&] { return impl_->online_ids.count(id) == 0; });
}

std::size_t ServiceDouble::registrations() const {
  return impl_->call([&] { return impl_->registrations; });
}

std::size_t ServiceDouble::pings_from(std::uint64_t id) const {
  std::lock_guard lock(impl_->watch_mutex);
  // Indexing adds a zero entry for an unknown id, so even this read changes the map and needs the
  // lock.
  return impl_->pings[id];
}

// The count runs from the start of the service, not from this call: to wait for a reconnect after
// the first login, pass 2.
bool ServiceDouble::wait_logins(std::uint64_t id, std::size_t count,
                                std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->watch_mutex);
  return impl_->watch_cv.wait_for(lock, bound, [&] { return impl_->logins[id] >= count; });
}

// Matches a pong from any connection, including one that arrived before the call, so a test should
// use a different payload for each ping.
bool ServiceDouble::wait_pong(const std::string& payload, std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->watch_mutex);
  return impl_->watch_cv.wait_for(lock, bound, [&] {
    return std::find(impl_->pongs.begin(), impl_->pongs.end(), payload) != impl_->pongs.end();
  });
}

bool ServiceDouble::wait_pings(std::uint64_t id, std::size_t count,
                               std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->watch_mutex);
  return impl_->watch_cv.wait_for(lock, bound, [&] { return impl_->pings[id] >= count; });
}

// The path must equal the request target, leading slash and any query included. An entry already
// there is replaced.
void ServiceDouble::serve_file(std::string path, ServedFile file) {
  impl_->call([&] { impl_->files[std::move(path)] = std::move(file); });
}

std::size_t ServiceDouble::gets_of(const std::string& path) const {
  return impl_->call([&] {
    auto it = impl_->gets.find(path);
    return it == impl_->gets.end() ? std::size_t{0} : it->second;
  });
}

// Holding affects requests that arrive from now on. Releasing lets every request parked under this
// key proceed and stops holding new ones.
void ServiceDouble::hold_account_requests(const std::string& method_and_path, bool hold) {
  impl_->call([&] {
    if (hold) {
      impl_->holds.insert(method_and_path);
      return;
    }
    impl_->holds.erase(method_and_path);
    for (auto& t : impl_->held[method_and_path]) t->cancel();
    impl_->held.erase(method_and_path);
  });
}

// Counts requests held since the start, including those already released: after one hold and
// release, the next held request is number 2.
bool ServiceDouble::wait_held(const std::string& method_and_path, std::size_t count,
                              std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->watch_mutex);
  return impl_->watch_cv.wait_for(lock, bound,
                                  [&] { return impl_->held_total[method_and_path] >= count; });
}

// The function runs on the service thread, where it may use the account API without a lock. It
// must not call methods of the double that go through call(), or both would wait forever.
void ServiceDouble::with_accounts(const std::function<void(AccountApi&)>& f) {
  impl_->call([&] { f(*impl_->accounts); });
}

// Counts upgrade requests to /ws, each added before its handshake has finished.
std::size_t ServiceDouble::connections_accepted() const {
  return impl_->call([&] { return impl_->accepted; });
}

// Counts TCP connections of every kind, so several requests over one kept-alive connection add
// just one.
std::size_t ServiceDouble::tcp_connections_accepted() const {
  return impl_->call([&] { return impl_->tcp_accepted; });
}

}  // namespace ondix::testing
