// The signaling client loop against the service double: the session flow between two
// devices, keep-alive and idle detection, reconnecting, refusals and stopping.
#include "harness.h"

namespace ondix::signaling::testing {
namespace {

using SK = SignalingStatus::Kind;

// One signaling client as a test sees it: the identity it logs in with, the handle that sends and
// stops, and the Recorder that has been queuing its events since the start. id() reads the
// identity and not the handle, so it still works after stop() has taken the handle away. It
// dereferences the optional ID, so the identity must already be registered.
struct Device {
  std::shared_ptr<identity::DeviceIdentity> identity;
  std::unique_ptr<SignalingHandle> handle;
  std::unique_ptr<Recorder> events;
  DeviceId id() const { return *identity->device_id; }
};

// Tests start clients with start() or online(), act through the handle with send() and stop(), and
// check the outcome through the Recorder's queue and the double's own waits. Reading an event
// removes it, so the order of the reads in a test is part of what it asserts.
class Client : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  ServiceDouble service;

  // Returns without waiting for a connection, so a test can follow the first statuses or a login
  // that fails. Without `who`, a new identity is registered with the fixture's service; a test
  // using another double must pass an identity registered there, and `name` is then ignored. A
  // client that cannot be spawned throws, which ends the test.
  Device start(SignalingConfig config, std::string name = "Teste",
               std::shared_ptr<identity::DeviceIdentity> who = nullptr) {
    Device d;
    d.identity = who ? who : registered_identity(runtime, service, std::move(name));
    auto c = spawn_signaling_client(runtime.executor(), std::move(config), d.identity);
    if (!c) throw std::runtime_error(c.error().text());
    d.handle = std::move(c->handle);
    // The Recorder starts reading at once and keeps what arrives, so statuses from before the
    // first wait are not lost.
    d.events = std::make_unique<Recorder>(runtime, std::move(c->events));
    return d;
  }
  // Consumes events up to and including Connected, so the test's next read starts with what
  // follows the login. It then waits for the service's own view as well, because another device
  // may call this one straight away.
  Device online(SignalingConfig config, std::string name = "Teste") {
    Device d = start(std::move(config), std::move(name));
    auto connected = d.events->until_status(SK::Connected);
    // ASSERT macros need a function returning void, so a missing status is recorded here and the
    // dereference is guarded by hand.
    EXPECT_TRUE(connected);
    if (connected) {
      EXPECT_EQ(connected->device_id, d.id());
    }
    EXPECT_TRUE(service.wait_online(d.id().value, 5000ms));
    return d;
  }
  // The result tells whether the client took the message, for instance that it is not connected. A
  // refusal by the service comes later, as a SessionError event.
  Result<void, SignalingSendError> send(Device& d, ClientMessage m) {
    return run(runtime, d.handle->send(std::move(m)));
  }
  // Moves the handle out and waits for the shutdown. d.handle is null afterwards, so nothing more
  // can be sent, but the recorded events stay readable.
  void stop(Device& d) { run(runtime, SignalingHandle::shutdown(std::move(d.handle))); }
};

// until_message fails on a server message of another type, so each side has to read its messages
// in exactly the order the service sends them. This also shows that nothing unexpected came in
// between.
TEST_F(Client, TwoDevicesRunASessionThroughTheService) {
  Device a = online(quick_config(service), "Ana");
  Device b = online(quick_config(service), "Bia");

  ASSERT_TRUE(send(a, SessionRequest{b.id()}));
  auto pending = a.events->until_message<SessionPending>();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->target_id, b.id());
  auto incoming = b.events->until_message<SessionIncoming>();
  ASSERT_TRUE(incoming);
  // Both sides must hold the same session ID, since the callee accepts with the one it received
  // and every later message carries it.
  EXPECT_EQ(incoming->session_id, pending->session_id);
  EXPECT_EQ(incoming->from_id, a.id());
  EXPECT_EQ(incoming->from_name, "Ana");
  const SessionId sid = incoming->session_id;

  ASSERT_TRUE(send(b, SessionAccept{sid, false}));
  auto ready_a = a.events->until_message<SessionReady>();
  auto ready_b = b.events->until_message<SessionReady>();
  ASSERT_TRUE(ready_a && ready_b);
  EXPECT_EQ(ready_a->role, SessionRole::Controller);
  EXPECT_EQ(ready_a->peer_id, b.id());
  EXPECT_EQ(ready_b->role, SessionRole::Controlled);
  EXPECT_EQ(ready_b->peer_id, a.id());

  // SDP and ICE messages are compared whole, so the line breaks and the absent last ICE field must
  // survive encoding and relaying. The offer goes from a to b, the answer and the candidate from b
  // to a, which covers both directions.
  const SignalSdp offer{sid, SdpType::Offer, "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"};
  ASSERT_TRUE(send(a, offer));
  EXPECT_EQ(b.events->until_message<SignalSdp>(), offer);
  const SignalSdp answer{sid, SdpType::Answer, "v=0\r\n"};
  ASSERT_TRUE(send(b, answer));
  EXPECT_EQ(a.events->until_message<SignalSdp>(), answer);
  const SignalIce ice{
      sid, IceCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, std::nullopt}};
  ASSERT_TRUE(send(b, ice));
  EXPECT_EQ(a.events->until_message<SignalIce>(), ice);
  // Nothing is read for this message. As b's next server message must be the SessionEnd below, the
  // test also shows that b is sent nothing for it.
  ASSERT_TRUE(send(a, SessionAuthenticated{sid}));

  const SessionEnd end{sid, EndReason::UserEnded};
  ASSERT_TRUE(send(a, end));
  EXPECT_EQ(b.events->until_message<SessionEnd>(), end);
  stop(a);
  stop(b);
}

// Sending succeeds in each case here; the refusal arrives afterwards as an event on the caller's
// side.
TEST_F(Client, SessionErrorsFromTheService) {
  Device a = online(quick_config(service), "Ana");
  Device b = online(quick_config(service), "Bia");
  // Calling itself; calling a device that is not connected.
  ASSERT_TRUE(send(a, SessionRequest{a.id()}));
  EXPECT_EQ(a.events->until_message<SessionError>()->code, SessionErrorCode::SelfTarget);
  ASSERT_TRUE(send(a, SessionRequest{DeviceId{999999999}}));
  EXPECT_EQ(a.events->until_message<SessionError>()->code, SessionErrorCode::TargetOffline);
  // A rejected request.
  ASSERT_TRUE(send(a, SessionRequest{b.id()}));
  // The pending notice has to be taken off the queue first, or the wait for SessionError below
  // would fail on it.
  a.events->until_message<SessionPending>();
  auto incoming = b.events->until_message<SessionIncoming>();
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(send(b, SessionReject{incoming->session_id, RejectReason::UserRejected}));
  auto rejected = a.events->until_message<SessionError>();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->code, SessionErrorCode::Rejected);
  // The rejection names the session, so the caller can match it to its request.
  EXPECT_EQ(rejected->session_id, incoming->session_id);
  // The partner going away ends the session on the other side.
  ASSERT_TRUE(send(a, SessionRequest{b.id()}));
  // The same pair calls again, which requires the rejection to have left both free for a new
  // session. `incoming` is overwritten because the accept must carry the new session's ID.
  a.events->until_message<SessionPending>();
  incoming = b.events->until_message<SessionIncoming>();
  ASSERT_TRUE(send(b, SessionAccept{incoming->session_id, true}));
  // Both sides read SessionReady before b stops, so it is an established session that ends and not
  // a pending request.
  a.events->until_message<SessionReady>();
  b.events->until_message<SessionReady>();
  stop(b);
  auto end = a.events->until_message<SessionEnd>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::PeerDisconnected);
  stop(a);
}

// The request timeout is fixed when a double is built, so this test makes its own with 200 ms. The
// identities are registered there and passed to start(); online() would register with the
// fixture's service and wait on it.
TEST_F(Client, UnansweredRequestTimesOut) {
  ServiceDouble::Options options;
  options.request_timeout = 200ms;
  ServiceDouble quick(options);
  auto cfg = quick_config(quick);
  auto ida = registered_identity(runtime, quick, "Ana");
  auto idb = registered_identity(runtime, quick, "Bia");
  Device a = start(cfg, "", ida);
  Device b = start(cfg, "", idb);
  a.events->until_status(SK::Connected);
  b.events->until_status(SK::Connected);
  ASSERT_TRUE(quick.wait_online(b.id().value, 5000ms));
  ASSERT_TRUE(send(a, SessionRequest{b.id()}));
  a.events->until_message<SessionPending>();
  b.events->until_message<SessionIncoming>();
  // The two sides learn of the timeout differently: the caller gets a SessionError, the called
  // device a SessionEnd for the session it was offered.
  EXPECT_EQ(a.events->until_message<SessionError>()->code, SessionErrorCode::Timeout);
  EXPECT_EQ(b.events->until_message<SessionEnd>()->reason, EndReason::Timeout);
  stop(a);
  stop(b);
}

// The idle timeout of 300 ms spans several 40 ms pings. Twelve pings take roughly 480 ms, so the
// connection would already have ended if pongs did not count as activity.
TEST_F(Client, PingsKeepASilentServiceAliveAndFrozenOneTimesOut) {
  auto cfg = quick_config(service);
  cfg.ping_interval = 40ms;
  cfg.idle_timeout = 300ms;
  Device a = online(cfg);
  // Long past the idle time, the pongs alone keep the connection up.
  EXPECT_TRUE(service.wait_pings(a.id().value, 12, 5000ms));
  // online() consumed everything up to Connected, so any status found here would mean the
  // connection changed state in the meantime.
  for (auto& e : a.events->drain()) EXPECT_FALSE(std::holds_alternative<SignalingStatus>(e));

  // The service stops reading: no pong, nothing. The idle timeout ends the connection.
  ASSERT_TRUE(service.freeze(a.id().value));
  auto down = a.events->until_status(SK::Disconnected);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->error->kind, SignalingError::Kind::IdleTimeout);
  auto again = a.events->until_status(SK::Reconnecting);
  ASSERT_TRUE(again);
  // The first reconnect after a connection that was up waits between base/2 and base.
  EXPECT_GE(again->delay, cfg.backoff_base / 2);
  // With the 20 ms base from quick_config the delay must lie from 10 ms up to, but not including,
  // 20 ms.
  EXPECT_LT(again->delay, cfg.backoff_base);
  stop(a);
}

// Two ways of losing a connection: a close frame with a code and reason, then a plain drop. Each
// wait consumes events as far as its match, so the successive waits also check the order
// Disconnected, Reconnecting, Connecting, Connected.
TEST_F(Client, ConnectionEndsAndReconnects) {
  Device a = online(quick_config(service));
  ASSERT_TRUE(service.close_connection(a.id().value, 4001, "manutenção"));
  auto down = a.events->until_status(SK::Disconnected);
  ASSERT_TRUE(down);
  EXPECT_EQ(*down->error, SignalingError::closed(4001, "manutenção"));
  ASSERT_TRUE(a.events->until_status(SK::Reconnecting));
  ASSERT_TRUE(a.events->until_status(SK::Connecting));
  ASSERT_TRUE(a.events->until_status(SK::Connected));
  // The service must know the new connection before the test asks it to drop it.
  ASSERT_TRUE(service.wait_online(a.id().value, 5000ms));

  ASSERT_TRUE(service.drop_connection(a.id().value));
  down = a.events->until_status(SK::Disconnected);
  ASSERT_TRUE(down);
  // A connection cut without a close frame may be reported in either way, so both kinds are
  // accepted.
  EXPECT_TRUE(down->error->kind == SignalingError::Kind::Closed ||
              down->error->kind == SignalingError::Kind::ConnectionLost)
      << down->error->debug();
  ASSERT_TRUE(a.events->until_status(SK::Connected));
  stop(a);
}

// The last of the three frames is a marker. Frames arrive in order on one connection, so if the
// session.error is the first event, the two before it produced neither an event nor a disconnect.
TEST_F(Client, UnreadableAndLateLoginFramesKeepTheConnection) {
  Device a = online(quick_config(service));
  ASSERT_TRUE(service.send_frame(a.id().value, "{não é json"));
  ASSERT_TRUE(service.send_frame(
      a.id().value,
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"auth.challenge","payload":{"nonce":"AAECAwQFBgcICQoLDA0ODw=="}})"));
  ASSERT_TRUE(service.send_frame(
      a.id().value,
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"session.error","payload":{"code":"rate_limited"}})"));
  // next() is used because until_message would skip a status and so hide a reconnect.
  auto e = a.events->next();
  ASSERT_TRUE(e);
  auto* m = std::get_if<ServerMessage>(&*e);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<SessionError>(*m).code, SessionErrorCode::RateLimited);
  stop(a);
}

// After login the code decides what an auth.error does: "unknown" leads to a reconnect, "replaced"
// ends the client for good.
TEST_F(Client, LateRefusals) {
  Device a = online(quick_config(service));
  ASSERT_TRUE(service.send_frame(
      a.id().value,
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"auth.error","payload":{"code":"unknown"}})"));
  auto down = a.events->until_status(SK::Disconnected);
  EXPECT_EQ(*down->error, SignalingError::rejected(AuthErrorCode::Unknown));
  ASSERT_TRUE(a.events->until_status(SK::Reconnecting));
  ASSERT_TRUE(a.events->until_status(SK::Connected));

  ASSERT_TRUE(service.send_frame(
      a.id().value,
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"auth.error","payload":{"code":"replaced"}})"));
  down = a.events->until_status(SK::Disconnected);
  EXPECT_EQ(*down->error, SignalingError::rejected(AuthErrorCode::Replaced));
  // Reads the very next event, which shows that no Reconnecting comes between Disconnected and
  // Stopped.
  auto e = a.events->next();
  ASSERT_TRUE(e);
  auto* stopped = std::get_if<SignalingStatus>(&*e);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, SK::Stopped);
  EXPECT_EQ(stopped->code, AuthErrorCode::Replaced);
  EXPECT_TRUE(a.events->ended());
  // The handle still exists, but a send after the client has ended must return an error and not
  // wait.
  auto r = send(a, SessionRequest{DeviceId{123456789}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cliente de sinalização encerrado");
}

TEST_F(Client, LoginRefusedWithACodeStopsTheClient) {
  auto stranger = std::make_shared<identity::DeviceIdentity>(fresh_identity());
  // fresh_identity leaves the ID empty and spawning refuses that, so the client gets an ID the
  // service has not registered.
  stranger->device_id = DeviceId{111111111};
  Device a = start(quick_config(service), "", stranger);
  ASSERT_TRUE(a.events->until_status(SK::Connecting));
  auto down = a.events->until_status(SK::Disconnected);
  EXPECT_EQ(*down->error, SignalingError::rejected(AuthErrorCode::UnknownDevice));
  auto stopped = a.events->until_status(SK::Stopped);
  EXPECT_EQ(stopped->code, AuthErrorCode::UnknownDevice);
}

TEST_F(Client, SendsWhileNotConnectedAndReservedMessages) {
  auto cfg = quick_config(service);
  // Nothing is expected to listen on this port, so the connection attempt fails. The identity was
  // still registered with the fixture's service.
  cfg.server_url = *parse_server_url("http://127.0.0.1:1/");
  cfg.backoff_base = 5s;  // stays in the back-off wait
  // quick_config sets 100 ms, which is less than the new base.
  cfg.backoff_max = 5s;
  Device a = start(cfg, "Ana");
  auto down = a.events->until_status(SK::Disconnected);
  EXPECT_EQ(down->error->kind, SignalingError::Kind::ConnectFailed);
  auto back = a.events->until_status(SK::Reconnecting);
  // Half of the 5 s base is the shortest wait, which leaves time for the sends below.
  EXPECT_GE(back->delay, 2500ms);
  auto r = send(a, SessionRequest{DeviceId{123456789}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sinalização desconectada");
  // The client is just as disconnected as for the send above, yet the error differs: the message
  // type is refused before the connection matters.
  r = send(a, AuthResponse{DeviceId{123456789}, {}, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mensagem reservada ao próprio cliente");
  // A stop during the back-off ends the task at once, without a Disconnected.
  stop(a);
  auto e = a.events->next();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<SignalingStatus>(*e).kind, SK::Stopped);
  // A stop that was asked for carries no code, unlike one caused by a refusal.
  EXPECT_FALSE(std::get<SignalingStatus>(*e).code);
  EXPECT_TRUE(a.events->ended());
}

TEST_F(Client, StopWhileConnectedClosesAndDroppingTheHandleStops) {
  Device a = online(quick_config(service));
  stop(a);
  EXPECT_TRUE(service.wait_offline(a.id().value, 5000ms));
  auto stopped = a.events->until_status(SK::Stopped);
  EXPECT_FALSE(stopped->code);

  Device b = online(quick_config(service));
  // Destroying the handle without shutdown() must stop the client too. Its end is observed through
  // the event and through the service.
  b.handle.reset();
  EXPECT_TRUE(b.events->until_status(SK::Stopped));
  EXPECT_TRUE(service.wait_offline(b.id().value, 5000ms));
}

TEST_F(Client, KeepsRunningWithoutAnEventReader) {
  Device a = online(quick_config(service));
  Device b = online(quick_config(service));
  b.events.reset();  // nobody reads b's events any more
  ASSERT_TRUE(send(a, SessionRequest{b.id()}));
  ASSERT_TRUE(a.events->until_message<SessionPending>());
  // b's Recorder is gone, so the reconnect is checked on the service's side. The login made by
  // online() counts as the first, hence the wait for two.
  ASSERT_TRUE(service.close_connection(b.id().value, 1001, "saindo"));
  // b reconnects and logs in again.
  EXPECT_TRUE(service.wait_logins(b.id().value, 2, 5000ms));
  stop(a);
  stop(b);
}

// A missing ID is reported by the spawn call itself, before any client runs. start() would turn
// this error into an exception, so the test calls the function directly.
TEST_F(Client, StartErrors) {
  auto unregistered = std::make_shared<identity::DeviceIdentity>(fresh_identity());
  auto r = spawn_signaling_client(runtime.executor(), quick_config(service), unregistered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dispositivo ainda não registrado");
}

}  // namespace
}  // namespace ondix::signaling::testing
