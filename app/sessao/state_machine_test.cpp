/*
 * Drives the call and session steps as plain functions on a SessionState and compares the effects
 * they leave in an Outbox, rendered as one-line strings. Server messages go in through run(),
 * while user commands call their step directly and show their result in the return value, the
 * outbox or the state. State carries over from one call to the next within a scenario, so the
 * order of the calls is part of what is checked. fake::Env supplies the settings that incoming
 * requests depend on (unattended access, authorised devices, lockout) and records the timers and
 * expiries they create.
 */
#include "app/sessao/state_machine.h"
#include "app/sessao/fakes.h"
#include "app/sessao/step_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ondix::app::sessao {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Stage = OutgoingCall::Stage;

// The baseline of the scenarios: connected, own identity OWN, and no call, request or controlled
// session. The identity matters to connect_step, which treats a call to OWN as a call to oneself.
SessionState online() {
  SessionState s;
  s.status.fase = FaseServidor::Online;
  s.identity = OwnIdentity{OWN, "Eu"};
  return s;
}

// Builds the call directly at a stage instead of replaying messages, so it must fill in what that
// stage implies: the session ID from Pending on, the ICE servers from Ready on. The >= test relies
// on the enumerators being declared in the order of progress. At Pending, for example, the ID is
// set and the servers are not.
SessionState with_call(Stage stage) {
  SessionState s = online();
  s.call.emplace();
  s.call->target = T;
  s.call->stage = stage;
  if (stage != Stage::Requested) s.call->session_id = S;
  // Set but empty, which differs from unset: the offers delivered from Ready then carry
  // "iceServers":[].
  if (stage >= Stage::Ready) s.call->ice_servers = std::vector<IceServer>{};
  return s;
}

// Applies one message and then removes the call if that message made it fail. Both steps write to
// the same fresh outbox, so the result holds the effects of this message alone, in order, and the
// caller can read s.call afterwards to learn whether the call survived.
std::vector<std::string> run(SessionState& s, fake::Env& env, const ServerMessage& m) {
  Outbox out;
  handle_server_message(s, env, m, out);
  drop_failed_call(s, out);
  return describe(out);
}

// Used in failure texts. The table is indexed by the enumerator's value, so it needs one entry per
// stage in declaration order; a stage without an entry would read past the end.
const char* stage_name(Stage st) {
  static constexpr const char* k[] = {"requested", "pending", "ready", "authenticating",
                                      "authenticated"};
  return k[static_cast<int>(st)];
}

// Every server message in every stage of the outgoing call.
TEST(SessaoSteps, ServerMessagesInEveryCallStage) {
  const std::string aguardando =
      R"(ox:chamada {"alvo":123456789,"etapa":"aguardando_aceite","sessionId":"S"})";
  const std::string conectando =
      R"(ox:chamada {"alvo":123456789,"etapa":"conectando","sessionId":"S"})";
  const std::string end_cancelled = R"(session.end {"session_id":"S","reason":"cancelled"})";
  const std::string offer =
      R"(ox:webrtc-oferta {"iceServers":[],"oferta":{"sdp":"o","type":"offer"},"relayOnly":false,"sessionId":"S"})";
  const std::string ended_call =
      R"(ox:chamada {"alvo":123456789,"erro":{"motivo":"peer_disconnected","tipo":"encerrada"},"etapa":"falhou","sessionId":"S"})";
  const std::string busy_call =
      R"(ox:chamada {"alvo":123456789,"erro":{"codigo":"target_busy","tipo":"sessao"},"etapa":"falhou","sessionId":"S"})";
  const std::string ended_session =
      R"(ox:sessao {"motivo":"peer_disconnected","origem":"remoto","papel":"controller","sessionId":"S","tipo":"encerrada"})";

  // The outcome needs both fields, because the effects alone don't tell whether the call survived:
  // a "session.end" goes out in several rows where the call is kept.
  struct Row {
    Stage stage;
    ServerMessage message;
    std::vector<std::string> out;
    bool call_kept;
  };
  using V = std::vector<std::string>;
  // These messages carry S, the ID with_call() gives from Pending on. In the Requested rows they
  // therefore speak of a session that the call doesn't know yet.
  auto pending = signaling::SessionPending{S, T};
  auto rdy = ready(S, SessionRole::Controller, T);
  auto sdp = signaling::SignalSdp{S, signaling::SdpType::Offer, "o"};
  auto ice = signaling::SignalIce{S, IceCandidate{"c1", {}, {}, {}}};
  auto end = signaling::SessionEnd{S, EndReason::PeerDisconnected};
  auto err = signaling::SessionError{S, SessionErrorCode::TargetBusy};
  // An error without a session ID can only concern a call that has none either. It fails the call
  // at Requested and is ignored at Pending and Authenticated.
  auto err_none = signaling::SessionError{std::nullopt, SessionErrorCode::TargetOffline};
  const std::string offline_call =
      R"(ox:chamada {"alvo":123456789,"erro":{"codigo":"target_offline","tipo":"sessao"},"etapa":"falhou"})";

  // A pending message is taken once, at Requested; later ones are answered with a cancel while the
  // call stays. A ready message that skips Pending is cancelled too, but one repeated at Ready
  // just reports "conectando" again. The end of the session fails a call that isn't authenticated
  // yet, whereas an authenticated one ends as a session, with a history record and "encerrada".
  const Row rows[] = {
      {Stage::Requested, pending, V{aguardando}, true},
      {Stage::Pending, pending, V{end_cancelled}, true},
      {Stage::Ready, pending, V{end_cancelled}, true},
      {Stage::Authenticated, pending, V{end_cancelled}, true},
      {Stage::Requested, rdy, V{end_cancelled}, true},
      {Stage::Pending, rdy, V{conectando}, true},
      {Stage::Ready, rdy, V{conectando}, true},
      {Stage::Requested, sdp, V{}, true},
      {Stage::Pending, sdp, V{}, true},  // held until "session.ready"
      {Stage::Ready, sdp, V{offer}, true},
      {Stage::Authenticating, sdp, V{offer}, true},
      {Stage::Requested, ice, V{}, true},
      {Stage::Pending, ice, V{}, true},  // held until the offer
      {Stage::Ready, ice, V{}, true},
      {Stage::Requested, end, V{}, true},
      {Stage::Pending, end, V{ended_call}, false},
      {Stage::Ready, end, V{ended_call}, false},
      {Stage::Authenticating, end, V{ended_call}, false},
      {Stage::Authenticated, end, V{"recent encerrada", ended_session}, false},
      {Stage::Requested, err, V{}, true},
      {Stage::Pending, err, V{busy_call}, false},
      {Stage::Ready, err, V{busy_call}, false},
      {Stage::Authenticating, err, V{busy_call}, false},
      {Stage::Authenticated, err, V{}, true},
      {Stage::Requested, err_none, V{offline_call}, false},
      {Stage::Pending, err_none, V{}, true},
      {Stage::Authenticated, err_none, V{}, true},
  };
  // Each row gets its own state and environment, since a row may drop the call or leave a held
  // offer or candidate behind.
  for (const auto& r : rows) {
    fake::Env env;
    SessionState s = with_call(r.stage);
    EXPECT_EQ(run(s, env, r.message), r.out)
        << stage_name(r.stage) << " " << signaling::tag_of(r.message);
    EXPECT_EQ(s.call.has_value(), r.call_kept)
        << stage_name(r.stage) << " " << signaling::tag_of(r.message);
  }
}

// A session nobody here is waiting for is closed on the server, and a call in progress is left
// alone. The first half places a call to T and receives a session for PEER; the second has no call
// at all.
TEST(SessaoSteps, PendingForAnotherTargetOrNoCallIsCancelled) {
  fake::Env env;
  SessionState s = with_call(Stage::Requested);
  EXPECT_THAT(run(s, env, signaling::SessionPending{S, PEER}),
              ElementsAre(R"(session.end {"session_id":"S","reason":"cancelled"})"));
  // The stray ID must not stick to the call, which still waits for the session that belongs to its
  // own target.
  EXPECT_FALSE(s.call->session_id);
  SessionState none = online();
  EXPECT_THAT(run(none, env, signaling::SessionPending{S, T}),
              ElementsAre(R"(session.end {"session_id":"S","reason":"cancelled"})"));
}

// At this point a wrong peer is fatal, unlike in the pending message, where the call goes on. The
// server is told first with "connection_failed", then the windows see the failed call, and run()
// drops it.
TEST(SessaoSteps, ReadyWithUnexpectedPeerFailsTheCall) {
  fake::Env env;
  SessionState s = with_call(Stage::Pending);
  EXPECT_THAT(
      run(s, env, ready(S, SessionRole::Controller, PEER)),
      ElementsAre(
          R"(session.end {"session_id":"S","reason":"connection_failed"})",
          R"(ox:chamada {"alvo":123456789,"erro":{"tipo":"conexao"},"etapa":"falhou","sessionId":"S"})"));
  EXPECT_FALSE(s.call);
}

// The page needs the offer before any candidate, and the offer needs the ICE servers that come
// with ready. Messages that arrive too early are kept, then released in the order stage change,
// offer, candidates as they arrived.
TEST(SessaoSteps, OfferAndCandidatesAreHeldUntilBothArrive) {
  fake::Env env;
  SessionState s = with_call(Stage::Pending);
  EXPECT_THAT(run(s, env, signaling::SignalIce{S, IceCandidate{"c1", "0", 0, {}}}), IsEmpty());
  // A blank candidate marks the end of the candidates. It keeps its place in the queue and comes
  // out last, as "candidato":null.
  EXPECT_THAT(run(s, env, signaling::SignalIce{S, IceCandidate{"   ", {}, {}, {}}}), IsEmpty());
  EXPECT_THAT(run(s, env, signaling::SignalSdp{S, signaling::SdpType::Offer, "o"}), IsEmpty());
  // The credential is left unset on purpose: the expected offer omits that key, while unset fields
  // of a candidate are written as null.
  IceServer turn{{"turn:127.0.0.1"}, "u", std::nullopt};
  auto out = run(s, env, ready(S, SessionRole::Controller, T, {turn}));
  EXPECT_THAT(
      out,
      ElementsAre(
          R"(ox:chamada {"alvo":123456789,"etapa":"conectando","sessionId":"S"})",
          R"(ox:webrtc-oferta {"iceServers":[{"urls":["turn:127.0.0.1"],"username":"u"}],"oferta":{"sdp":"o","type":"offer"},"relayOnly":false,"sessionId":"S"})",
          R"(ox:webrtc-candidato {"candidato":{"candidate":"c1","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null},"sessionId":"S"})",
          R"(ox:webrtc-candidato {"candidato":null,"sessionId":"S"})"));
  // Later candidates go out at once; a second offer is refused and not delivered again.
  EXPECT_THAT(
      run(s, env, signaling::SignalIce{S, IceCandidate{"c2", {}, {}, {}}}),
      ElementsAre(
          R"(ox:webrtc-candidato {"candidato":{"candidate":"c2","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null},"sessionId":"S"})"));
  EXPECT_THAT(run(s, env, signaling::SignalSdp{S, signaling::SdpType::Offer, "o2"}), IsEmpty());
  // The controller side takes offers, so an answer is dropped as well. The stored SDP must still
  // be the first one, "o", after both attempts.
  EXPECT_THAT(run(s, env, signaling::SignalSdp{S, signaling::SdpType::Answer, "a"}), IsEmpty());
  EXPECT_EQ(*s.call->offer_sdp, "o");
}

// A host that floods candidates: the page gets at most the bound, repeats never, whether they
// were held for the offer or came after it; the call goes on.
TEST(SessaoSteps, HostCandidatesAreBoundedAndRepeatsDropped) {
  // With true the candidates pile up in held_candidates and are released by the offer; with false
  // they go out one by one. The two paths must share the same bound and the same check for
  // repeats.
  for (bool before_offer : {true, false}) {
    fake::Env env;
    SessionState s = with_call(Stage::Pending);
    std::size_t delivered = 0;
    // rfind with position 0 tests for a prefix, and the comparison adds 0 or 1. The space at the
    // end of the prefix keeps out events whose name merely starts the same way.
    auto count = [&](const std::vector<std::string>& out) {
      for (const auto& e : out) delivered += e.rfind("ox:webrtc-candidato ", 0) == 0;
    };
    // The call is at Pending, so the SDP is held and the ready message releases it together with
    // whatever candidates are waiting. Both results are counted, as either step may deliver.
    auto offer = [&] {
      count(run(s, env, signaling::SignalSdp{S, signaling::SdpType::Offer, "o"}));
      count(run(s, env, ready(S, SessionRole::Controller, T)));
    };
    if (!before_offer) offer();
    // Sends 1000 distinct texts twice: i = 0 and i = 1000 both give "c0", so the second half is
    // nothing but repeats. The end marker is repeated in every round. The exact count below can be
    // reached only while the bound is no larger than these distinct values.
    for (int i = 0; i < 2000; ++i) {
      const std::string text = "c" + std::to_string(i % 1000);
      count(run(s, env, signaling::SignalIce{S, IceCandidate{text, "0", 0, {}}}));
      count(run(s, env, signaling::SignalIce{S, IceCandidate{"   ", {}, {}, {}}}));
    }
    if (before_offer) offer();
    // An exact match, not an upper limit: the bound must be used up, so dropping too many
    // candidates fails the test as well.
    EXPECT_EQ(delivered, kMaxRemoteCandidates) << before_offer;
    EXPECT_LE(s.call->held_candidates.size(), kMaxRemoteCandidates);
    ASSERT_TRUE(s.call) << "the call goes on";
    EXPECT_TRUE(s.call->offer_delivered);
  }
}

// Decides between three answers to an incoming request: "busy", automatic acceptance, or asking
// the user. The first applies when a call, a waiting request or a controlled session exists.
TEST(SessaoSteps, IncomingRequestBusyAutoAcceptAndLockout) {
  const std::string busy = R"(session.reject {"session_id":"S2","reason":"busy"})";
  {  // busy while a call is being placed, while a request waits, during a controlled session
    fake::Env env;
    SessionState a = with_call(Stage::Requested);
    EXPECT_THAT(run(a, env, incoming(S2, PEER)), ElementsAre(busy));
    SessionState b = online();
    run(b, env, incoming(S, PEER));
    EXPECT_THAT(run(b, env, incoming(S2, PEER)), ElementsAre(busy));
    // The refused request must not replace the one that the user is already being asked about.
    EXPECT_EQ(b.pending->session_id, S);
    SessionState c = online();
    // A controlled session with nothing but an ID, not yet started, is enough to make the device
    // busy.
    c.controlled.emplace();
    c.controlled->session_id = S;
    EXPECT_THAT(run(c, env, incoming(S2, PEER)), ElementsAre(busy));
  }
  {  // unattended access, empty list, no lockout: automatic acceptance, no UI event
    fake::Env env;
    env.unattended = true;
    SessionState s = online();
    EXPECT_THAT(run(s, env, incoming(S, PEER)),
                ElementsAre(R"(session.accept {"session_id":"S","auto":true})"));
    ASSERT_TRUE(s.controlled);
    // Tells an automatic acceptance from one made by the user. No expiry is recorded either,
    // because nobody has been asked anything that could time out.
    EXPECT_FALSE(s.controlled->accepted_by_user);
    EXPECT_TRUE(env.expiries.empty());
  }
  {  // a device outside the authorised list, and a lockout in force: an ordinary request
    for (bool locked : {false, true}) {
      fake::Env env;
      env.unattended = true;
      // Leaves a single obstacle in each pass: without the lockout the list holds only T, so PEER
      // is outside it; with the lockout PEER is listed, so the lockout alone prevents automatic
      // acceptance.
      env.authorised = {locked ? PEER : T};
      if (locked) env.locked = 300;
      SessionState s = online();
      // The control character makes the whole name unusable, so "deNome" is empty rather than
      // "Ana". The request itself still reaches the user.
      EXPECT_THAT(
          run(s, env, incoming(S, PEER, "  Ana\x01")),
          ElementsAre(
              R"(ox:pedido {"deId":222222222,"deNome":"","expiraEm":1060000,"sessionId":"S"})"))
          << locked;
      EXPECT_FALSE(s.controlled);
      EXPECT_THAT(env.expiries, ElementsAre(S));
    }
  }
}

// Walks one state through a request that expires and a second one that is accepted. Steps that
// name another session, or come too late, must change nothing.
TEST(SessaoSteps, ExpiryRefusalAndAcceptOfARequest) {
  fake::Env env;
  SessionState s = online();
  run(s, env, incoming(S, PEER, " Ana "));
  EXPECT_EQ(s.pending->de_nome, "Ana");
  Outbox out;
  expire_request_step(s, S2, out);  // another session: nothing
  EXPECT_TRUE(s.pending);
  // The server gets its rejection first, then the windows are told to close the request, both with
  // the reason "timeout".
  expire_request_step(s, S, out);
  EXPECT_THAT(describe(out),
              ElementsAre(R"(session.reject {"session_id":"S","reason":"timeout"})",
                          R"(ox:pedido-encerrado {"motivo":"timeout","sessionId":"S"})"));
  EXPECT_FALSE(s.pending);
  // The outbox is shared by the steps and keeps growing, so it is emptied before checking that the
  // late expiry adds nothing.
  out.clear();
  expire_request_step(s, S, out);  // late expiry: harmless
  EXPECT_TRUE(out.empty());

  run(s, env, incoming(S2, PEER));
  // A wrong ID is refused without touching the waiting request, whose expiry timer must keep
  // running. timers.back() is the timer of S2, the latest request.
  EXPECT_EQ(accept_request_step(s, S).refusal,
            (CommandError{CodigoErro::SessaoInexistente, std::nullopt}));
  EXPECT_FALSE(env.timers.back()->cancelled);
  // This step has no outbox: it tells the caller through send_accept that the message must go out.
  // The session is already recorded as controlled by then, which is why undo_accept exists to take
  // it back.
  auto d = accept_request_step(s, S2);
  EXPECT_TRUE(d.send_accept);
  EXPECT_TRUE(env.timers.back()->cancelled);
  ASSERT_TRUE(s.controlled);
  EXPECT_TRUE(s.controlled->accepted_by_user);
  EXPECT_FALSE(refuse_request_step(s, S2, MotivoRecusa::UserRejected));  // nothing pending
  undo_accept(s, S2);
  EXPECT_FALSE(s.controlled);
}

// Follows a controlled session from acceptance to an end before it has started. Signals for the
// host are described as effects only after a sink is attached.
TEST(SessaoSteps, ControlledSideReadyEndAndHostSignals) {
  fake::Env env;
  SessionState s = online();
  run(s, env, incoming(S, PEER));
  ASSERT_TRUE(accept_request_step(s, S).send_accept);
  // The request came from PEER, so a ready message naming T is cancelled. The accepted session
  // stays in place, since the correct message right after it still starts the host.
  EXPECT_THAT(run(s, env, ready(S, SessionRole::Controlled, T)),
              ElementsAre(R"(session.end {"session_id":"S","reason":"cancelled"})"));
  EXPECT_THAT(run(s, env, ready(S, SessionRole::Controlled, PEER)), ElementsAre("start host S"));
  // A repeated ready must not start a second host session.
  EXPECT_THAT(run(s, env, ready(S, SessionRole::Controlled, PEER)), IsEmpty());
  // Before the host session publishes its queue, answers and candidates have nowhere to go.
  EXPECT_THAT(run(s, env, signaling::SignalSdp{S, signaling::SdpType::Answer, "a"}), IsEmpty());
  auto sink = std::make_shared<fake::RecordingHostSink>();
  ASSERT_TRUE(attach_host_session_step(s, S, sink));
  // The same answer as before the sink was attached; now it has somewhere to go.
  EXPECT_THAT(run(s, env, signaling::SignalSdp{S, signaling::SdpType::Answer, "a"}),
              ElementsAre("host answer a"));
  // The host makes the offer, so an offer arriving on this side is ignored, while answers and
  // candidates are passed on.
  EXPECT_THAT(run(s, env, signaling::SignalSdp{S, signaling::SdpType::Offer, "o"}), IsEmpty());
  EXPECT_THAT(run(s, env, signaling::SignalIce{S, IceCandidate{"c", {}, {}, {}}}),
              ElementsAre("host candidate c"));
  // Ended by the peer before it started: only the Stop.
  EXPECT_THAT(run(s, env, signaling::SessionEnd{S, EndReason::Cancelled}),
              ElementsAre("host stop"));
  EXPECT_FALSE(s.controlled);
}

// Runs the same session for both origins. Only the "origem" field and the final indicator effect
// may differ between them.
TEST(SessaoSteps, ControlledSessionStartMediaPathAndEnds) {
  for (Origem origin : {Origem::Local, Origem::Remoto}) {
    fake::Env env;
    SessionState s = online();
    run(s, env, incoming(S, PEER, "Ana"));
    accept_request_step(s, S);
    auto sink = std::make_shared<fake::RecordingHostSink>();
    attach_host_session_step(s, S, sink);
    Outbox out;
    host_media_path_step(s, S, TipoConexao::Relay, out);  // not started: nothing
    EXPECT_TRUE(out.empty());
    // The start turns 42 into the four-digit code "0042" and passes 77 on as "iniciadaEm". The
    // history record precedes the event, and the indicator comes last.
    ASSERT_TRUE(controlled_started_step(s, S, 42, std::nullopt, 77, out));
    EXPECT_THAT(
        describe(out),
        ElementsAre(
            "recent iniciada",
            R"(ox:sessao {"codigoVerificacao":"0042","conexao":null,"iniciadaEm":77,"papel":"controlled","parceiro":{"id":222222222,"nome":"Ana"},"sessionId":"S","tipo":"iniciada"})",
            "indicator on"));
    out.clear();
    host_media_path_step(s, S, TipoConexao::Relay, out);
    // The same path reported twice yields one record and one event, so repeated reports don't fill
    // the history or the windows.
    host_media_path_step(s, S, TipoConexao::Relay, out);
    EXPECT_THAT(describe(out),
                ElementsAre("recent conexao",
                            R"(ox:sessao {"conexao":"relay","sessionId":"S","tipo":"conexao"})"));
    out.clear();
    end_controlled_session_step(s, S2, EndReason::Timeout, origin, out);
    EXPECT_TRUE(out.empty());
    end_controlled_session_step(s, S, EndReason::UserEnded, origin, out);
    // A local end closes the indicator, while a remote end only releases its guard and leaves it
    // open, so that the user can still see it.
    std::string last = origin == Origem::Local ? "indicator off" : "indicator release";
    std::string ended = std::string(R"(ox:sessao {"motivo":"user_ended","origem":")") +
                        (origin == Origem::Local ? "local" : "remoto") +
                        R"(","papel":"controlled","sessionId":"S","tipo":"encerrada"})";
    EXPECT_THAT(describe(out),
                ElementsAre(R"(session.end {"session_id":"S","reason":"user_ended"})", "host stop",
                            "recent encerrada", ended, last));
    out.clear();
    end_controlled_session_step(s, S, EndReason::UserEnded, origin, out);  // second call: nothing
    EXPECT_TRUE(out.empty());
  }
}

// An automatically accepted session can still be put to the user through a local request. Ending
// it at that moment must close the question, stop its timer and release whoever waits for the
// reply.
TEST(SessaoSteps, EndingWhileALocalAcceptRequestWaits) {
  fake::Env env;
  SessionState s = online();
  env.unattended = true;
  run(s, env, incoming(S, PEER));
  ASSERT_TRUE(s.controlled);
  boost::asio::io_context io;
  // The sending half moves into the session state and the receiving half stays here, so the test
  // can see what happens to the waiting side.
  auto [tx, rx] = rt::make_oneshot<LocalReply>(io.get_executor());
  Outbox out;
  ASSERT_TRUE(local_accept_request_step(s, env, S, std::move(tx), out));
  EXPECT_THAT(
      describe(out),
      ElementsAre(
          R"(ox:pedido {"deId":222222222,"deNome":"Ana","expiraEm":1060000,"sessionId":"S"})"));
  out.clear();
  // A false result means no error. The question is closed in the windows before the server is
  // told, and there is no "encerrada" event because the session had not started.
  ASSERT_FALSE(end_session_step(s, S, out));
  EXPECT_THAT(describe(out),
              ElementsAre(R"(ox:pedido-encerrado {"motivo":"user_ended","sessionId":"S"})",
                          R"(session.end {"session_id":"S","reason":"user_ended"})"));
  EXPECT_TRUE(env.timers.back()->cancelled);
  EXPECT_FALSE(rx.try_receive());  // closed without a reply
  // The first call removed the session, so ending it again is an error for the user command.
  EXPECT_EQ(end_session_step(s, S, out), (CommandError{CodigoErro::SessaoInexistente, {}}));
}

TEST(SessaoSteps, ServerStatusChangesAndServerLoss) {
  SessionState s = with_call(Stage::Pending);
  fake::Env env;
  run(s, env, incoming(S2, PEER));  // busy: refused, nothing recorded
  Outbox out;
  // An identical status is not a change: false, and nothing is sent to the windows.
  EXPECT_FALSE(apply_server_status(s, s.status, out));
  EXPECT_TRUE(out.empty());
  StatusServidor next{FaseServidor::Online, std::nullopt, 5};
  EXPECT_TRUE(apply_server_status(s, next, out));  // only the time changed
  EXPECT_THAT(describe(out), ElementsAre(R"(ox:servidor {"fase":"online","proximaTentativa":5})"));
  out.clear();
  // Leaving "online" ends the call, the pending request and the controlled session.
  SessionState t = online();
  // Moves the pending call over, so that one state holds a call, a request and a controlled
  // session at once. The ordinary messages can't produce this mix, because a busy device refuses
  // requests.
  t.call = std::move(s.call);
  PendingRequest req;
  req.session_id = S2;
  t.pending = std::move(req);
  t.controlled.emplace();
  t.controlled->session_id = sid(3);
  // Marks the session as started. Only then does its end leave a history record and an indicator
  // to release; one that had not started ends without them.
  t.controlled->started = SessaoAtual{};
  EXPECT_TRUE(
      apply_server_status(t, StatusServidor{FaseServidor::Reconectando, ErroServidor{}, 9}, out));
  auto d = describe(out);
  // The order is fixed: server status, call, request, then the controlled session. The size is
  // asserted first because the lines below index into the result.
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(
      d[0],
      R"(ox:servidor {"erro":{"tipo":"inacessivel"},"fase":"reconectando","proximaTentativa":9})");
  EXPECT_EQ(
      d[1],
      R"(ox:chamada {"alvo":123456789,"erro":{"tipo":"servidor_offline"},"etapa":"falhou","sessionId":"S"})");
  EXPECT_EQ(d[2], R"(ox:pedido-encerrado {"motivo":"peer_disconnected","sessionId":"S2"})");
  EXPECT_EQ(d[3], "recent encerrada");
  EXPECT_EQ(d[5], "indicator release");
  EXPECT_FALSE(t.call || t.pending || t.controlled);
}

// Goes through the refusals of the session commands, then the effects of cancelling at different
// stages. A refused command must leave the outbox empty.
TEST(SessaoSteps, ConnectCancelAndEveryCommandError) {
  SessionState s = online();
  Outbox out;
  auto refusal = [&](SessionState& st, std::uint64_t alvo, bool client) {
    return connect_step(st, DeviceId{alvo}, client, out).refusal;
  };
  // The nearest values outside nine digits: 99999999 is one below the smallest, and 1000000000 is
  // one above the largest.
  EXPECT_EQ(refusal(s, 99999999, true)->codigo, CodigoErro::IdInvalido);
  EXPECT_EQ(refusal(s, 1000000000, true)->codigo, CodigoErro::IdInvalido);
  // The status says online but there is no client to send through, which counts as offline too.
  // The reverse case, a client while the server is reconnecting, follows.
  EXPECT_EQ(refusal(s, T.value, false)->codigo, CodigoErro::ServidorOffline);
  SessionState reconnecting = online();
  reconnecting.status.fase = FaseServidor::Reconectando;
  EXPECT_EQ(refusal(reconnecting, T.value, true)->codigo, CodigoErro::ServidorOffline);
  EXPECT_TRUE(out.empty());
  // Calling oneself isn't a command error: the command succeeds, sends no request, and the windows
  // show a failed call with "self_target". No call is kept, so the next one can start.
  auto self = connect_step(s, OWN, true, out);
  EXPECT_FALSE(self.refusal || self.send_request);
  EXPECT_THAT(
      describe(out),
      ElementsAre(
          R"(ox:chamada {"alvo":111111111,"erro":{"codigo":"self_target","tipo":"sessao"},"etapa":"falhou"})"));
  EXPECT_FALSE(s.call);
  out.clear();
  EXPECT_TRUE(connect_step(s, T, true, out).send_request);
  EXPECT_THAT(describe(out), ElementsAre(R"(ox:chamada {"alvo":123456789,"etapa":"enviando"})"));
  EXPECT_EQ(refusal(s, T.value, true)->codigo, CodigoErro::ChamadaEmAndamento);

  // Cancel: nothing known yet sends nothing; later stages pick their reason.
  struct Row {
    Stage stage;
    std::vector<std::string> out;
  };
  const std::string ended =
      R"(ox:sessao {"motivo":"user_ended","origem":"local","papel":"controller","sessionId":"S","tipo":"encerrada"})";
  // The reason changes from "cancelled" at Pending to "user_ended" at Ready. Only an authenticated
  // call also leaves a history record and an "encerrada" event.
  const Row rows[] = {
      {Stage::Requested, {}},
      {Stage::Pending, {R"(session.end {"session_id":"S","reason":"cancelled"})"}},
      {Stage::Ready, {R"(session.end {"session_id":"S","reason":"user_ended"})"}},
      {Stage::Authenticated,
       {R"(session.end {"session_id":"S","reason":"user_ended"})", "recent encerrada", ended}},
  };
  for (const auto& r : rows) {
    SessionState c = with_call(r.stage);
    Outbox o;
    cancel_call_step(c, o);
    EXPECT_EQ(describe(o), r.out) << stage_name(r.stage);
    EXPECT_FALSE(c.call);
  }

  // The remaining codes reachable from the session commands.
  SessionState idle = online();
  Outbox o;
  EXPECT_EQ(send_password_step(idle, "x", o)->codigo, CodigoErro::SessaoInexistente);
  EXPECT_EQ(end_session_step(idle, S, o)->codigo, CodigoErro::SessaoInexistente);
  EXPECT_EQ(accept_request_step(idle, S).refusal->codigo, CodigoErro::SessaoInexistente);
  fake::Env env;
  EXPECT_EQ(control_received_step(idle, env, S, 0, "{}", o)->codigo, CodigoErro::SessaoInexistente);
  EXPECT_EQ(webrtc_candidate_step(idle, S, std::nullopt, o)->codigo, CodigoErro::SessaoInexistente);
  EXPECT_EQ(webrtc_state_step(idle, env, S, EstadoWebrtc::New, {}, o)->codigo,
            CodigoErro::SessaoInexistente);
  // The SDP type is checked before the session is looked up. This state has no session either, yet
  // the error is Interno and not SessaoInexistente.
  EXPECT_EQ(webrtc_answer_step(idle, env, S, SdpInit{TipoSdp::Offer, ""}, o),
            (CommandError{CodigoErro::Interno, std::string("esperava answer")}));
  EXPECT_TRUE(o.empty());
}

// A password entered before the other side asks for it is stored, and a newer one replaces it.
// Nothing is sent at this stage.
TEST(SessaoSteps, PasswordBeforeAuthenticationIsKeptAndReplaced) {
  SessionState s = with_call(Stage::Ready);
  Outbox out;
  EXPECT_FALSE(send_password_step(s, "primeira", out));
  EXPECT_FALSE(send_password_step(s, "segunda", out));
  EXPECT_EQ(s.call->pending_password->view(), "segunda");
  EXPECT_TRUE(out.empty());
  SessionState done = with_call(Stage::Authenticated);
  // After authentication the command still succeeds, but the password must not be retained.
  EXPECT_FALSE(send_password_step(done, "x", out));
  EXPECT_FALSE(done.call->pending_password);
}

// The snapshot of a controller session has an empty verification code and no partner name. A state
// with neither a call nor a controlled session gives no session and isn't busy.
TEST(SessaoSteps, SnapshotOfEitherSide) {
  SessionState s = with_call(Stage::Authenticated);
  s.call->start_time = 10;
  auto e = snapshot(s);
  ASSERT_TRUE(e.sessao);
  EXPECT_EQ(e.sessao->codigo_verificacao, "");
  EXPECT_FALSE(e.sessao->parceiro.nome);
  EXPECT_TRUE(session_busy(s));
  SessionState idle = online();
  EXPECT_FALSE(snapshot(idle).sessao);
  EXPECT_FALSE(session_busy(idle));
}

}  // namespace
}  // namespace ondix::app::sessao
