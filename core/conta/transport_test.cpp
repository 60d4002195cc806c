// The account transport against a small HTTP server on loopback that answers from a script.
#include "core/conta/api.h"
#include "core/conta/link.h"
#include "core/conta/token_store.h"

#include "core/base/base64.h"
#include "core/base/runtime.h"
#include "core/conta/conta_test_util.h"
#include "core/signaling/tls_context.h"
#include "core/signaling/tls_test_server.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace ondix::conta {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = AccountClientError::Kind;
using namespace std::chrono_literals;

// Answers each request with the next scripted reply (raw bytes); `hang` keeps the connection
// open without answering, `drop` closes it without answering, `keep` waits for the next request
// on the same connection after answering (otherwise the server closes it). Records every
// request's head and body, the connections it accepted and those that ended.
class ScriptedServer {
 public:
  // Filled by position, so the order of the fields matters: `Reply{"", true}` sets `hang`.
  // `session` tests `hang` first, then `drop`, then `keep`; a dropped reply closes the connection
  // because its `keep` is left false.
  struct Reply {
    std::string raw;
    bool hang = false;
    bool drop = false;
    bool keep = false;
  };
  // Port 0 lets the system choose a free port. The socket is listening before the constructor
  // returns, so `url()` can be read at once. The accept loop is spawned before the thread starts,
  // since `run()` returns immediately on a context without work.
  explicit ScriptedServer(std::deque<Reply> replies) : replies_(std::move(replies)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping first makes `run()` return although an accept or a hanging reply is still pending;
  // without it the join would wait as long as the accept loop runs.
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Atomic, because the test's thread reads it while the server's thread counts.
  int accepted() const { return accepted_; }
  // Waits until `n` connections have ended, closed by either side.
  bool wait_ended(int n) {
    // `n` is a total since the server started, and connections that ended before the call count
    // too. After 10 seconds the result is false.
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, 10s, [&] { return ended_ >= n; });
  }
  // Answers wait until `n` requests have arrived, then go out together.
  void hold_until(std::size_t n) {
    // Posted rather than assigned, because `barrier_` and `arrived_` belong to the server's thread
    // and have no lock. `n` is compared with the requests since the server was built, so earlier
    // ones count towards it.
    asio::post(io_, [this, n] { barrier_ = n; });
  }

  // An answer after which the server closes the connection, saying so.
  static Reply answer(int status, std::string_view headers, std::string_view body) {
    // `headers` is pasted in as it is, so each header in it must end with its own CRLF, as
    // "Retry-After: +30\r\n" does.
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(headers) +
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            std::string(body)};
  }
  // An HTTP/1.1 answer that leaves the connection open; `keep` false: the server closes it all
  // the same, without a word.
  static Reply open_answer(int status, std::string_view body, bool keep = true) {
    // Without a Connection header an HTTP/1.1 connection is persistent, so the client receives the
    // same bytes whatever `keep` is; the flag changes what `session` does after the write.
    Reply r{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + std::string(body)};
    r.keep = keep;
    return r;
  }

 private:
  // Each connection gets its own coroutine, so one that hangs or waits at the barrier does not
  // keep others from being accepted.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [aec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      ++accepted_;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  // Serves one connection: reads a whole request, records it, takes the next reply, perhaps waits
  // at the barrier, answers, then loops or closes. `buf` outlives each round because a read can
  // bring in bytes beyond the current request.
  asio::awaitable<void> session(tcp::socket socket) {
    std::string buf;
    for (;;) {
      auto [rec, head] = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buf), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      // Also the normal end of a kept connection: the client closing it shows up as a read error,
      // and leaving the loop counts it in `ended_`. That is how a test sees the client give up an
      // idle connection.
      if (rec) break;
      std::size_t length = 0;
      // `at < head` ignores a match inside the body, and 16 is the length of "Content-Length: ".
      // The match is case-sensitive; a request without the header is taken to have no body.
      if (auto at = buf.find("Content-Length: "); at != std::string::npos && at < head)
        length = std::stoul(buf.substr(at + 16));
      // Reading the head may already have brought in part of the body, so just the rest is asked
      // for: with a head of 120, a length of 30 and 130 bytes in `buf`, 20 are still to come.
      if (buf.size() < head + length)
        co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                  asio::transfer_exactly(head + length - buf.size()),
                                  asio::as_tuple(asio::use_awaitable));
      // What goes out once the script is used up: an empty 204, after which the connection is
      // closed.
      Reply reply{answer(204, "", "")};
      {
        // The lock ends with this block, before the next suspension; held across a co_await it
        // could block another session on the same thread. Replies are handed out in order of
        // arrival over all connections, not per connection.
        std::lock_guard lock(mutex_);
        requests_.push_back(buf.substr(0, head + length));
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
      }
      buf.erase(0, head + length);
      // With `barrier_` at 0 neither branch is taken. After `hold_until(3)`, arrivals 1 and 2
      // sleep on the gate; arrival 3 resets the barrier, wakes them by cancelling the gate and
      // goes on to its own answer.
      if (++arrived_ < barrier_) {
        co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      } else if (barrier_ > 0) {
        barrier_ = 0;
        gate_.cancel();
      }
      if (reply.hang) {
        // The expiry is out of reach, so the coroutine stays suspended here, holding its socket
        // open, while the server lives. Such a connection is not counted in `ended_`.
        asio::steady_timer forever(io_, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (!reply.drop)
        co_await asio::async_write(socket, asio::buffer(reply.raw),
                                   asio::as_tuple(asio::use_awaitable));
      if (!reply.keep) break;
    }
    // Errors are ignored because the client may have closed its side first.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    std::lock_guard lock(mutex_);
    // Changed under the mutex that `wait_ended` waits with, so the change cannot slip in between
    // its check and its sleep.
    ++ended_;
    ended_cv_.notify_all();
  }

  // Declared first so that it is destroyed last: the acceptor and the gate are built on it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  // Guards `replies_`, `requests_` and `ended_`, which the test's thread and the server's thread
  // share.
  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::deque<Reply> replies_;
  std::vector<std::string> requests_;
  std::atomic<int> accepted_{0};
  int ended_ = 0;
  std::size_t arrived_ = 0, barrier_ = 0;
  // Used as an event rather than a clock: the time never comes, and `cancel()` releases whoever is
  // waiting.
  asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
};

// A signed-out client on a memory store, speaking plain HTTP to the scripted server. `runtime` is
// declared before `store` and `client` because the client needs its pool, and so it also outlives
// these members. Tests declare the server before the fixture, which is therefore destroyed while
// the server still runs.
struct Fixture {
  explicit Fixture(const ScriptedServer& server, AccountClientOptions options = {}) {
    store = std::make_shared<MemoryKeyStore>();
    auto base = signaling::parse_server_url(server.url());
    EXPECT_TRUE(base.ok());
    client = *account_http_client(*base, store, runtime.blocking_pool(), options);
  }
  template <class T>
  T run(Task<T> task) {
    return testing::run_task(runtime, std::move(task));
  }
  // Takes the real storing path, so the store and the slot both hold the token; no request is
  // made, so no scripted reply is used up.
  void sign_in(std::string_view token) {
    auto stored = run(store_account_token(*client, SecretString(token), 3600));
    ASSERT_TRUE(stored.ok());
  }

  rt::Runtime runtime{1, 1};
  std::shared_ptr<MemoryKeyStore> store;
  std::shared_ptr<AccountClient> client;
};

bool has_session(Fixture& f) { return has_account_session(*f.client); }

// The CRLF on both sides demands a complete header line, so "Bearer tok" does not match "Bearer
// tok-1". The request line cannot match, as nothing precedes it.
bool has_line(const std::string& request, std::string_view line) {
  return request.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// The client is signed in before the login, so there is a token that could wrongly be sent with
// it. The second request still carries "tok-1" although the login was answered with "new": `login`
// by itself does not replace the stored token.
TEST(AccountTransport, TokenOnlyOnAuthenticatedCalls) {
  ScriptedServer server(
      {ScriptedServer::answer(200, "", R"({"status":"ok","token":"new","expires_in":1})"),
       ScriptedServer::answer(200, "",
                              R"({"device_id":123456789,"name":"Ana","online":false,)"
                              R"("created_at":1,"updated_at":2})")});
  Fixture f(server);
  f.sign_in("tok-1");
  auto login = f.run(conta::login(*f.client, "a@b.c", SecretString("pw")));
  ASSERT_TRUE(login.ok()) << login.error().text();
  auto updated = f.run(update_contact(*f.client, DeviceId{123456789}, {"Ana", true, std::nullopt}));
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("POST /api/v1/auth/login HTTP/1.1\r\n"));
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
  EXPECT_TRUE(reqs[0].ends_with(R"({"email":"a@b.c","password":"pw"})"));
  EXPECT_TRUE(has_line(reqs[0], "Content-Type: application/json"));
  EXPECT_TRUE(reqs[1].starts_with("PUT /api/v1/me/contatos/123456789 HTTP/1.1\r\n"));
  EXPECT_TRUE(has_line(reqs[1], "Authorization: Bearer tok-1"));
  // Compares the exact end of the request, so the order of the fields, the lack of spaces and the
  // explicit null for the group are all fixed here.
  EXPECT_TRUE(reqs[1].ends_with(R"({"name":"Ana","group":null})"));
  EXPECT_EQ(reqs[1].find("User-Agent"), std::string::npos);
}

// Both calls must fail before a connection is opened: the first for want of a token, the second
// for want of a device identity. The count of accepted connections at the end proves it for both.
TEST(AccountTransport, NoTokenNoConnection) {
  ScriptedServer server({});
  Fixture f(server);
  auto r = f.run(fetch_me(*f.client));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::NoSession);
  auto l = f.run(link_this_device(*f.client, nullptr));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(account_error_code(l.error()).codigo, "sem_identidade");
  EXPECT_EQ(server.accepted(), 0);
}

// The calls run one after another, so each takes the reply at its own position in the script.
// `other` is built first because the redirect needs its address.
TEST(AccountTransport, RefusedAnswers) {
  ScriptedServer other({});
  ScriptedServer server({
      ScriptedServer::answer(302, "Location: " + other.url() + "api/v1/me\r\n", ""),
      ScriptedServer::answer(429, "Retry-After: +30\r\n", R"({"code":"rate_limited"})"),
      ScriptedServer::answer(404, "", R"({"code":"internal"})"),
      ScriptedServer::answer(200, "", std::string(2048, ' ') + "{}"),
      ScriptedServer::answer(204, "", ""),
  });
  AccountClientOptions options;
  // Below the 2050 bytes of the fourth reply (2048 spaces and "{}"). The padding is valid JSON
  // whitespace, so the refusal comes from the size and not from the syntax.
  options.body_limit = 1024;
  Fixture f(server, options);
  f.sign_in("tok");

  auto redirected = f.run(fetch_me(*f.client));
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().kind, Kind::UnexpectedResponse);
  EXPECT_EQ(redirected.error().status, 302);
  EXPECT_EQ(other.accepted(), 0);  // the token never went where the redirect pointed

  auto limited = f.run(fetch_devices(*f.client));
  ASSERT_FALSE(limited.ok());
  // The error code comes from the body and the delay from the Retry-After header, where "+30" is
  // read as 30.
  EXPECT_EQ(account_error_code(limited.error()), (AccountErrorBody{"rate_limited", 30}));

  auto rejected = f.run(delete_contact(*f.client, DeviceId{123456789}));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().text(), "servidor recusou o pedido (HTTP 404, Internal)");

  auto too_big = f.run(fetch_contact_list(*f.client));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind, Kind::UnexpectedResponse);
  // The HTTP status is reported as received, even though the answer was refused for its size.
  EXPECT_EQ(too_big.error().status, 200);

  EXPECT_TRUE(f.run(delete_contact(*f.client, DeviceId{123456789})).ok());
  // None of these failures, the refusals by the server included, ends the session.
  EXPECT_TRUE(has_session(f));
}

TEST(AccountTransport, ExpiredSessionDeletesTheToken) {
  ScriptedServer server(
      {ScriptedServer::answer(401, "", "<html>no</html>"), ScriptedServer::answer(401, "", "")});
  Fixture f(server);
  // Not authenticated: a 401 to the login leaves the session alone.
  f.sign_in("tok");
  auto login = f.run(conta::login(*f.client, "a@b.c", SecretString("x")));
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().kind, Kind::UnexpectedResponse);
  EXPECT_TRUE(has_account_session(*f.client));
  EXPECT_TRUE(f.store->holds_entry());

  // This request carried the token, so its 401 ends the session: by the time the call returns,
  // both the slot and the store are empty. An empty body is enough, as the status alone decides.
  auto me = f.run(fetch_me(*f.client));
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().kind, Kind::SessionExpired);
  EXPECT_FALSE(has_account_session(*f.client));
  EXPECT_FALSE(f.store->holds_entry());
}

// The server takes the request and stays silent, so nothing but the client's own limit of 300 ms
// can end the call. The timeout is reported as a network error, with its own text but the general
// code "sem_conexao".
TEST(AccountTransport, TimeLimits) {
  ScriptedServer server({ScriptedServer::Reply{"", true}});
  AccountClientOptions options;
  options.total_timeout = 300ms;
  Fixture f(server, options);
  f.sign_in("tok");
  auto r = f.run(fetch_me(*f.client));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_EQ(r.error().text(), "falha de rede: tempo esgotado");
  EXPECT_EQ(account_error_code(r.error()).codigo, "sem_conexao");
}

// A profile that `fetch_me` accepts, shared by the connection tests so that each of those calls
// can succeed.
constexpr std::string_view kMe =
    R"({"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","email":"a@b.c","totp_enabled":false,"created_at":1})";

// Starts all the tasks before waiting for the first. Awaiting them one by one would hang behind
// `hold_until`, where no answer leaves until the last request has arrived. Results come back in
// the order of the tasks.
template <class T>
std::vector<T> run_together(Fixture& f, std::vector<Task<T>> tasks) {
  std::vector<std::future<std::optional<T>>> pending;
  for (auto& t : tasks)
    pending.push_back(
        asio::co_spawn(f.runtime.executor(), testing::optional_of(std::move(t)), asio::use_future));
  std::vector<T> out;
  for (auto& p : pending) {
    EXPECT_EQ(p.wait_for(20s), std::future_status::ready);
    out.push_back(std::move(*p.get()));
  }
  return out;
}

// Four requests of different kinds, with and without bodies, authenticated or not, share one
// connection. That works only if the client reads each answer to its exact end, the empty 204s
// included.
TEST(AccountConnections, ARunOfRequestsTravelsOnOneConnection) {
  ScriptedServer server(
      {ScriptedServer::open_answer(200, R"({"status":"ok","token":"new","expires_in":1})"),
       ScriptedServer::open_answer(200, kMe), ScriptedServer::open_answer(204, ""),
       ScriptedServer::open_answer(204, "")});
  Fixture f(server);
  f.sign_in("tok");
  auto login = f.run(conta::login(*f.client, "a@b.c", SecretString("pw")));
  ASSERT_TRUE(login.ok()) << login.error().text();
  auto me = f.run(fetch_me(*f.client));
  ASSERT_TRUE(me.ok()) << me.error().text();
  EXPECT_TRUE(f.run(delete_contact(*f.client, DeviceId{123456789})).ok());
  EXPECT_TRUE(f.run(logout(*f.client)).ok());
  EXPECT_EQ(server.accepted(), 1);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[0].ends_with(R"({"email":"a@b.c","password":"pw"})"));
  EXPECT_TRUE(reqs[1].starts_with("GET /api/v1/me HTTP/1.1\r\n"));
  EXPECT_TRUE(has_line(reqs[1], "Authorization: Bearer tok"));
  // A GET without a body sends no Content-Length at all, whereas the empty POST below states a
  // length of 0.
  EXPECT_EQ(reqs[1].find("Content-Length"), std::string::npos);
  EXPECT_TRUE(reqs[2].starts_with("DELETE /api/v1/me/contatos/123456789 HTTP/1.1\r\n"));
  EXPECT_TRUE(reqs[3].starts_with("POST /api/v1/auth/logout HTTP/1.1\r\n"));
  EXPECT_TRUE(has_line(reqs[3], "Content-Length: 0"));
  // After the last answer the connection goes back to the pool instead of being closed.
  EXPECT_EQ(f.client->connections().idle(), 1u);
}

TEST(AccountConnections, AKeptConnectionTheServerClosedIsNotUsed) {
  // Each answer leaves the connection open as far as the client can tell; the server closes it.
  ScriptedServer server({ScriptedServer::open_answer(200, kMe, false),
                         ScriptedServer::open_answer(204, "", false),
                         ScriptedServer::open_answer(200, kMe, false)});
  Fixture f(server);
  f.sign_in("tok");
  ASSERT_TRUE(f.run(fetch_me(*f.client)).ok());
  // Without this wait the next request could leave before the server has closed the connection.
  // The logout, a POST, would then fail rather than be repeated.
  ASSERT_TRUE(server.wait_ended(1));
  // A POST too: the closed connection is seen before anything is sent on it.
  auto out = f.run(logout(*f.client));
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_TRUE(server.wait_ended(2));
  ASSERT_TRUE(f.run(fetch_me(*f.client)).ok());
  // Three connections for three requests: each call opened a fresh one, and nothing was sent
  // twice.
  EXPECT_EQ(server.accepted(), 3);
  EXPECT_EQ(server.requests().size(), 3u);
}

// Connection 1 answers the first GET and drops the second, which is repeated on connection 2 and
// gets the third reply. The logout then goes out on connection 2 and is dropped as well, but a
// POST may already have taken effect on the server, so the call fails instead of sending it again.
TEST(AccountConnections, OnlyARepeatableRequestIsSentAgainWhenAKeptConnectionFails) {
  ScriptedServer::Reply dropped;
  dropped.drop = true;  // the request arrives, the connection closes without an answer
  ScriptedServer server({ScriptedServer::open_answer(200, kMe), dropped,
                         ScriptedServer::open_answer(200, kMe), dropped});
  Fixture f(server);
  f.sign_in("tok");
  ASSERT_TRUE(f.run(fetch_me(*f.client)).ok());
  auto again = f.run(fetch_me(*f.client));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(server.accepted(), 2);
  auto posted = f.run(logout(*f.client));
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().kind, Kind::Network);
  // Still 2: the failed POST opened no third connection. The four recorded requests below confirm
  // that it was sent once.
  EXPECT_EQ(server.accepted(), 2);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[3].starts_with("POST /api/v1/auth/logout HTTP/1.1\r\n"));
}

TEST(AccountConnections, IdleConnectionsAreBoundedAndClosed) {
  {
    ScriptedServer server({ScriptedServer::open_answer(200, kMe),
                           ScriptedServer::open_answer(200, kMe),
                           ScriptedServer::open_answer(200, kMe)});
    AccountClientOptions options;
    // One fewer than the connections opened at once, so that exactly one has to be given up.
    options.pool.idle_per_host = 2;
    Fixture f(server, options);
    f.sign_in("tok");
    // Three at once need three connections; two are kept, the third is closed.
    server.hold_until(3);
    std::vector<Task<AccountResult<Me>>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(fetch_me(*f.client));
    for (const auto& r : run_together(f, std::move(tasks))) EXPECT_TRUE(r.ok());
    EXPECT_EQ(server.accepted(), 3);
    // The server sees the surplus connection close; it would have kept all three open itself, so
    // the close comes from the client.
    ASSERT_TRUE(server.wait_ended(1));
    EXPECT_EQ(f.client->connections().idle(), 2u);
  }
  ScriptedServer server({ScriptedServer::open_answer(200, kMe)});
  AccountClientOptions options;
  // Short enough to run out during the test. The scripted answer leaves the connection open on the
  // server's side, so the end awaited below is the client's doing.
  options.pool.idle_timeout = 50ms;
  Fixture f(server, options);
  f.sign_in("tok");
  ASSERT_TRUE(f.run(fetch_me(*f.client)).ok());
  // Left unused, it is closed by the client.
  ASSERT_TRUE(server.wait_ended(1));
  EXPECT_EQ(f.client->connections().idle(), 0u);
}

TEST(AccountLinking, ProofSignedByTheDeviceKey) {
  constexpr std::string_view kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto key = identity::generate_device_key();
  ASSERT_TRUE(key.ok());
  auto id = std::make_shared<identity::DeviceIdentity>(
      identity::DeviceIdentity{identity::DeviceId{123456789}, "pc", std::move(*key)});
  // The two ends of the accepted range, 16 to 64 bytes, and the first length outside each. Every
  // length gets its own server, so the script starts afresh.
  for (const std::size_t n : {15u, 16u, 64u, 65u}) {
    const std::vector<std::uint8_t> nonce(n, 0x5A);
    ScriptedServer server(
        {ScriptedServer::answer(200, "",
                                R"({"nonce":")" + base64_encode(nonce) + R"(","user_id":")" +
                                    std::string(kUser) + R"(","expires_in":60})"),
         ScriptedServer::answer(204, "", "")});
    Fixture f(server);
    f.sign_in("tok");
    auto linked = f.run(link_this_device(*f.client, id));
    const auto reqs = server.requests();
    ASSERT_TRUE(reqs.size() >= 1u);
    EXPECT_TRUE(reqs[0].starts_with("POST /api/v1/me/devices/link-challenge HTTP/1.1\r\n"));
    if (n < 16 || n > 64) {
      ASSERT_FALSE(linked.ok()) << n;
      EXPECT_EQ(linked.error().text(),
                "desafio inválido: nonce com " + std::to_string(n) + " bytes");
      EXPECT_EQ(reqs.size(), 1u);  // nothing is sent after a refused challenge
      continue;
    }
    ASSERT_TRUE(linked.ok()) << n << " " << linked.error().text();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[1].starts_with("POST /api/v1/me/devices/123456789/link HTTP/1.1\r\n"));
    // The service's side: the proof verifies over the payload it rebuilds from what it sent.
    const auto body = reqs[1].substr(reqs[1].find("\r\n\r\n") + 4);
    // 13 is the length of `"signature":"`, so `sig_at` points to the first character of the value,
    // which runs up to the next quote.
    const auto sig_at = body.find(R"("signature":")") + 13;
    const auto signature = base64_decode(body.substr(sig_at, body.find('"', sig_at) - sig_at));
    ASSERT_TRUE(signature.ok());
    ASSERT_EQ(signature->size(), 64u);
    EXPECT_TRUE(body.starts_with(R"({"nonce":")" + base64_encode(nonce) + "\""));
    const auto user = *parse_uuid(kUser);
    // Built from the raw nonce bytes and the parsed UUID, not from their text in the JSON; a proof
    // signed over the encoded forms would not verify.
    const auto payload = identity::link_signing_payload(nonce, user, identity::DeviceId{123456789});
    // The nonce is the only part of variable length: 45 bytes are fixed, so a nonce of 16 gives 61
    // and one of 64 gives 109.
    EXPECT_EQ(payload.size(), 45 + n);
    // libsodium returns 0 when the signature is valid for this payload and public key.
    EXPECT_EQ(crypto_sign_verify_detached(signature->data(), payload.data(), payload.size(),
                                          id->key.public_key().data()),
              0);
  }
}

// A service behind TLS that sends a second answer in the same TCP send as the device list: the
// link challenge asked for next gets its own answer, on a new connection.
TEST(AccountLinking, AnAnswerLeftOnAKeptConnectionIsNotTakenForTheChallenge) {
  using Server = signaling::testing::ScriptedTlsServer;
  constexpr std::string_view kDevices = R"({"devices":[]})";
  // 32 bytes lie within the accepted 16 to 64, so the challenge itself gives no reason for a
  // refusal.
  const std::vector<std::uint8_t> nonce(32, 0x5A);
  const std::string challenge = R"({"nonce":")" + base64_encode(nonce) +
                                R"(","user_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                                R"("expires_in":60})";
  auto key = identity::generate_device_key();
  ASSERT_TRUE(key.ok());
  auto id = std::make_shared<identity::DeviceIdentity>(
      identity::DeviceIdentity{identity::DeviceId{123456789}, "pc", std::move(*key)});
  const signaling::testing::TestCertificate certificate;
  auto tls = std::make_shared<signaling::TlsClientConfig>();
  // The peer is verified, so the handshake depends on the next step, which adds the test's own
  // certificate to the trusted ones.
  tls->context.set_verify_mode(asio::ssl::verify_peer);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(tls->context.native_handle()), certificate.cert.get());
  // The outer entries go by request, not by connection: the first sends two answers together,
  // while the challenge and the final 204 both travel on connection 2.
  Server server(certificate, {{{Server::answer(200, kDevices), Server::answer(200, kDevices)}},
                              {{Server::answer(200, challenge)}},
                              {{Server::answer(204, "")}}});
  rt::Runtime runtime{1, 1};
  auto base = signaling::parse_server_url(server.url());
  ASSERT_TRUE(base.ok());
  // Constructed directly, rather than through `account_http_client` as in the fixture, to pass in
  // the TLS configuration that trusts the test certificate.
  auto client = std::make_shared<AccountClient>(*base, tls, std::make_shared<MemoryKeyStore>(),
                                                runtime.blocking_pool(), AccountClientOptions{});
  ASSERT_TRUE(
      testing::run_task(runtime, store_account_token(*client, SecretString("tok"), 3600)).ok());

  auto devices = testing::run_task(runtime, fetch_devices(*client));
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  auto linked = testing::run_task(runtime, link_this_device(*client, id));
  ASSERT_TRUE(linked.ok()) << linked.error().text();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].text.starts_with("GET /api/v1/me/devices HTTP/1.1\r\n"));
  EXPECT_TRUE(seen[1].text.starts_with("POST /api/v1/me/devices/link-challenge HTTP/1.1\r\n"));
  // Had connection 1 been used again, the surplus device list would have been read as the answer
  // to this request, and each later answer would have been one behind.
  EXPECT_EQ(seen[1].connection, 2);
  // That answer left nothing behind: the proof follows on the same connection.
  EXPECT_TRUE(seen[2].text.starts_with("POST /api/v1/me/devices/123456789/link HTTP/1.1\r\n"));
  EXPECT_EQ(seen[2].connection, 2);
}

// Goes through the failures of storing and clearing first, then through what loading makes of each
// kind of entry. Each injected error is removed again before the next step, because it lasts until
// it is reset.
TEST(AccountTokenStore, StoreClearLoad) {
  ScriptedServer server({});
  Fixture f(server);
  const identity::IdentityError locked{
      identity::IdentityError::Kind::VaultUnavailable, "trancado", {}, 0};

  // A failed write leaves the previous session as it was.
  f.sign_in("old");
  f.store->fail_set(locked);
  auto stored = f.run(store_account_token(*f.client, SecretString("new"), 1));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().text(), "cofre do sistema indisponível: trancado");
  EXPECT_EQ(session_token(*f.client)->view(), "old");
  f.store->fail_set(std::nullopt);

  // A failed delete still ends the session in memory.
  f.store->fail_remove(
      identity::IdentityError{identity::IdentityError::Kind::VaultFailure, "x", {}, 0});
  auto cleared = f.run(clear_account_token(*f.client));
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().text(), "falha no cofre do sistema: x");
  EXPECT_FALSE(has_account_session(*f.client));
  f.store->fail_remove(std::nullopt);
  EXPECT_TRUE(f.run(clear_account_token(*f.client)).ok());
  EXPECT_TRUE(f.run(clear_account_token(*f.client)).ok());  // nothing left: still success

  // `secret` is what the store holds before loading (nullopt: no entry), `error` the failure
  // expected (nullopt: success). `session` is both the value loading returns and whether the slot
  // holds a token afterwards.
  struct Case {
    std::optional<std::string> secret;
    std::optional<Kind> error;
    bool session;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"tok-9", std::nullopt, true},
      {"", Kind::TokenCorrupted, false},
      {std::string("a\xFFz"), Kind::TokenCorrupted, false},
  };
  for (const auto& c : cases) {
    // Removes the entry and the token left by the previous case; otherwise the "tok-9" session
    // would still be there when the corrupt entries are tried.
    ASSERT_TRUE(f.run(clear_account_token(*f.client)).ok());
    if (c.secret) {
      // Written straight to the store, past `store_account_token`, so the slot stays empty until
      // the load and corrupt bytes can be put in. The byte 0xFF never occurs in valid UTF-8.
      ASSERT_TRUE(
          f.store->set({reinterpret_cast<const std::uint8_t*>(c.secret->data()), c.secret->size()})
              .ok());
    }
    auto loaded = f.run(load_account_token(*f.client));
    ASSERT_EQ(loaded.ok(), !c.error) << c.secret.value_or("<none>");
    if (c.error) {
      EXPECT_EQ(loaded.error().kind, *c.error);
      EXPECT_TRUE(f.store->holds_entry());  // a corrupt entry is left in place
    } else {
      // Without an entry the load succeeds with false; it is not an error.
      EXPECT_EQ(*loaded, c.session);
    }
    EXPECT_EQ(has_account_session(*f.client), c.session);
  }
  EXPECT_EQ(account_token_user(std::nullopt), "account-token");
  EXPECT_EQ(account_token_user("teste"), "account-token-teste");
}

}  // namespace
}  // namespace ondix::conta
