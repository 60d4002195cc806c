/*
 * Runs two applications against one in-process signaling service, with generated keys, manual
 * clocks and, by default, a scripted host session. Setup registers each device, starts its server
 * task and waits until both are online. A test then places a call, has the host accept it and may
 * let the fixture carry the session through to authentication. For that step the fixture plays
 * both the controller's web view and the host's end of the control channel. Teardown shuts the
 * signaling clients down first, because that needs a running runtime.
 */
#include "tests/sessao/two_apps.h"

#include "core/pake/host_pake.h"
#include "core/pake/sdp_fingerprint.h"
#include "core/signaling/server_url.h"

#include <sodium.h>

namespace ondix::app::sessao::testing {

// Makes a fresh random key for each application. The public half is kept as text because
// start_app() has to register it with the service before the client can prove who it is.
TestBackend::TestBackend(rt::Runtime& r, std::string url, identity::DeviceId id, std::string name)
    : seed_(32), runtime_(r), url_(std::move(url)), id_(id), name_(std::move(name)) {
  randombytes_buf(seed_.data(), seed_.size());
  auto key = identity::SigningKey::from_seed(seed_);
  public_b64 = base64_encode(key->public_key());
}

std::variant<SignalingSession, std::string> TestBackend::spawn_signaling(
    std::shared_ptr<const identity::DeviceIdentity> id) {
  signaling::SignalingConfig c;
  // Dereferenced without a check: the address comes from the service double and has to parse.
  c.server_url = *signaling::parse_server_url(url_);
  c.ping_interval = 5s;
  c.idle_timeout = 20s;
  c.connect_timeout = 5s;
  c.auth_timeout = 5s;
  // Short retry delays, 20 to 100 ms, keep tests that lose the connection quick.
  c.backoff_base = 20ms;
  c.backoff_max = 100ms;
  c.close_bound = 500ms;
  return spawn_real_signaling(runtime_.executor(), std::move(c), std::move(id));
}

namespace {
// Stands in for a real host session: one offer, one candidate, then the empty candidate that marks
// the end. The parameters are taken by value because the coroutine is detached and outlives its
// caller's arguments.
rt::Task<void> fake_host_session(std::shared_ptr<AppState> app, SessionReady ready,
                                 std::shared_ptr<HostQueue> q) {
  // Attached before the offer goes out, so that an answer has a queue to land in however fast it
  // comes.
  attach_host_session(*app, ready.session_id, q);
  ClientMessage offer =
      signaling::SignalSdp{ready.session_id, signaling::SdpType::Offer, sdp_with_fingerprint(0xAA)};
  co_await send_host_signal(app, std::move(offer));
  std::optional<IceCandidate> cand =
      IceCandidate{"candidate:1 1 udp 9 127.0.0.1 9 typ host", "0", 0, std::nullopt};
  co_await send_host_signal_task(app, ready.session_id, std::move(cand));
  co_await send_host_signal_task(app, ready.session_id, std::nullopt);
}
}  // namespace

void FakeHostSessions::start(std::shared_ptr<AppState> app, SessionReady ready) {
  ++started;
  // Taken before the call below, whose arguments move `app` away.
  auto ex = app->executor();
  boost::asio::co_spawn(ex, fake_host_session(std::move(app), std::move(ready), queue),
                        boost::asio::detached);
}

// A derived fixture can set host_sessions in its constructor, because the applications are built
// here and not earlier. Calls need both sides online, so the wait ends setup.
void TwoApps::SetUp() {
  start_app(ctl, identity::DeviceId{111111111}, "Controlador");
  start_app(host, identity::DeviceId{222222222}, "Anfitrião");
  for (App* a : {&ctl, &host})
    ASSERT_TRUE(
        a->ui->wait_event("ox:servidor", [](const Json& j) { return j["fase"] == "online"; }));
}

void TwoApps::TearDown() {
  // Stop both signaling clients while the runtime still runs.
  for (App* a : {&ctl, &host})
    if (auto link = a->state->signaling_client()) run(runtime, link->shutdown());
  runtime.stop();
  runtime.join();
}

void TwoApps::start_app(App& app, identity::DeviceId id, std::string name) {
  app.id = id;
  app.clock = std::make_shared<fake::ManualClock>(runtime.executor());
  // Order matters: the backend creates the key, the service learns it, and the server task started
  // at the end connects with it.
  app.backend = std::make_shared<TestBackend>(runtime, service.base_url(), id, name);
  service.add_device(id.value, app.backend->public_b64, name);
  AppDeps deps;
  deps.executor = runtime.executor();
  deps.blocking = &runtime.blocking_pool();
  deps.ui = app.ui;
  deps.files = app.files;
  // A test may supply its own recents; otherwise the application's default double is used.
  deps.recents = app.recents_used ? app.recents_used : app.recents;
  // A replacement host session goes to the host alone; the controller keeps the fake one.
  deps.hosts = (&app == &host && host_sessions) ? host_sessions : app.hosts;
  deps.clock = app.clock;
  app.state = AppState::create(std::move(deps));
  boost::asio::co_spawn(runtime.executor(), run_server_task(app.state, app.backend),
                        boost::asio::detached);
}

// Calls from `a` to `b` and returns the session id, which is read from the request shown at `b`
// since connect() does not return it. Waiting for "aguardando_aceite" at `a` means both sides know
// the call when the test goes on.
SessionId TwoApps::place_call(App& a, App& b) {
  EXPECT_EQ(run(runtime, connect(a.state, b.id.value)), std::nullopt);
  EXPECT_TRUE(b.ui->wait_event("ox:pedido"));
  auto pedido = b.ui->events("ox:pedido").back();
  EXPECT_EQ(pedido["deId"], a.id.value);
  auto id = signaling::Uuid::parse(pedido["sessionId"].get<std::string>());
  EXPECT_TRUE(a.ui->wait_event("ox:chamada",
                               [](const Json& j) { return j["etapa"] == "aguardando_aceite"; }));
  return *id;
}

// Needs a call the host has accepted and the fake host session, whose queue and fixed SDP it
// checks. It relays the answer, runs the authentication and returns once both windows have been
// told that the session started.
void TwoApps::connect_and_authenticate(const SessionId& sid) {
  std::string sid_text = session_id_text(sid);
  // The controlling web view receives the offer and both host candidates, in that order.
  bool got_end = ctl.ui->wait_event("ox:webrtc-candidato",
                                    [](const Json& j) { return j["candidato"].is_null(); });
  // Dumps the state of both applications before the assertion below stops the helper.
  if (!got_end) {
    ADD_FAILURE() << "started=" << host.hosts->started
                  << " signals=" << host.hosts->queue->all().size()
                  << " busy=" << session_busy(*host.state);
    for (App* a : {&ctl, &host})
      for (const auto& c : a->ui->calls())
        ADD_FAILURE() << a->id.value << " " << c.op << " " << c.event << " " << c.payload.dump();
  }
  ASSERT_TRUE(got_end);
  auto calls = ctl.ui->calls();
  std::vector<std::string> order;
  for (const auto& c : calls)
    if (c.op == "notify" && c.event.starts_with("ox:webrtc")) order.push_back(c.event);
  EXPECT_EQ(order, (std::vector<std::string>{"ox:webrtc-oferta", "ox:webrtc-candidato",
                                             "ox:webrtc-candidato"}));
  auto oferta = ctl.ui->events("ox:webrtc-oferta").back();
  EXPECT_EQ(oferta["oferta"]["sdp"], sdp_with_fingerprint(0xAA));

  // Answer and candidate relayed to the host session through the service.
  ASSERT_EQ(run(runtime, webrtc_answer(ctl.state, sid,
                                       SdpInit{TipoSdp::Answer, sdp_with_fingerprint(0xBB)})),
            std::nullopt);
  ASSERT_EQ(run(runtime, webrtc_candidate(ctl.state, sid,
                                          IceCandidate{"candidate:2 1 udp 9 127.0.0.1 10 typ host",
                                                       std::nullopt, std::nullopt, std::nullopt})),
            std::nullopt);
  ASSERT_TRUE(host.hosts->queue->wait_kind(HostSignal::Kind::Answer));
  ASSERT_TRUE(host.hosts->queue->wait_kind(HostSignal::Kind::Candidate));
  auto got = host.hosts->queue->all();
  // The answer was sent before the candidate, so it must be first in the queue.
  EXPECT_EQ(got[0].sdp, sdp_with_fingerprint(0xBB));

  // The host's side of the authentication, over a fake "control" channel.
  auto host_fp = *pake::sdp_fingerprint_sha256(sdp_with_fingerprint(0xAA));
  auto ctl_fp = *pake::sdp_fingerprint_sha256(sdp_with_fingerprint(0xBB));
  pake::HostPake hp(host.state->choose_fixed_verifier(ctl.id), host.id.value, ctl.id.value, host_fp,
                    ctl_fp, host.state->lockout_guard());
  // The host's end must be accepted and started before it handles a message.
  ASSERT_TRUE(hp.accept_local(pake::AcceptedBy::LocalUser).ok());
  ASSERT_TRUE(hp.mark_started().ok());
  ASSERT_EQ(
      run(runtime, webrtc_state(ctl.state, sid, EstadoWebrtc::Connected, TipoConexao::Direto)),
      std::nullopt);

  // `consumed` is the position in the full event history, which is returned whole each time: with
  // 2 messages handled, the next wait is for a count of 3. `seq` numbers the replies from 0
  // without gaps across rounds.
  std::size_t consumed = 0;
  std::uint64_t seq = 0;
  std::optional<std::uint16_t> host_code;
  // Twenty rounds bound the exchange, so a handshake that never finishes fails at the check after
  // the loop.
  for (int round = 0; round < 20 && !host_code; ++round) {
    ASSERT_TRUE(ctl.ui->wait_count("ox:control-enviar", consumed + 1));
    auto sent = ctl.ui->events("ox:control-enviar");
    for (; consumed < sent.size() && !host_code; ++consumed) {
      EXPECT_EQ(sent[consumed]["sessionId"], sid_text);
      auto msg =
          protocol::parse_control_message_text(sent[consumed]["mensagem"].get<std::string>());
      ASSERT_TRUE(msg.ok());
      auto step = hp.handle(msg.value());
      ASSERT_TRUE(step.ok()) << pake::pake_error_fmt(step.error());
      // Replies go out before the result is examined, because the step that authenticates the host
      // may also carry a message the controller needs to finish.
      for (const auto& reply : pake::step_messages(step.value()))
        ASSERT_EQ(run(runtime, control_received(ctl.state, sid, seq++,
                                                protocol::serialize_control_message(reply))),
                  std::nullopt);
      if (auto* ok = std::get_if<pake::Authenticated>(&step.value())) host_code = ok->code;
    }
    if (!host_code) {
      // Wait for the controller's next message.
      ASSERT_TRUE(ctl.ui->wait_count("ox:control-enviar", consumed + 1));
    }
  }
  ASSERT_TRUE(host_code);
  // The fake session never reports the start itself, so the helper does, passing on the code from
  // the handshake; the host's "iniciada" event depends on it.
  ASSERT_TRUE(
      run(runtime, controlled_session_started(host.state, sid, *host_code, TipoConexao::Direto)));
  ASSERT_TRUE(
      ctl.ui->wait_event("ox:sessao", [](const Json& j) { return j["tipo"] == "iniciada"; }));
  ASSERT_TRUE(
      host.ui->wait_event("ox:sessao", [](const Json& j) { return j["tipo"] == "iniciada"; }));
}

}  // namespace ondix::app::sessao::testing
