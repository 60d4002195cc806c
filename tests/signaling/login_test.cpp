// The signaling connection and login against the service double, one scripted service
// behaviour per case.
#include "core/signaling/login.h"
#include "core/signaling/ws_connection.h"
#include "harness.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <filesystem>
#include <thread>

namespace ondix::signaling::testing {
namespace {

using ondix::testing::LoginScript;
using ondix::testing::ScriptFrame;
using EK = SignalingError::Kind;

// Each login() call opens a new connection, runs the handshake to its end and aborts the
// connection, so one test can try many logins in a row. `me` is registered while the fixture is
// built and uses the runtime and the service, so it must stay declared after them.
class Login : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  ServiceDouble service;
  std::shared_ptr<identity::DeviceIdentity> me = registered_identity(runtime, service, "Eu");

  // `who` supplies the identity that signs and `as` the ID to log in with, which lets a test pair
  // an ID with an identity that has none. The connect limit is fixed at 2 s; `auth_timeout` bounds
  // the steps after it. Without `base` the fixture's service is used.
  Result<void, SignalingError> login(const identity::DeviceIdentity& who, DeviceId as,
                                     Duration auth_timeout = 2s, std::string base = {}) {
    // The connection and the login coroutine share one strand, so their handlers do not run at the
    // same time on the runtime's threads.
    auto strand = boost::asio::make_strand(runtime.executor());
    auto url = *websocket_url(*parse_server_url(base.empty() ? service.base_url() : base));
    // A TLS configuration is built for https addresses alone; null selects a plain connection.
    auto conn = WsConnection::create(strand, url.tls() ? *build_tls_client_config() : nullptr);
    auto r = run_on(strand, connect_and_authenticate(*conn, url, who, as, 2s, auth_timeout));
    conn->abort();
    return r;
  }
  Result<void, SignalingError> login() { return login(*me, *me->device_id); }
};

// Joins the text without escaping, so `type` must need none and `payload` must be a complete JSON
// value. frame("auth.nope", "{}") ends in "type":"auth.nope","payload":{}}.
std::string frame(const std::string& type, const std::string& payload) {
  return R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":")" + type + R"(","payload":)" +
         payload + "}";
}

// An ordinary login comes first, so a failure in the second one can be put down to the scripted
// frames.
TEST_F(Login, SucceedsAndIgnoresNoiseBeforeTheChallenge) {
  ASSERT_TRUE(login());
  LoginScript script;
  // A binary frame, text that is not JSON, a message of an unknown type and a ping must all be
  // passed over. A known message in the wrong place is different and ends the login, as
  // ScriptedFailures shows.
  script.before_challenge = {{ScriptFrame::Kind::Binary, "\x01\x02", {}},
                             {ScriptFrame::Kind::Text, "isto não é JSON", {}},
                             {ScriptFrame::Kind::Text, frame("auth.nope", "{}"), {}},
                             {ScriptFrame::Kind::Ping, "eco", {}}};
  service.set_login_script(script);
  auto r = login();
  EXPECT_TRUE(r) << r.error().debug();
  // The Ping before the challenge was answered with a Pong of the same payload.
  EXPECT_TRUE(service.wait_pong("eco", 5000ms));
}

// Each case changes one aspect of a normal login and names the exact error expected, text
// included. The wait at which a wrong message arrives matters: before the challenge and after it
// the protocol errors differ.
TEST_F(Login, ScriptedFailures) {
  // The ID has to differ from the one `me` was given. The frame serves both as a wrong result and
  // as a result that comes too early.
  const std::string other = frame("auth.ok", R"({"device_id":111111111})");
  struct Case {
    const char* name;
    LoginScript script;
    Duration auth_timeout;
    SignalingError want;
  };
  // Starts from a default script, so a case states just what it changes.
  auto script = [](auto f) {
    LoginScript s;
    f(s);
    return s;
  };
  std::vector<Case> cases = {
      {"no challenge", script([](LoginScript& s) { s.send_challenge = false; }), 300ms,
       SignalingError{EK::AuthTimeout, {}, {}, {}}},
      // Both waits share one deadline: each delay alone fits, together they do not.
      {"shared deadline", script([](LoginScript& s) {
         // 250 ms and 250 ms each fit into the 400 ms limit, but their sum of 500 ms does not. A
         // limit applied to each wait separately would let this login through.
         s.challenge_delay = 250ms;
         s.result_delay = 250ms;
       }),
       400ms, SignalingError{EK::AuthTimeout, {}, {}, {}}},
      {"ok for another ID", script([&](LoginScript& s) { s.result_frame = other; }), 2s,
       SignalingError::protocol("auth.ok com ID diferente do dispositivo")},
      {"ok before challenge", script([&](LoginScript& s) {
         // The result takes the place of the challenge, so even a well-formed auth.ok must be
         // refused when nothing has been signed.
         s.send_challenge = false;
         s.before_challenge = {{ScriptFrame::Kind::Text, other, {}}};
       }),
       2s, SignalingError::protocol("mensagem inesperada antes da autenticação")},
      {"second message wrong", script([&](LoginScript& s) {
         s.result_frame = frame("session.error", R"({"code":"busy"})");
       }),
       2s, SignalingError::protocol("mensagem inesperada durante a autenticação")},
      {"short nonce", script([](LoginScript& s) { s.nonce_size = 15; }), 2s,
       SignalingError::protocol("desafio inválido: nonce com 15 bytes")},
      {"long nonce", script([](LoginScript& s) { s.nonce_size = 65; }), 2s,
       SignalingError::protocol("desafio inválido: nonce com 65 bytes")},
      {"error at first wait", script([](LoginScript& s) {
         // The refusal arrives while the client still waits for the challenge, and must be
         // reported as a rejection with its code and not as an unexpected message.
         s.send_challenge = false;
         s.before_challenge = {
             {ScriptFrame::Kind::Text,
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"auth.error","payload":{"code":"upgrade_required"}})",
              {}}};
       }),
       2s, SignalingError::rejected(AuthErrorCode::UpgradeRequired)},
      {"close with code", script([](LoginScript& s) {
         s.before_challenge = {{ScriptFrame::Kind::Close, "manutenção", std::uint16_t{4001}}};
       }),
       2s, SignalingError::closed(4001, "manutenção")},
      {"close without payload", script([](LoginScript& s) {
         // A close frame may carry no code at all. That has to stay distinct from a code, so
         // nullopt is expected.
         s.before_challenge = {{ScriptFrame::Kind::Close, "", std::nullopt}};
       }),
       2s, SignalingError::closed(std::nullopt, "")},
  };
  for (const auto& c : cases) {
    // Replaces the previous case's script, so nothing carries over from one case to the next.
    service.set_login_script(c.script);
    auto r = login(*me, *me->device_id, c.auth_timeout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().debug();
  }
  // The deadline is the login's, not each wait's: with room for both delays it succeeds.
  LoginScript slow;
  // 300 ms in total, well within the 1500 ms given below.
  slow.challenge_delay = 150ms;
  slow.result_delay = 150ms;
  service.set_login_script(slow);
  EXPECT_TRUE(login(*me, *me->device_id, 1500ms));
}

TEST_F(Login, ServiceRefusals) {
  // Unknown to the service.
  auto stranger = fresh_identity();
  // The ID is set by hand, so signing works and the refusal comes from the service.
  stranger.device_id = DeviceId{111111111};
  auto r = login(stranger, DeviceId{111111111});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalingError::rejected(AuthErrorCode::UnknownDevice));
  // A registered ID signed with another key.
  auto impostor = fresh_identity();
  // The service holds the key registered for this ID, so a signature made with the new key does
  // not match it.
  impostor.device_id = me->device_id;
  r = login(impostor, *me->device_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalingError::rejected(AuthErrorCode::InvalidSignature));
  // No ID: signing refuses before anything is sent.
  auto unregistered = fresh_identity();
  // The ID passed as `as` does not help: the identity itself has none. The error is a protocol
  // error and not a rejection, because the service did not make the decision.
  r = login(unregistered, DeviceId{123456789});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalingError::protocol("dispositivo ainda não registrado"));
}

TEST_F(Login, ConnectFailures) {
  auto r = login(*me, *me->device_id, 2s, "http://127.0.0.1:1/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::ConnectFailed);
  // A server that is not a WebSocket endpoint (HTTP status other than 101).
  r = login(*me, *me->device_id, 2s, service.base_url() + "outro/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::ConnectFailed);
  // TLS to a server that does not speak it: the handshake fails, nothing is sent in the clear.
  r = login(*me, *me->device_id, 2s, "https://127.0.0.1:" + std::to_string(service.port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::ConnectFailed);
  // The fixture has already registered over HTTP with this same double, so the count must cover
  // WebSocket connections and not plain requests. It is still zero after all three attempts.
  EXPECT_EQ(service.connections_accepted(), 0u);
}

TEST_F(Login, ConnectTimeLimit) {
  // A listener that accepts TCP but never completes the WebSocket handshake.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back for the URL below.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket held(io);
  // The accept must be pending before the thread calls run(), which would otherwise return at once
  // for lack of work.
  acceptor.async_accept(held, [](boost::system::error_code) {});
  std::thread t([&] { io.run(); });
  auto strand = boost::asio::make_strand(runtime.executor());
  auto conn = WsConnection::create(strand, nullptr);
  auto url = *websocket_url(
      *parse_server_url("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())));
  // Calls the function directly because login() fixes the connect limit at 2 s. TCP connects, so
  // the 200 ms must also cover the WebSocket handshake, and the error is a connect failure and not
  // an authentication timeout.
  auto r = run_on(strand, connect_and_authenticate(*conn, url, *me, *me->device_id, 200ms, 2s));
  // The thread is stopped and joined before the assertions: a failed ASSERT returns from the test,
  // and destroying a joinable std::thread terminates the program.
  io.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalingError::connect_failed("tempo de conexão esgotado"));
}

// The local service started by the run script keeps its devices in a state file, so a program
// registered before a restart still logs in; without one it forgets them.
TEST(LocalServiceRestart, ADeviceRegisteredBeforeIsKnownOnlyWithTheStateFile) {
  rt::Runtime runtime{2, 1};
  // The process ID in the name keeps test processes running at the same time from sharing a state
  // file.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("ondix-double-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string state = (dir / "servico.json").string();
  // Takes the service as a parameter because three doubles are used in turn. `who` must have an
  // ID, which is dereferenced here.
  auto login = [&](ServiceDouble& service, const identity::DeviceIdentity& who) {
    auto strand = boost::asio::make_strand(runtime.executor());
    auto url = *websocket_url(*parse_server_url(service.base_url()));
    auto conn = WsConnection::create(strand, nullptr);
    auto r = run_on(strand, connect_and_authenticate(*conn, url, who, *who.device_id, 2s, 2s));
    conn->abort();
    return r;
  };
  // Declared outside the blocks so that the identities outlive the double that registered them.
  std::shared_ptr<identity::DeviceIdentity> me, other;
  {
    ServiceDouble::Options o;
    o.state_file = state;
    ServiceDouble first(o);
    me = registered_identity(runtime, first, "Eu");
    other = registered_identity(runtime, first, "Outro");
  }
  {
    // The first double was destroyed at the end of its block, so the new one can know the devices
    // through the file alone. Two devices are checked, so keeping just the last one registered
    // would not pass.
    ServiceDouble::Options o;
    o.state_file = state;
    ServiceDouble again(o);
    EXPECT_TRUE(login(again, *me));
    EXPECT_TRUE(login(again, *other));
  }
  // The same identity that has just logged in is refused by a double without a state file, which
  // shows that the file made the difference.
  ServiceDouble forgetful;
  auto r = login(forgetful, *me);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalingError::rejected(AuthErrorCode::UnknownDevice));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondix::signaling::testing
