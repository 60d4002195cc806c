// The only translation unit of the shell that includes Beast.
#include "shell/bridge_server.h"

#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <map>

#include "core/base/base64.h"
#include "core/base/log.h"
#include "shell/body_limit.h"
#include "shell/page_message.h"
#include "shell/peer_user.h"
#include "shell/request_guard.h"

namespace ondix::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

spdlog::logger& bridge_server_log() { return log::get("ondix_viewer::shell"); }

// `text` as the text of an HTML element.
std::string html_text(std::string_view text) {
  // Each character is replaced on its own, so "a<b & c" becomes "a&lt;b &amp; c". Quotes pass
  // unchanged, so the result fits between tags but not inside an attribute value.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Raw IPC bodies carry batches of file blocks and recording chunks.
constexpr std::size_t kMaxBody = kMaxRawBody;
constexpr auto kHttpIdle = std::chrono::seconds(120);
// Out of descriptors, the listening socket stays readable and accept fails at once: wait before
// trying again instead of spinning, growing the wait while it lasts.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(20);
// With doubling from 20 ms the waits run 20, 40, 80, 160, 320, 640 and then stay at 1000 ms.
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);

// Every descriptor the bridge owns stays out of the processes the program starts.
void close_on_exec(int fd) {
  // The present flags are read first so that setting one bit keeps the others. A failure is
  // ignored: the descriptor still works for this process.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Tells apart the accept errors that last until something is released (descriptors of the process
// or the system, buffers, memory). The accept loop waits on these and retries at once on others.
bool out_of_resources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// Compact output. Invalid UTF-8 in a string is replaced instead of making the dump throw, so an
// odd byte in a command's value cannot end the coroutine that is sending it.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A page's call, by its window and command name only: a page that seems to have sent nothing is
// then told apart from a call the program left unanswered. Arguments and bodies may hold secrets
// and never reach the log; a name that is not a plain one is not written as it came.
void log_call_received(std::string_view window, std::string_view command) {
  constexpr std::string_view kNotPlain = "(nome inválido)";
  bridge_server_log().debug("comando recebido janela={} comando={}",
                            is_plain_name(window) ? window : kNotPlain,
                            is_plain_name(command) ? command : kNotPlain);
}

// Builds the reply to a page's call; the page matches it by `id`. With id 7, the JSON text
// {"b":1,"a":2} gives {"id":7,"ok":{"b":1,"a":2}}, a rejection gives an "err" member and raw bytes
// travel as base64 in "bytes". The JSON text is pasted in unchecked, so it must be one complete
// JSON value.
std::string answer_frame(std::uint64_t id, const IpcAnswer& a) {
  // The text goes out as the program wrote it: a parse and dump would sort its keys.
  if (a.kind == IpcAnswer::Kind::json_text)
    return "{\"id\":" + std::to_string(id) + ",\"ok\":" + a.bytes + "}";
  Json j = Json::object();
  j["id"] = id;
  switch (a.kind) {
    case IpcAnswer::Kind::value:
      j["ok"] = a.value;
      break;
    case IpcAnswer::Kind::rejection:
      j["err"] = a.value;
      break;
    case IpcAnswer::Kind::bytes:
      j["bytes"] = base64_encode(std::string_view(a.bytes));
      break;
    // Neither kind comes this far: JSON text returned above, and callers filter out dropped
    // answers. The cases keep the switch complete.
    case IpcAnswer::Kind::json_text:
    case IpcAnswer::Kind::dropped:
      break;
  }
  return dump(j);
}

}  // namespace

// The frame is built once and shared by pointer, so sending it to several windows neither
// serializes nor copies it again.
std::shared_ptr<const std::string> event_frame(std::string_view name, const Json& payload) {
  Json j = Json::object();
  j["event"] = name;
  j["payload"] = payload;
  return std::make_shared<const std::string>(dump(j));
}

std::shared_ptr<const std::string> event_frame_text(std::string_view name,
                                                    std::string_view payload_json) {
  // Serializing the object with only the name gets its escaping right; the payload is then spliced
  // in: {"event":"x"} loses its brace and becomes {"event":"x","payload":1}. The payload must
  // already be one valid JSON value, as it is not parsed here.
  std::string frame = dump(Json{{"event", name}});
  frame.pop_back();  // the closing brace
  frame += ",\"payload\":";
  frame += payload_json;
  frame += '}';
  return std::make_shared<const std::string>(std::move(frame));
}

// One window's websocket. The coroutine reading from it owns it, and a write in progress holds it
// too; the server's map and pending calls keep weak pointers only. Its members have no lock, so
// they are touched on the server's executor alone.
struct WsSession : std::enable_shared_from_this<WsSession> {
  WsSession(beast::tcp_stream&& s, std::string l, std::string inst, ConnectionId i)
      : ws(std::move(s)), label(std::move(l)), instance(std::move(inst)), id(i) {}

  websocket::stream<beast::tcp_stream> ws;
  std::string label;
  std::string instance;
  ConnectionId id;
  // The front frame is the one being written and stays here until the write ends, because the
  // socket reads straight from its string.
  std::deque<std::shared_ptr<const std::string>> queue;
  bool writing = false;
  bool closed = false;

  // On the server's executor.
  void send(std::shared_ptr<const std::string> frame) {
    // Answers may arrive after the connection ended; they are dropped silently.
    if (closed) return;
    // The count includes the frame being written. A page that stops reading would otherwise make
    // the queue grow without end, so its connection is given up instead.
    if (queue.size() >= BridgeServer::kMaxQueuedFrames) {
      bridge_server_log().warn("janela não lê as mensagens; conexão encerrada janela={}", label);
      close();
      return;
    }
    queue.push_back(std::move(frame));
    // The websocket allows one write at a time. While one runs, its completion handler picks up
    // the new frame, which also keeps frames in the order they were sent.
    if (!writing) write_next();
  }
  void write_next() {
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(*queue.front()),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     self->queue.pop_front();
                     if (ec) {
                       // After a failed write the remaining frames are left unsent and `closed`
                       // keeps new ones out; the reading coroutine does the rest of the cleanup.
                       self->closed = true;
                       self->writing = false;
                       return;
                     }
                     if (!self->queue.empty())
                       self->write_next();
                     else
                       self->writing = false;
                   });
  }
  // Ends the TCP connection without a websocket closing handshake, which a page that no longer
  // reads would not answer. The pending read then fails, and that is what removes the session and
  // reports the disconnection.
  void close() {
    closed = true;
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

// A connection still speaking HTTP. Its session coroutine owns it; the server's lists hold weak
// pointers, so an entry may outlive its connection and must be locked before use.
struct HttpConn {
  explicit HttpConn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool trusted = false;  // a request on it carried the secret
  // Only closes the socket: the pending read or write then completes with an error and the session
  // coroutine leaves its loop and frees the object.
  void drop() {
    error_code ec;
    stream.socket().close(ec);
  }
};

// The server's state and coroutines. It is held by shared pointer because each long-running
// coroutine and posted task keeps it alive, possibly past the BridgeServer itself. Nothing here is
// locked: calls from elsewhere are posted to `ex`.
struct BridgeServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, std::shared_ptr<LaunchAuth> a, AssetTable t, BridgeHandlers h,
       BridgeLimits l)
      : ex(e), acceptor(e), auth(std::move(a)), assets(t), handlers(std::move(h)), limits(l) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<LaunchAuth> auth;
  AssetTable assets;
  BridgeHandlers handlers;
  BridgeLimits limits;
  std::uint16_t port = 0;
  // Filled by listen() once the port is known, before the first connection is accepted; requests
  // are checked against `host` and `origin`, and `policy` goes to the pages.
  std::string host, origin, policy;
  std::map<ConnectionId, std::weak_ptr<WsSession>> sessions;
  std::vector<std::weak_ptr<HttpConn>> http_conns;
  std::deque<std::weak_ptr<HttpConn>> untrusted;  // in the order they were accepted
  // Grows by one per websocket and is not reused, so a late message about an old connection cannot
  // be taken for a new one.
  ConnectionId next_id = 1;
  bool stopped = false;
  // Shared by both warnings about a peer's owner, so one of them is written at most once per
  // server instead of once per connection.
  bool foreign_logged = false;
  bool diag_tried = false;
  int diag = -1;  // the NETLINK_SOCK_DIAG socket that tells a peer's owner

  ~Impl() {
    if (diag >= 0) ::close(diag);
  }

  asio::awaitable<void> accept_loop() {
    // Keeps the server alive while the coroutine is suspended, as its frame uses members through
    // `this`.
    auto self = shared_from_this();
    asio::steady_timer pause(ex);
    auto backoff = kAcceptBackoffFirst;
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor ends the pending accept with operation_aborted; `stopped` covers a
      // connection that was accepted just before the close.
      if (stopped || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (!out_of_resources(ec)) continue;
        // The wait has its first value only at the start of a shortage, so one shortage logs one
        // line however long it lasts.
        if (backoff == kAcceptBackoffFirst)
          bridge_server_log().warn("ponte sem recursos para novas conexões erro={}", ec.message());
        // Make room at the expense of the oldest connections that never showed the secret; the
        // pages' own keep being served meanwhile.
        drop_untrusted(untrusted_count() / 2);
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        backoff = std::min(backoff * 2, kAcceptBackoffMax);
        continue;
      }
      // A successful accept ends the shortage: the next one starts again from the short wait and
      // is logged again.
      backoff = kAcceptBackoffFirst;
      // A refused connection costs nothing past the question of its owner.
      if (!from_own_user(sock)) {
        error_code ignored;
        sock.close(ignored);
        continue;
      }
      // Done before the connection is served, since a command it carries may start a process that
      // would inherit the descriptor.
      close_on_exec(sock.native_handle());
      auto conn = std::make_shared<HttpConn>(std::move(sock));
      // Makes room for the newcomer: with a limit of 8, at most 7 older ones stay and the new one
      // is the eighth. The oldest go first. At a limit of 0 the older ones all close and the new
      // one is still served.
      drop_untrusted(limits.untrusted > 0 ? limits.untrusted - 1 : 0);
      // Finished connections leave expired entries behind; clearing them at each accept keeps the
      // list near the number of open connections.
      std::erase_if(http_conns, [](auto& w) { return w.expired(); });
      http_conns.push_back(conn);
      untrusted.push_back(conn);
      asio::co_spawn(ex, http_session(conn), asio::detached);
    }
  }

  // Only the program's own user may talk to the bridge: anyone else's connection is closed
  // before a byte of it is read.
  bool from_own_user(tcp::socket& sock) {
    error_code rec, lec;
    const auto remote = sock.remote_endpoint(rec);
    const auto local = sock.local_endpoint(lec);
    // The lookup needs both ends of the connection. If the client is already gone or an end is not
    // IPv4, the owner cannot be established and the connection is refused.
    if (rec || lec || !remote.address().is_v4() || !local.address().is_v4()) return false;
    const auto client = remote.address().to_v4().to_uint();
    const auto server = local.address().to_v4().to_uint();
    if (!diag_tried) {
      // Set before the attempt, so a system that refuses this socket is asked once and later
      // connections go straight to the tables.
      diag_tried = true;
      diag = open_diag_socket();
    }
    // The kernel is asked about the one socket; reading the whole socket tables for every
    // connection would let a flood of them from anyone stall the bridge.
    bool answered = false;
    auto uid = tcp_client_uid_diag(diag, client, remote.port(), server, local.port(), &answered);
    bool tables = true;
    // The slower route through the socket tables is taken only when the kernel gave no answer. An
    // answer that names no owner is final and leads to the refusal below.
    if (!answered) uid = tcp_client_uid(client, remote.port(), server, local.port(), &tables);
    if (!answered && !tables) {
      // A system without the socket tables cannot tell; the secret still guards every request.
      if (!foreign_logged)
        bridge_server_log().warn(
            "sem tabelas de sockets do sistema; a ponte não confere o usuário");
      foreign_logged = true;
      return true;
    }
    if (uid && *uid == ::geteuid()) return true;
    if (!foreign_logged) {
      bridge_server_log().warn("conexão de outro usuário do sistema recusada pela ponte uid={}",
                               uid ? std::to_string(*uid) : std::string("desconhecido"));
      foreign_logged = true;
    }
    return false;
  }

  // Keeping as many as there are closes none; the call only clears out entries that are gone or
  // have since become trusted, so the size counts real candidates.
  std::size_t untrusted_count() {
    drop_untrusted(untrusted.size());
    return untrusted.size();
  }

  // Closes the oldest connections that have not shown the secret until at most `keep` remain.
  void drop_untrusted(std::size_t keep) {
    // Trusted connections leave the list here, before anything is closed, so a page's own
    // connection is never picked. The order of the rest is kept, which makes the front the oldest:
    // with 5 left and `keep` 2, the first 3 are closed.
    std::erase_if(untrusted, [](auto& w) {
      auto c = w.lock();
      return !c || c->trusted;
    });
    while (untrusted.size() > keep) {
      if (auto c = untrusted.front().lock()) c->drop();
      untrusted.pop_front();
    }
  }

  template <class Res>
  asio::awaitable<bool> write(HttpConn& c, Res& res) {
    // Sets the length header from the body, so the body must be complete before this call. `res`
    // lives in the caller's frame, which stays suspended until the write is over.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(c.stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Refusals say nothing beyond their status.
  asio::awaitable<bool> refuse(HttpConn& c, http::status st, unsigned version) {
    // The connection closes after a refusal, because a body may still be unread on it and would be
    // taken for the next request. The false result tells the caller to leave its loop.
    http::response<http::string_body> res{st, version};
    res.keep_alive(false);
    co_await write(c, res);
    co_return false;
  }

  // A window waits on its start address (no code) until the shell sends it on to its page: the
  // answer is still a refusal, with nothing in it but the window's title. Any other unauthorized
  // request is refused bare. False when the connection cannot carry another request.
  asio::awaitable<bool> answer_start_address(HttpConn& c,
                                             const http::request<http::string_body>& req,
                                             unsigned version) {
    const std::string_view target = req.target();
    const auto label = query_param(target, "janela");
    std::string title;
    // Each condition narrows the exception: a GET of the launch path, no code, a plain window name
    // and a handler that knows a title for it. If one fails, the title stays empty and the bare
    // refusal goes out.
    if (req.method() == http::verb::get && target.substr(0, target.find('?')) == kLaunchPath &&
        !query_param(target, "codigo") && label && is_plain_name(*label) && handlers.window_title)
      title = handlers.window_title(std::string(*label));
    if (title.empty()) co_return co_await refuse(c, http::status::unauthorized, version);
    http::response<http::string_body> res{http::status::unauthorized, version};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    // The answer goes to a client without the secret, so the page may load and run nothing; only
    // the escaped title is in it.
    res.set("Content-Security-Policy", "default-src 'none'");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>" +
                 html_text(title) + "</title></html>";
    res.keep_alive(false);
    co_await write(c, res);
    co_return false;
  }

  asio::awaitable<void> http_session(std::shared_ptr<HttpConn> conn) {
    auto self = shared_from_this();
    // Outlives each request on purpose: a read may take bytes beyond the head, and these belong to
    // its body or to the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      // The head is taken whatever length it announces: a body past the limit is answered, not
      // cut off with the connection.
      parser.body_limit(boost::none);
      // Only the head is read before the gate: a body is never taken from a connection that
      // has not shown the secret.
      conn->stream.expires_after(conn->trusted ? std::chrono::milliseconds(kHttpIdle)
                                               : limits.first_request);
      auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      RequestFacts facts;
      {
        const auto& head = parser.get();
        facts.method = head.method_string();
        facts.target = head.target();
        facts.host = head[http::field::host];
        // Set only when the header is present, so the check can treat a missing origin differently
        // from an empty one.
        if (auto it = head.find(http::field::origin); it != head.end()) facts.origin = it->value();
        facts.cookie = head[http::field::cookie];
        facts.websocket_upgrade = websocket::is_upgrade(head);
      }
      // Every request passes here, also on a connection already trusted. Nothing below acts on a
      // request before its verdict is looked at.
      const auto verdict = check_request(*auth, host, origin, facts);
      const auto version = parser.get().version();
      bool too_large = false;
      if (verdict.kind == GuardResult::Kind::allow) {
        // From now on the connection has the long deadline and is not closed to make room. A
        // launch verdict does not set this: the client first has to come back with the cookie.
        conn->trusted = true;
        // A request without a body is complete once its head is read; reading again would wait for
        // data that never comes.
        if (!parser.is_done()) {
          conn->stream.expires_after(kHttpIdle);
          const auto length = parser.content_length();
          // A body of exactly 33554432 bytes is still read in full; one byte more is discarded. A
          // chunked body announces no length, so it takes the other branch, where the parser's
          // limit ends the connection if it is exceeded.
          if (length && *length > kMaxBody) {
            // Read and dropped: the page, still sending it, then reads the answer instead of
            // finding the connection reset.
            too_large = true;
            if (!co_await discard_body(*conn, buffer, *length)) break;
          } else {
            parser.body_limit(kMaxBody);
            auto [bec, bn] = co_await http::async_read(conn->stream, buffer, parser,
                                                       asio::as_tuple(asio::use_awaitable));
            if (bec) break;
          }
        }
      }
      // The reading deadline must not cut off what follows: a command may take long to answer, and
      // an upgraded connection has the websocket's own timeouts.
      conn->stream.expires_never();
      auto req = parser.release();
      if (verdict.kind == GuardResult::Kind::forbidden) {
        co_await refuse(*conn, http::status::forbidden, version);
        break;
      }
      if (verdict.kind == GuardResult::Kind::unauthorized) {
        if (!co_await answer_start_address(*conn, req, version)) break;
        continue;
      }
      if (verdict.kind == GuardResult::Kind::launch) {
        // The redirect sets the cookie and sends the window to a location without the code; the
        // next request is then recognized by the cookie.
        http::response<http::string_body> res{http::status::found, version};
        res.set(http::field::location, verdict.location);
        res.set(http::field::set_cookie, auth->set_cookie_header());
        res.set(http::field::cache_control, "no-store");
        // A body sent with it was never read: the connection cannot carry another request.
        const bool keep = req.keep_alive() && parser.is_done();
        res.keep_alive(keep);
        if (!co_await write(*conn, res) || !keep) break;
        continue;
      }
      const std::string_view target = req.target();
      const auto path = target.substr(0, target.find('?'));
      if (facts.websocket_upgrade) {
        // An upgrade is accepted on this path alone. The query must carry a plain window name; the
        // page instance may be missing, but if present it must be plain too.
        if (path != "/ipc/ws") {
          co_await refuse(*conn, http::status::not_found, version);
          break;
        }
        auto label = std::string(query_param(target, "janela").value_or(""));
        if (!is_plain_name(label)) {
          co_await refuse(*conn, http::status::bad_request, version);
          break;
        }
        const auto instance = query_param(target, "instancia").value_or("");
        if (!instance.empty() && !is_plain_name(instance)) {
          co_await refuse(*conn, http::status::bad_request, version);
          break;
        }
        co_await run_websocket(std::move(conn), std::move(req), std::move(label),
                               std::string(instance));
        // The connection was moved into the websocket, so the shutdown after the loop must not be
        // reached: `conn` no longer points to anything.
        co_return;
      }
      // Tested before the general "/ipc/" branch, so this path is never taken for a command. Both
      // window and instance are required here, so the handler can tell which load of the page is
      // leaving.
      if (req.method() == http::verb::post && path == kLeavingPath) {
        const auto label = query_param(target, "janela");
        const auto instance = query_param(target, "instancia");
        if (!label || !instance || !is_plain_name(*label) || !is_plain_name(*instance)) {
          co_await refuse(*conn, http::status::bad_request, version);
          break;
        }
        if (handlers.page_leaving)
          handlers.page_leaving(std::string(*label), std::string(*instance));
        http::response<http::string_body> res{http::status::no_content, version};
        res.keep_alive(req.keep_alive() && !too_large);
        if (!co_await write(*conn, res) || !res.keep_alive()) break;
        continue;
      }
      if (req.method() == http::verb::post && path.starts_with("/ipc/")) {
        // The command is what follows the prefix, without the query: "/ipc/abrir?x=1" calls
        // "abrir". This comes before the size refusal below so that the command itself answers an
        // oversized body.
        if (!co_await raw_call(*conn, req, std::string(path.substr(5)), too_large)) break;
        continue;
      }
      if (too_large) {
        co_await refuse(*conn, http::status::payload_too_large, version);
        break;
      }
      // Only GET reaches the embedded files; other methods, HEAD among them, get 405.
      if (req.method() != http::verb::get) {
        co_await refuse(*conn, http::status::method_not_allowed, version);
        break;
      }
      const bool br = accepts_brotli(req[http::field::accept_encoding]);
      HttpAnswer a = serve_asset(assets, target, br, policy);
      http::response<http::string_body> res{static_cast<http::status>(a.status), version};
      for (auto& [k, v] : a.headers) res.set(k, v);
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = std::move(a.body);
      res.keep_alive(req.keep_alive());
      if (!co_await write(*conn, res) || !req.keep_alive()) break;
    }
    // The socket may already have been closed from outside by drop() or by the shutdown of the
    // server, so errors here mean nothing.
    error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Reads and drops a body of `length` bytes, part of which may already be in `buffer`.
  asio::awaitable<bool> discard_body(HttpConn& c, beast::flat_buffer& buffer,
                                     std::uint64_t length) {
    // The read of the head may have taken the start of the body along. That part is used up first,
    // and no more than `length`, so bytes of a following request stay in the buffer.
    const auto held = std::min<std::uint64_t>(buffer.size(), length);
    buffer.consume(static_cast<std::size_t>(held));
    length -= held;
    std::vector<char> sink(64 * 1024);
    while (length > 0) {
      // The last read is cut to what is left: for 70000 bytes the reads ask for at most 65536 and
      // then the rest. The deadline set by the caller covers the whole body, as it is not renewed
      // between reads.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sink.size(), length));
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink.data(), want),
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      length -= n;
    }
    co_return true;
  }

  // A body past the limit (`too_large`) reaches the command as an empty raw body marked so
  // (body_limit.h); the connection then closes.
  asio::awaitable<bool> raw_call(HttpConn& conn, http::request<http::string_body>& req,
                                 std::string command, bool too_large) {
    using Channel = asio::experimental::concurrent_channel<void(error_code, IpcAnswer)>;
    // The answer may come from any thread, and even before invoke() returns. The one slot holds it
    // until this coroutine starts to receive, so try_send does not lose it.
    auto ch = std::make_shared<Channel>(ex, 1);
    IpcCall call;
    call.window = std::string(req["x-ox-janela"]);
    log_call_received(call.window, command);
    call.command = std::move(command);
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    // These are views into `req`, which the caller keeps alive; moving the body out below leaves
    // the header fields in place.
    for (const auto& f : req) headers.emplace_back(f.name_string(), f.value());
    if (too_large) headers.emplace_back(kBodyTooLargeHeader, std::string_view());
    // Without a content type the body is raw bytes: empty when it was too large.
    const std::string_view content_type =
        too_large ? std::string_view() : std::string_view(req[http::field::content_type]);
    auto payload = raw_call_payload(content_type, std::move(req.body()), headers);
    if (!payload) {
      co_await refuse(conn, http::status::bad_request, req.version());
      co_return false;
    }
    call.payload = std::move(*payload);
    call.resolver =
        std::make_shared<Resolver>([ch](IpcAnswer a) { ch->try_send(error_code{}, std::move(a)); });
    // `invoke` must be set: unlike the optional handlers, it is called without a test. There is no
    // time limit on the answer; the coroutine stays suspended until one arrives.
    handlers.invoke(std::move(call));
    auto [ec, answer] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    // A dropped call gets no response at all: the connection closes and the page sees its request
    // fail.
    if (ec || answer.kind == IpcAnswer::Kind::dropped) co_return false;
    // A rejection is told apart by status 422 with its JSON value as the body. The content type
    // separates raw bytes from JSON.
    http::response<http::string_body> res{answer.kind == IpcAnswer::Kind::rejection
                                              ? http::status::unprocessable_entity
                                              : http::status::ok,
                                          req.version()};
    if (answer.kind == IpcAnswer::Kind::bytes) {
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = std::move(answer.bytes);
    } else if (answer.kind == IpcAnswer::Kind::json_text) {
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(answer.bytes);
    } else {
      res.set(http::field::content_type, "application/json");
      res.body() = dump(answer.value);
    }
    res.set(http::field::cache_control, "no-store");
    // After an oversized body the connection is closed even though that body was read to its end.
    const bool keep = req.keep_alive() && !too_large;
    res.keep_alive(keep);
    co_return co_await write(conn, res) && keep;
  }

  asio::awaitable<void> run_websocket(std::shared_ptr<HttpConn> conn,
                                      http::request<http::string_body> req, std::string label,
                                      std::string instance) {
    auto self = shared_from_this();
    // Takes over the TCP stream, so the HttpConn left behind has no live socket and the session is
    // the one to close from here on.
    auto session = std::make_shared<WsSession>(std::move(conn->stream), std::move(label),
                                               std::move(instance), next_id++);
    // 30 seconds for the handshake and 60 without traffic; the last value turns on pings, so a
    // quiet page that still responds is kept and a vanished one is noticed.
    websocket::stream_base::timeout opt{std::chrono::seconds(30), std::chrono::seconds(60), true};
    session->ws.set_option(opt);
    session->ws.read_message_max(kMaxBody);
    auto [aec] = co_await session->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    // The server may have stopped during the handshake, when this session was not in the map yet
    // and so was not closed with the others.
    if (aec || stopped) co_return;
    // Registered before the handler is told, so frames it sends in response find the session.
    sessions[session->id] = session;
    if (handlers.connected) handlers.connected(session->id, session->label, session->instance);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await session->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Only text messages have a meaning; binary ones are read and ignored.
      if (session->ws.got_text()) on_message(session, beast::buffers_to_string(buffer.data()));
      // Must follow each message, or the next one would be appended to it and parsed together with
      // it.
      buffer.consume(buffer.size());
    }
    // Closed and unregistered before the handler runs, so nothing it sends can reach this
    // connection. This is also the way out after close(), so each reported connection gets its
    // disconnection reported.
    session->closed = true;
    sessions.erase(session->id);
    if (handlers.disconnected) handlers.disconnected(session->id, session->label);
  }

  void on_message(const std::shared_ptr<WsSession>& s, const std::string& text) {
    auto msg = read_page_message(text);
    if (auto* page_call = std::get_if<PageCall>(&msg)) {
      log_call_received(s->label, page_call->command);
      const std::uint64_t id = page_call->id;
      IpcCall call;
      call.window = s->label;
      call.command = std::move(page_call->command);
      call.payload = std::move(page_call->args);
      // A slow command must not keep a closed window's session alive; if it is gone when the
      // answer comes, the answer is discarded.
      std::weak_ptr<WsSession> weak = s;
      call.resolver = std::make_shared<Resolver>([weak, id, ex = ex](IpcAnswer a) {
        // No frame goes out for a dropped call, so the page gets nothing for that id.
        if (a.kind == IpcAnswer::Kind::dropped) return;
        auto frame = std::make_shared<const std::string>(answer_frame(id, a));
        // The resolver may run on any thread, while the session's queue belongs to the executor.
        // The frame is serialized before the hop, so only the sending happens there.
        asio::post(ex, [weak, frame] {
          if (auto s = weak.lock()) s->send(frame);
        });
      });
      handlers.invoke(std::move(call));
      return;
    }
    if (auto* op = std::get_if<PageWindowOp>(&msg)) {
      // Window operations are answered at once, without a resolver. With no handler set, they are
      // rejected.
      auto [value, rejected] = handlers.window_op
                                   ? handlers.window_op(s->label, op->op)
                                   : std::pair<Json, bool>{Json("not allowed"), true};
      IpcAnswer a{
          rejected ? IpcAnswer::Kind::rejection : IpcAnswer::Kind::value, std::move(value), {}};
      s->send(std::make_shared<const std::string>(answer_frame(op->id, a)));
      return;
    }
    // Anything else that was parsed, including a message that made no sense, is ignored and the
    // connection goes on.
    if (auto* window = std::get_if<PageWindowMessage>(&msg); window && handlers.window_message)
      handlers.window_message(s->id, s->label, window->message);
  }

  void close_everything() {
    // Set first, so that coroutines resuming after this turn see it and start nothing new.
    stopped = true;
    error_code ec;
    acceptor.close(ec);
    // close() leaves the map alone; each session erases itself later when its read fails, so the
    // iteration stays valid.
    for (auto& [id, w] : sessions)
      if (auto s = w.lock()) s->close();
    for (auto& w : http_conns)
      if (auto c = w.lock()) c->stream.socket().close(ec);
  }
};

BridgeServer::BridgeServer(asio::any_io_executor ex, std::shared_ptr<LaunchAuth> auth,
                           AssetTable assets, BridgeHandlers handlers, BridgeLimits limits)
    : impl_(std::make_shared<Impl>(ex, std::move(auth), assets, std::move(handlers), limits)) {}

// Only listening ends here. Open connections hold the implementation themselves and go on until
// their clients leave or stop() closes them.
BridgeServer::~BridgeServer() {
  error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t BridgeServer::listen(std::uint16_t preferred) {
  auto& acc = impl_->acceptor;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // Each step runs only if those before it succeeded. On failure the acceptor is closed again, so
  // a second attempt can open it anew.
  auto try_bind = [&](std::uint16_t p) {
    error_code ec;
    acc.open(tcp::v4(), ec);
    if (!ec) close_on_exec(acc.native_handle());
    // Lets a restarted program take the same port again while old connections on it are still
    // timing out.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(tcp::endpoint(loopback, p), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acc.close();
    return !ec;
  };
  if (!(preferred != 0 && try_bind(preferred))) {
    if (preferred != 0)
      bridge_server_log().info("porta preferida ocupada; usando outra porta={}", preferred);
    // Port 0 lets the system choose a free one, which is why the real port is read back below. If
    // even this fails there is no bridge, and the caller gets an exception.
    if (!try_bind(0)) throw std::runtime_error("não foi possível abrir a ponte local");
  }
  impl_->port = acc.local_endpoint().port();
  impl_->host = "127.0.0.1:" + std::to_string(impl_->port);
  impl_->origin = "http://" + impl_->host;
  impl_->policy =
      std::string(kBasePolicy) + "; connect-src " + impl_->origin + " ws://" + impl_->host;
  // Started last: the accepted requests are checked against the strings set above.
  asio::co_spawn(impl_->ex, impl_->accept_loop(), asio::detached);
  return impl_->port;
}

std::uint16_t BridgeServer::port() const { return impl_->port; }
std::string BridgeServer::origin() const { return impl_->origin; }
std::string BridgeServer::policy() const { return impl_->policy; }

// The address a window can wait on: it has no code, so it grants nothing. `page` and `label` are
// put in as given and must already be fit for a query.
std::string BridgeServer::start_url(std::string_view page, std::string_view label) const {
  std::string url = impl_->origin;
  url += kLaunchPath;
  url += "?pagina=";
  url += page;
  url += "&janela=";
  url += label;
  return url;
}

// Takes a new code from the auth object at each call, so it belongs to the moment the window is
// really sent to its page. The arguments are not escaped here either.
std::string BridgeServer::launch_url(std::string_view page, std::string_view label) {
  std::string url = impl_->origin;
  url += kLaunchPath;
  url += "?codigo=";
  url += impl_->auth->issue_code();
  url += "&pagina=";
  url += page;
  url += "&janela=";
  url += label;
  return url;
}

void BridgeServer::send_to_all(std::shared_ptr<const std::string> frame) {
  // May be called from any thread. The task holds the implementation, and all sessions share the
  // one frame. A session that closes itself for a full queue stays in the map for now, so the loop
  // is not disturbed.
  asio::post(impl_->ex, [impl = impl_, frame = std::move(frame)] {
    for (auto& [id, w] : impl->sessions)
      if (auto s = w.lock()) s->send(frame);
  });
}

void BridgeServer::send_to(const std::string& label, std::shared_ptr<const std::string> frame) {
  // Several connections may have the same label, and each gets the frame; if none has it, the
  // frame is dropped.
  asio::post(impl_->ex, [impl = impl_, label, frame = std::move(frame)] {
    for (auto& [id, w] : impl->sessions)
      if (auto s = w.lock(); s && s->label == label) s->send(frame);
  });
}

void BridgeServer::stop() {
  // Returns before anything is closed: the work runs on the executor, which must keep running for
  // it and for the coroutines that then wind up.
  asio::post(impl_->ex, [impl = impl_] { impl->close_everything(); });
}

}  // namespace ondix::shell
