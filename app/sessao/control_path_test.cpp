/*
 * Drives the controller's control path, WebRTC and server-end steps directly, with no threads or
 * network. Every case starts from a SessionState holding one call at a chosen stage, runs steps
 * against a fake environment, and then compares three results: the effects queued in the Outbox
 * rendered as text, the messages the environment was asked to route, and what is left of the call.
 * Commands mostly answer with no error even when a message ends the call, so a failure has to be
 * read from the queued effects and from the call being gone.
 */
#include "app/sessao/fakes.h"
#include "app/sessao/state_machine.h"
#include "app/sessao/step_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ondix::app::sessao {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Stage = OutgoingCall::Stage;

// The call carries an identity and a session id because the steps refuse to work without either.
// It has no SDP and no PAKE state, so authentication cannot start by itself: messages that belong
// to it are only held until a test stores both SDPs.
SessionState call_at(Stage stage) {
  SessionState s;
  s.status.fase = FaseServidor::Online;
  s.identity = OwnIdentity{OWN, "Eu"};
  s.call.emplace();
  s.call->target = T;
  s.call->session_id = S;
  s.call->stage = stage;
  return s;
}

std::string text(const protocol::ControlMessage& m) {
  return protocol::serialize_control_message(m);
}
// All three kinds are routed once the call is authenticated, and their numbers differ, so the list
// of routed kinds shows which messages got through and in what order.
const std::string kClip = text(protocol::ClipboardText{"a"});  // kind 13
const std::string kCancel = text(protocol::FileCancel{1});     // kind 19
const std::string kRoots = text(protocol::FsRoots{});          // kind 21

std::vector<std::size_t> kinds(const fake::Env& env) {
  std::vector<std::size_t> v;
  for (const auto& [id, k] : env.routed) v.push_back(k);
  return v;
}

// Uses a new Outbox for each message, so the result holds only that message's effects. The
// expectation on the return value covers messages that end the call too: an error is returned only
// when the session is not found.
Outbox deliver(SessionState& s, fake::Env& env, std::optional<std::uint64_t> seq, std::string m) {
  Outbox out;
  EXPECT_EQ(control_received_step(s, env, S, seq, std::move(m), out), std::nullopt);
  return out;
}

TEST(SessaoControlPath, HoldBackRestoresTheHostsOrder) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::optional<std::uint64_t>, std::string>> in;
    std::vector<std::size_t> delivered;
    // The sequence number the call waits for after the whole row has been delivered.
    std::uint64_t next;
  };
  // In "2, 1, 0" the first two wait in the early map and the arrival of 0 releases all three,
  // leaving 3 as the next number. A repeated 0 is below next_seq 1 and is ignored, while a second
  // message under the still held 1 overwrites the first, so kind 21 comes out instead of 19. A
  // message without a number skips the queue and does not move next_seq, so 1 stays held and 0 is
  // still awaited.
  const Row rows[] = {
      {"in order", {{0, kClip}, {1, kCancel}, {2, kRoots}}, {13, 19, 21}, 3},
      {"2, 1, 0", {{2, kRoots}, {1, kCancel}, {0, kClip}}, {13, 19, 21}, 3},
      {"duplicate dropped", {{0, kClip}, {0, kRoots}, {1, kCancel}}, {13, 19}, 2},
      {"held one replaced", {{1, kCancel}, {1, kRoots}, {0, kClip}}, {13, 21}, 2},
      {"no seq at once", {{1, kCancel}, {std::nullopt, kRoots}}, {21}, 0},
  };
  for (const auto& r : rows) {
    fake::Env env;
    SessionState s = call_at(Stage::Authenticated);
    // Routed messages go to the environment and not to the Outbox, hence no effects even where
    // messages are delivered.
    for (const auto& [seq, m] : r.in)
      EXPECT_THAT(describe(deliver(s, env, seq, m)), IsEmpty()) << r.name;
    EXPECT_EQ(kinds(env), r.delivered) << r.name;
    EXPECT_EQ(s.call->next_seq, r.next) << r.name;
  }
}

TEST(SessaoControlPath, The257thHeldMessageEndsTheCall) {
  fake::Env env;
  SessionState s = call_at(Stage::Authenticated);
  // Starts at 1 so that number 0 stays missing and nothing can be released; the map fills exactly
  // to its limit.
  for (std::uint64_t seq = 1; seq <= kMaxEarlyControl; ++seq) deliver(s, env, seq, kClip);
  EXPECT_EQ(s.call->early.size(), kMaxEarlyControl);
  // The limit is tested before the message is stored, so even the awaited number 0 ends the call
  // once the map is full. None of the held messages is routed.
  auto out = deliver(s, env, 0, kClip);
  EXPECT_THAT(
      describe(out),
      ElementsAre(
          R"(session.end {"session_id":"S","reason":"connection_failed"})",
          R"(ox:chamada {"alvo":123456789,"erro":{"tipo":"conexao"},"etapa":"falhou","sessionId":"S"})"));
  EXPECT_FALSE(s.call);
  EXPECT_TRUE(env.routed.empty());
}

TEST(SessaoControlPath, WhatMayPassBeforeAndAfterAuthentication) {
  const std::string fail_auth_end = R"(session.end {"session_id":"S","reason":"auth_failed"})";
  const std::string failed =
      R"(ox:chamada {"alvo":123456789,"erro":{"tipo":"conexao"},"etapa":"falhou","sessionId":"S"})";
  struct Row {
    const char* name;
    Stage stage;
    std::string message;
    std::vector<std::string> out;
    bool call_kept;
  };
  // Before authentication, text that does not parse and any message outside the authentication
  // kinds both end the call with auth_failed. After it, the same invalid text and a late
  // authentication message are only logged and the call stays. The " x" row shows that a valid
  // message followed by more text counts as invalid.
  const Row rows[] = {
      {"display before auth",
       Stage::Ready,
       text(protocol::DisplaySelect{1}),
       {fail_auth_end, failed},
       false},
      {"invalid json before auth", Stage::Ready, "{", {fail_auth_end, failed}, false},
      {"trailing text before auth", Stage::Ready, kClip + " x", {fail_auth_end, failed}, false},
      {"invalid json after auth", Stage::Authenticated, "{", {}, true},
      {"pake.msg after auth", Stage::Authenticated, text(protocol::PakeMsg{}), {}, true},
      {"file message before auth", Stage::Ready, kClip, {fail_auth_end, failed}, false},
  };
  for (const auto& r : rows) {
    fake::Env env;
    SessionState s = call_at(r.stage);
    EXPECT_EQ(describe(deliver(s, env, std::nullopt, r.message)), r.out) << r.name;
    EXPECT_EQ(s.call.has_value(), r.call_kept) << r.name;
  }
  fake::Env env;
  SessionState s = call_at(Stage::Ready);
  Outbox out;
  // The session is looked up before the sequence number is used, so a message for another session
  // leaves the counter of this call untouched.
  EXPECT_EQ(control_received_step(s, env, S2, 0, kClip, out)->codigo,
            CodigoErro::SessaoInexistente);
  EXPECT_EQ(s.call->next_seq, 0u);
}

// What the caller is told when the host ends before the session started: a request nobody
// answered only while the host may still have been waiting for its user; after the host accepted,
// a connection that never got through its authentication, or that failed, is a connection that
// could not be made.
TEST(SessaoControlPath, AnEarlyEndTellsAnUnansweredRequestFromAFailedConnection) {
  const auto falhou = [](const std::string& erro) {
    return R"(ox:chamada {"alvo":123456789,"erro":)" + erro +
           R"(,"etapa":"falhou","sessionId":"S"})";
  };
  const std::string conexao = falhou(R"({"tipo":"conexao"})");
  const auto encerrada = [&](const char* motivo) {
    return falhou(std::string(R"({"motivo":")") + motivo + R"(","tipo":"encerrada"})");
  };
  struct Row {
    const char* name;
    Stage stage;
    bool host_answered;
    EndReason reason;
    std::string told;
  };
  // A timeout keeps its own reason while the call is pending or once the host has answered, and
  // becomes a connection error in between. A failed connection keeps its reason only while
  // pending. The refusal, authentication and disconnect rows keep the reason the server gave.
  const Row rows[] = {
      {"not accepted, expired", Stage::Pending, false, EndReason::Timeout, encerrada("timeout")},
      {"accepted, never connected", Stage::Ready, false, EndReason::Timeout, conexao},
      {"connected, the host heard nothing", Stage::Authenticating, false, EndReason::Timeout,
       conexao},
      {"the host answered, its user did not", Stage::Authenticating, true, EndReason::Timeout,
       encerrada("timeout")},
      {"accepted, the connection failed", Stage::Ready, false, EndReason::ConnectionFailed,
       conexao},
      {"authenticating, the connection failed", Stage::Authenticating, true,
       EndReason::ConnectionFailed, conexao},
      {"not accepted, the connection failed", Stage::Pending, false, EndReason::ConnectionFailed,
       encerrada("connection_failed")},
      {"the host's user refused", Stage::Authenticating, true, EndReason::UserEnded,
       encerrada("user_ended")},
      {"authentication failed", Stage::Authenticating, true, EndReason::AuthFailed,
       encerrada("auth_failed")},
      {"the host went away", Stage::Ready, false, EndReason::PeerDisconnected,
       encerrada("peer_disconnected")},
  };
  for (const auto& r : rows) {
    fake::Env env;
    // With no SDP stored, the host's message sets host_answered and waits in held_auth, so the
    // call stays at the stage the row asked for.
    SessionState s = call_at(r.stage);
    // The host's first authentication message, the way it reaches this side.
    if (r.host_answered)
      EXPECT_THAT(describe(deliver(s, env, 0, text(protocol::PakeMsg{}))), IsEmpty()) << r.name;
    Outbox out;
    handle_server_message(s, env, signaling::SessionEnd{S, r.reason}, out);
    EXPECT_THAT(describe(out), ElementsAre(r.told)) << r.name;
    EXPECT_FALSE(s.call) << r.name;
  }
}

// The steps of the first half share one call and one Outbox, so each depends on what the earlier
// ones left behind; the Outbox is cleared before a new group of effects is compared.
TEST(SessaoControlPath, WebrtcStateAndRelayCommands) {
  fake::Env env;
  SessionState s = call_at(Stage::Ready);
  Outbox out;
  // Relay reported before authentication: kept, nothing emitted.
  EXPECT_FALSE(webrtc_state_step(s, env, S, EstadoWebrtc::Connecting, TipoConexao::Relay, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.call->conexao, TipoConexao::Relay);
  // Connected before the answer: control seen, nothing starts.
  EXPECT_FALSE(webrtc_state_step(s, env, S, EstadoWebrtc::Connected, std::nullopt, out));
  EXPECT_TRUE(s.call->control_seen);
  EXPECT_FALSE(s.call->pake);
  // Blank candidates are not relayed.
  for (const char* c : {"", "   "})
    EXPECT_FALSE(webrtc_candidate_step(s, S, IceCandidate{c, {}, {}, {}}, out));
  // A missing candidate is accepted like a blank one and queues nothing.
  EXPECT_FALSE(webrtc_candidate_step(s, S, std::nullopt, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(webrtc_candidate_step(s, S, IceCandidate{"c", "0", 1, "u"}, out));
  EXPECT_THAT(
      describe(out),
      ElementsAre(
          R"(signal.ice {"session_id":"S","candidate":{"candidate":"c","sdp_mid":"0","sdp_mline_index":1,"username_fragment":"u"}})"));
  out.clear();
  // The answer without a fingerprint fails the call once authentication would start.
  s.call->offer_sdp = "v=0\r\n";
  // The Connected report above already set control_seen, so storing the answer is the last thing
  // authentication was waiting for. The answer is queued for the host before the fingerprints are
  // read, which is why signal.sdp comes ahead of the failure.
  EXPECT_FALSE(webrtc_answer_step(s, env, S, SdpInit{TipoSdp::Answer, "v=0\r\n"}, out));
  EXPECT_THAT(
      describe(out),
      ElementsAre(
          R"(signal.sdp {"session_id":"S","sdp_type":"answer","sdp":"v=0\r\n"})",
          R"(session.end {"session_id":"S","reason":"connection_failed"})",
          R"(ox:chamada {"alvo":123456789,"erro":{"tipo":"conexao"},"etapa":"falhou","sessionId":"S"})"));
  EXPECT_FALSE(s.call);
  // "failed" after authentication ends the session, twice answers sessao_inexistente.
  SessionState a = call_at(Stage::Authenticated);
  // Starts as direct so that the first Relay report is a change; the second repeats the known
  // value and adds no event.
  a.call->conexao = TipoConexao::Direto;
  out.clear();
  EXPECT_FALSE(webrtc_state_step(a, env, S, EstadoWebrtc::Disconnected, TipoConexao::Relay, out));
  EXPECT_FALSE(webrtc_state_step(a, env, S, EstadoWebrtc::New, TipoConexao::Relay, out));
  EXPECT_THAT(describe(out),
              ElementsAre("recent conexao",
                          R"(ox:sessao {"conexao":"relay","sessionId":"S","tipo":"conexao"})"));
  out.clear();
  // An authenticated call ends with a session event where an earlier stage would report a failed
  // call.
  EXPECT_FALSE(webrtc_state_step(a, env, S, EstadoWebrtc::Failed, std::nullopt, out));
  EXPECT_THAT(
      describe(out),
      ElementsAre(
          R"(session.end {"session_id":"S","reason":"connection_failed"})", "recent encerrada",
          R"(ox:sessao {"motivo":"connection_failed","origem":"remoto","papel":"controller","sessionId":"S","tipo":"encerrada"})"));
  EXPECT_FALSE(a.call);
  EXPECT_EQ(webrtc_state_step(a, env, S, EstadoWebrtc::Failed, std::nullopt, out)->codigo,
            CodigoErro::SessaoInexistente);
}

}  // namespace
}  // namespace ondix::app::sessao
