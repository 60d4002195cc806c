/*
 * Drives two complete applications, a controller and a host, through one signaling service and
 * checks what their windows are told. A test places a call, lets one side accept, refuse, cancel,
 * end or lose it, then waits for the resulting event on the other side. Commands return an error
 * or nothing at once, while later outcomes arrive as recorded "ox:" events, so a wait comes before
 * reading an event that the other side causes. Time on the request timer moves by hand.
 */
#include "tests/sessao/two_apps.h"

#include <gmock/gmock.h>

namespace ondix::app::sessao::testing {
namespace {

// Builds a predicate for wait_event(). It keeps the pointer, not a copy of the text, so pass
// literals; the events it sees must carry the key, since a const Json cannot add a missing one.
auto tipo_is(const char* tipo) {
  return [tipo](const Json& j) { return j["tipo"] == tipo; };
}
auto etapa_is(const char* etapa) {
  return [etapa](const Json& j) { return j["etapa"] == etapa; };
}

// The whole life of a session, ended by the controller: both sides must show the same verification
// code, and the same end must read as "local" on one side and "remoto" on the other.
TEST_F(TwoApps, CallAcceptAuthenticateAndEndFromTheController) {
  EXPECT_EQ(ctl.ui->events("ox:identidade").back()["deviceId"], 111111111);
  SessionId sid = place_call(ctl, host);
  ASSERT_EQ(run(runtime, accept_request(host.state, sid)), std::nullopt);
  ASSERT_TRUE(ctl.ui->wait_event("ox:chamada", etapa_is("conectando")));
  connect_and_authenticate(sid);
  EXPECT_EQ(host.hosts->started, 1);

  auto c = ctl.ui->events("ox:sessao").back();
  auto h = host.ui->events("ox:sessao").back();
  EXPECT_EQ(c["papel"], "controller");
  EXPECT_EQ(h["papel"], "controlled");
  EXPECT_EQ(c["codigoVerificacao"], h["codigoVerificacao"]);
  EXPECT_EQ(c["conexao"], "direto");
  // The names are not symmetric: the host learns the caller's name from the request, while the
  // controller has none to show for the host.
  EXPECT_EQ(c["parceiro"]["nome"], nullptr);
  EXPECT_EQ(h["parceiro"]["nome"], "Controlador");
  EXPECT_TRUE(ctl.ui->wait_event("ox:chamada", etapa_is("autenticada")));
  // The file session is opened before the UI learns of the start.
  EXPECT_EQ(ctl.files->opened_events().size(), 1u);
  // The snapshot must agree with the events, because it gives the same session state by another
  // route.
  auto snap = Json::parse(state_snapshot_text(*ctl.state));
  EXPECT_EQ(snap["sessao"]["codigoVerificacao"], c["codigoVerificacao"]);

  ASSERT_EQ(run(runtime, end_session_locally(ctl.state, sid)), std::nullopt);
  ASSERT_TRUE(ctl.ui->wait_event("ox:sessao", tipo_is("encerrada")));
  ASSERT_TRUE(host.ui->wait_event("ox:sessao", tipo_is("encerrada")));
  auto ce = ctl.ui->events("ox:sessao").back();
  auto he = host.ui->events("ox:sessao").back();
  EXPECT_EQ(ce["origem"], "local");
  EXPECT_EQ(ce["motivo"], "user_ended");
  EXPECT_EQ(he["origem"], "remoto");
  EXPECT_EQ(he["motivo"], "user_ended");
  EXPECT_EQ(he["papel"], "controlled");
  // The remote end also has to reach the host session itself, as a Stop in its queue.
  ASSERT_TRUE(host.hosts->queue->wait_kind(HostSignal::Kind::Stop));
  // Host side: indicator on at the start, released (not closed) after a remote end.
  run(runtime, host.state->effects_idle());
  // Notifications are filtered out so that the exact list proves one indicator switch-on, one
  // release and nothing else of that kind.
  std::vector<std::string> ops;
  for (const auto& call : host.ui->calls())
    if (call.op.starts_with("indicator") || call.op == "release") ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"indicator_on", "release"}));
  EXPECT_FALSE(session_busy(*ctl.state));
  EXPECT_FALSE(session_busy(*host.state));
}

// The mirror case: the host ends the session, so the origins swap and the host's last window call
// is "indicator_off" where a remote end gave "release".
TEST_F(TwoApps, EndFromTheHostSide) {
  SessionId sid = place_call(ctl, host);
  ASSERT_EQ(run(runtime, accept_request(host.state, sid)), std::nullopt);
  connect_and_authenticate(sid);
  run(runtime, end_controlled_session(host.state, sid, EndReason::UserEnded, Origem::Local));
  ASSERT_TRUE(ctl.ui->wait_event("ox:sessao", tipo_is("encerrada")));
  auto ce = ctl.ui->events("ox:sessao").back();
  EXPECT_EQ(ce["origem"], "remoto");
  EXPECT_EQ(ce["papel"], "controller");
  EXPECT_EQ(ce["motivo"], "user_ended");
  // Window effects run after the step that queued them, so they must drain before the recorded
  // calls are read.
  run(runtime, host.state->effects_idle());
  auto he = host.ui->events("ox:sessao").back();
  EXPECT_EQ(he["origem"], "local");
  EXPECT_TRUE(host.ui->calls().back().op == "indicator_off");
  // Every session event reached the windows in the order the steps produced them.
  std::vector<std::string> tipos;
  for (const auto& e : host.ui->events("ox:sessao")) tipos.push_back(e["tipo"]);
  EXPECT_EQ(tipos, (std::vector<std::string>{"iniciada", "encerrada"}));
}

TEST_F(TwoApps, RefusedRequest) {
  SessionId sid = place_call(ctl, host);
  // The reason UserRejected reaches the controller as the code "rejected".
  ASSERT_EQ(run(runtime, refuse_request(host.state, sid, MotivoRecusa::UserRejected)),
            std::nullopt);
  ASSERT_TRUE(ctl.ui->wait_event("ox:chamada", etapa_is("falhou")));
  auto f = ctl.ui->events("ox:chamada").back();
  EXPECT_EQ(f["erro"], (Json{{"tipo", "sessao"}, {"codigo", "rejected"}}));
  EXPECT_EQ(f["sessionId"], session_id_text(sid));
  // The call is gone: a new one may be placed.
  EXPECT_FALSE(session_busy(*ctl.state));
}

// The manual clock makes the minute pass without real waiting: 59999 + 1 = 60000 ms, which is
// exactly expiraEm. The host is told "timeout", yet the controller sees the same "rejected" as for
// a refusal by hand.
TEST_F(TwoApps, RequestExpiresAfterSixtySeconds) {
  SessionId sid = place_call(ctl, host);
  auto pedido = host.ui->events("ox:pedido").back();
  EXPECT_EQ(pedido["expiraEm"], host.clock->now_millis() + 60000);
  host.clock->advance(59999ms);
  host.clock->advance(1ms);
  ASSERT_TRUE(host.ui->wait_event("ox:pedido-encerrado"));
  EXPECT_EQ(host.ui->events("ox:pedido-encerrado").back(),
            (Json{{"sessionId", session_id_text(sid)}, {"motivo", "timeout"}}));
  ASSERT_TRUE(ctl.ui->wait_event("ox:chamada", etapa_is("falhou")));
  EXPECT_EQ(ctl.ui->events("ox:chamada").back()["erro"]["codigo"], "rejected");
  // Answering afterwards finds nothing.
  EXPECT_EQ(run(runtime, accept_request(host.state, sid)),
            (CommandError{CodigoErro::SessaoInexistente, std::nullopt}));
}

TEST_F(TwoApps, CancelledCall) {
  SessionId sid = place_call(ctl, host);
  run(runtime, cancel_call(ctl.state));
  ASSERT_TRUE(host.ui->wait_event("ox:pedido-encerrado"));
  EXPECT_EQ(host.ui->events("ox:pedido-encerrado").back()["motivo"], "cancelled");
  // Reading through the result requires an error to be there; a late accept must find no session.
  EXPECT_EQ(run(runtime, accept_request(host.state, sid))->codigo, CodigoErro::SessaoInexistente);
  // The side that cancels gets no failure event, so its last call event is still the waiting one.
  EXPECT_TRUE(ctl.ui->events("ox:chamada").back()["etapa"] == "aguardando_aceite");
}

TEST_F(TwoApps, TargetOffline) {
  // No device has this number. The request is still sent, so connect() reports no error and the
  // failure comes later as an event, without a sessionId because no session was made.
  ASSERT_EQ(run(runtime, connect(ctl.state, 333333333)), std::nullopt);
  ASSERT_TRUE(ctl.ui->wait_event("ox:chamada", etapa_is("falhou")));
  EXPECT_EQ(ctl.ui->events("ox:chamada").back(),
            (Json{{"etapa", "falhou"},
                  {"alvo", 333333333},
                  {"erro", {{"tipo", "sessao"}, {"codigo", "target_offline"}}}}));
  // A malformed id is different: connect() refuses it at once and returns the error.
  EXPECT_EQ(run(runtime, connect(ctl.state, 12)), (CommandError{CodigoErro::IdInvalido, {}}));
}

// The service cuts the controller's connection. The controller's call fails and its client starts
// reconnecting, while the host's pending request is closed so that nobody can accept a dead call.
TEST_F(TwoApps, ServerLossDuringACall) {
  SessionId sid = place_call(ctl, host);
  ASSERT_TRUE(service.drop_connection(ctl.id.value));
  ASSERT_TRUE(ctl.ui->wait_event("ox:chamada", etapa_is("falhou")));
  EXPECT_EQ(ctl.ui->events("ox:chamada").back()["erro"], (Json{{"tipo", "servidor_offline"}}));
  EXPECT_TRUE(
      ctl.ui->wait_event("ox:servidor", [](const Json& j) { return j["fase"] == "reconectando"; }));
  ASSERT_TRUE(host.ui->wait_event("ox:pedido-encerrado"));
  EXPECT_EQ(host.ui->events("ox:pedido-encerrado").back()["sessionId"], session_id_text(sid));
}

TEST_F(TwoApps, ControlMessagesAreHeldBackAndBounded) {
  SessionId sid = place_call(ctl, host);
  ASSERT_EQ(run(runtime, accept_request(host.state, sid)), std::nullopt);
  // The offer has arrived but is left unanswered, so control messages count as early from here on.
  ASSERT_TRUE(ctl.ui->wait_event("ox:webrtc-oferta"));
  // 256 early messages held; the 257th ends the call.
  for (std::uint64_t seq = 1; seq <= kMaxEarlyControl; ++seq)
    ASSERT_EQ(run(runtime, control_received(ctl.state, sid, seq, "{}")), std::nullopt);
  EXPECT_TRUE(ctl.ui->events("ox:chamada").back()["etapa"] != "falhou");
  // Going over the limit is no command error: the call returns nothing and the failure shows as an
  // event. The next message then finds no session.
  ASSERT_EQ(run(runtime, control_received(ctl.state, sid, 0, "{}")), std::nullopt);
  auto f = ctl.ui->events("ox:chamada").back();
  EXPECT_EQ(f["etapa"], "falhou");
  EXPECT_EQ(f["erro"], (Json{{"tipo", "conexao"}}));
  EXPECT_EQ(run(runtime, control_received(ctl.state, sid, 1, "{}"))->codigo,
            CodigoErro::SessaoInexistente);
}

}  // namespace
}  // namespace ondix::app::sessao::testing
