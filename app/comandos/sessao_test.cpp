/*
 * Drives the registered commands as the page would and checks the exact answers that come back.
 * The harness wires a command registry to a real application state with recording fakes around it,
 * and its `call` pumps the io_context until the resolver fires. Other cases use the registry
 * alone, or a Call built by hand, to look at what an answer does not show. The expected texts are
 * compared whole, so a changed word or key order in an error or snapshot fails here.
 */
#include "app/comandos/comandos.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>

#include "app/comandos/sessao.h"
#include "app/sessao/fakes.h"

namespace ondix::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A well-formed UUID that belongs to no session here: it passes the argument reader, so the answer
// has to come from the session core.
constexpr const char* kSid = "123e4567-e89b-42d3-a456-426614174000";

struct SessaoAnswer {
  // What a call that ran out of time returns, so a hang shows up as a wrong kind in the checks
  // that follow.
  shell::IpcAnswer::Kind kind = shell::IpcAnswer::Kind::dropped;
  Json value;
  std::string text;  // json_text: as it reaches the page
};

// The registered commands over a real application state whose UI is recorded and whose
// signaling client records what it is asked to send; the unattended settings folder does not
// exist, so the settings read from it are off.
struct SessaoHarness {
  // First, so that everything bound to them goes before them.
  asio::io_context io;
  // The application state gets this pool by address and the unattended commands do their blocking
  // work on it. With one thread those jobs run one after another.
  asio::thread_pool blocking{1};
  CommandRegistry registry;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<sessao::fake::RecordingUiShell> ui =
      std::make_shared<sessao::fake::RecordingUiShell>();
  std::shared_ptr<sessao::fake::RecordingLink> link =
      std::make_shared<sessao::fake::RecordingLink>();
  std::shared_ptr<sessao::AppState> app;

  SessaoHarness() {
    ComandosDeps comandos;
    // Set before the deps are moved into the registration, which keeps them for the calls to come.
    comandos.contexto.paths.base = std::filesystem::path(::testing::TempDir()) / "sem-ajustes";
    register_comandos(registry, std::move(comandos));
    sessao::AppDeps deps;
    deps.executor = io.get_executor();
    deps.blocking = &blocking;
    deps.ui = ui;
    deps.lockout_store = std::make_shared<NoStore>();
    app = sessao::AppState::create(std::move(deps));
    // Installed after the state exists and before any call, so whatever the core tries to send
    // ends up in `link`, where a test can inspect it.
    app->store_signaling_client(link);
    // Makes the state available to the commands' lookup; without it they would be refused before
    // reaching the session core.
    states->manage(app);
  }
  // Waits for jobs still on the pool before any member is destroyed, since such a job may still be
  // using them.
  ~SessaoHarness() { blocking.join(); }

  // One call through the dispatcher, driven until it is answered (bounded).
  SessaoAnswer call(const std::string& name, Json args) {
    // Shared with the resolver, not a plain local: an answer that arrives after the time limit
    // then still has somewhere valid to go.
    auto answer = std::make_shared<std::optional<SessaoAnswer>>();
    shell::IpcCall c;
    c.window = "main";
    c.command = name;
    c.payload = std::move(args);
    c.resolver = std::make_shared<shell::Resolver>([answer](shell::IpcAnswer a) {
      *answer = SessaoAnswer{a.kind, std::move(a.value), std::move(a.bytes)};
    });
    EXPECT_TRUE(dispatch_command(registry, states, io.get_executor(), c)) << name;
    // Keeps the context from running out of work while a job is on the blocking pool; without it
    // run_for would return at once and the loop would spin.
    auto work = asio::make_work_guard(io);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!*answer && std::chrono::steady_clock::now() < until) {
      // A context that runs out of work stops, and a stopped one runs nothing until restarted.
      // That can happen when the guard of an earlier call is released, so the second call on the
      // same harness depends on this.
      io.restart();
      io.run_for(10ms);
    }
    return answer->value_or(SessaoAnswer{});
  }

  // Discards the lockout, so nothing one test does is kept for the next.
  struct NoStore final : sessao::LockoutStore {
    void save(const pake::Lockout&) override {}
  };
};

TEST(AppSessionCommands, EverySessionAndUnattendedCommandIsRegistered) {
  CommandRegistry r;
  // Default dependencies are enough because registering does not run a body.
  register_comandos(r, ComandosDeps{});
  for (const char* name :
       {"ox_obter_estado", "ox_conectar", "ox_tentar_novamente", "ox_cancelar_chamada",
        "ox_enviar_senha", "ox_aceitar_pedido", "ox_recusar_pedido", "ox_encerrar_sessao",
        "ox_webrtc_estado", "ox_webrtc_candidato", "ox_webrtc_resposta", "ox_control_recebido",
        "ox_nao_assistido_estado", "ox_nao_assistido_configurar", "ox_teste_relatorio",
        "poc_relatorio", "poc_auto"})
    EXPECT_NE(r.find(name), nullptr) << name;
  // The loop above finds a missing name; the count finds an added one that the list does not
  // mention. A new command has to change both.
  EXPECT_EQ(r.size(), 17u);
}

// Argument errors are the dispatcher's JSON strings (the body does not run); arguments that
// decode reach the session core, whose errors come back as {codigo}.
TEST(AppSessionCommands, ArgumentsAreDecodedByTheirTypes) {
  struct Row {
    const char* command;
    Json args;
    Json rejection;  // a string: the exact text; an object: the body's error
  };
  // Compared as a whole object, so a body that also carried `detalhe` would fail.
  const Json no_session = {{"codigo", "sessao_inexistente"}};
  // The rows pair refusals by the readers with values that get past them. For `alvo`, the string
  // "123456789" is refused for its type although it looks like a number, while 12 decodes as u64
  // and is then turned down by the core as `id_invalido`. For `sdpMLineIndex`, 65536 is one above
  // the highest accepted value.
  const std::vector<Row> rows = {
      {"ox_conectar",
       {{"alvo", "123456789"}},
       "invalid args `alvo` for command `ox_conectar`: invalid type: string \"123456789\", "
       "expected u64"},
      {"ox_conectar", {{"alvo", 12}}, {{"codigo", "id_invalido"}}},
      {"ox_aceitar_pedido",
       {{"sessionId", "123e4567"}},
       "invalid args `sessionId` for command `ox_aceitar_pedido`: invalid value: string "
       "\"123e4567\", expected a UUID string"},
      {"ox_aceitar_pedido", {{"sessionId", kSid}}, no_session},
      {"ox_recusar_pedido",
       {{"sessionId", kSid}, {"motivo", "depois"}},
       "invalid args `motivo` for command `ox_recusar_pedido`: unknown variant `depois`, "
       "expected one of `user_rejected`, `timeout`"},
      {"ox_encerrar_sessao", Json::object(),
       "invalid args `sessionId` for command `ox_encerrar_sessao`: command ox_encerrar_sessao "
       "missing required key sessionId"},
      {"ox_webrtc_estado",
       {{"sessionId", kSid}, {"estado", "connected"}, {"conexao", "p2p"}},
       "invalid args `conexao` for command `ox_webrtc_estado`: unknown variant `p2p`, expected "
       "one of `direto`, `relay`"},
      {"ox_webrtc_estado",
       {{"sessionId", kSid}, {"estado", "failed"}, {"conexao", nullptr}},
       no_session},
      {"ox_webrtc_resposta",
       {{"sessionId", kSid}, {"resposta", {{"sdp", "v=0"}}}},
       "invalid args `resposta` for command `ox_webrtc_resposta`: missing field `type`"},
      {"ox_webrtc_resposta",
       {{"sessionId", kSid}, {"resposta", Json::array({"answer"})}},
       "invalid args `resposta` for command `ox_webrtc_resposta`: invalid length 1, expected "
       "struct SdpInit with 2 elements"},
      {"ox_webrtc_resposta",
       {{"sessionId", kSid}, {"resposta", Json::array({"answer", "v=0"})}},
       no_session},
      {"ox_webrtc_candidato",
       {{"sessionId", kSid}, {"candidato", {{"candidate", "c"}, {"sdpMLineIndex", 65536}}}},
       "invalid args `candidato` for command `ox_webrtc_candidato`: invalid value: integer "
       "`65536`, expected u16"},
      {"ox_webrtc_candidato",
       {{"sessionId", kSid}, {"candidato", {{"sdpMid", "0"}}}},
       "invalid args `candidato` for command `ox_webrtc_candidato`: missing field `candidate`"},
      {"ox_webrtc_candidato",
       {{"sessionId", kSid}, {"candidato", Json::array({"c", nullptr, 0, nullptr})}},
       no_session},
      {"ox_control_recebido",
       {{"sessionId", kSid}, {"seq", -1}, {"mensagem", "{}"}},
       "invalid args `seq` for command `ox_control_recebido`: invalid value: integer `-1`, "
       "expected u64"},
      {"ox_enviar_senha",
       {{"senha", 1234}},
       "invalid args `senha` for command `ox_enviar_senha`: invalid type: integer `1234`, "
       "expected a string"},
      {"ox_nao_assistido_configurar",
       {{"ligar", "sim"}, {"senha", "segredo-longo"}},
       "invalid args `ligar` for command `ox_nao_assistido_configurar`: invalid type: string "
       "\"sim\", expected a boolean"},
  };
  // One harness serves all the rows, which works because each is refused and no session is opened
  // that a later row could meet.
  SessaoHarness h;
  for (const auto& r : rows) {
    // The checks below sit in a loop, so the trace tells which command and arguments failed.
    SCOPED_TRACE(std::string(r.command) + " " + r.args.dump());
    auto a = h.call(r.command, r.args);
    EXPECT_EQ(a.kind, shell::IpcAnswer::Kind::rejection);
    EXPECT_EQ(a.value, r.rejection);
  }
  // Nothing reached the service for calls that were refused or had no session.
  EXPECT_TRUE(h.link->sent().empty());
}

TEST(AppSessionCommands, BodiesRunOnTheSessionCore) {
  SessaoHarness h;
  // The answers keep the core's key order, byte for byte.
  auto estado = h.call("ox_obter_estado", Json::object());
  ASSERT_EQ(estado.kind, shell::IpcAnswer::Kind::json_text);
  // Compared as text because parsing would hide the order: a sorting Json would put `identidade`
  // first instead of `servidor`.
  EXPECT_EQ(estado.text,
            R"({"servidor":{"fase":"conectando"},"identidade":null,"pedido":null,"sessao":null})");

  // A call while the server is not online is refused by the session core's own rule.
  auto conectar = h.call("ox_conectar", {{"alvo", 123456789}});
  // 123456789 gets further than the 12 of the table above, which is refused as `id_invalido` in
  // the same offline state: the ID is judged before the connection.
  EXPECT_EQ(conectar.kind, shell::IpcAnswer::Kind::rejection);
  EXPECT_EQ(conectar.value, (Json{{"codigo", "servidor_offline"}}));

  auto nao_assistido = h.call("ox_nao_assistido_estado", Json::object());
  ASSERT_EQ(nao_assistido.kind, shell::IpcAnswer::Kind::json_text);
  // Sorted keys would put `idsAutorizados` first, so this too proves that the text was passed on
  // unchanged.
  EXPECT_EQ(nao_assistido.text, R"({"ligado":false,"idsAutorizados":[]})");
}

TEST(AppSessionCommands, ASecretArgumentIsWipedFromTheCall) {
  auto states = std::make_shared<shell::StateRegistry>();
  // Builds the Call without the dispatcher so that the test can look at its arguments after they
  // have been read. No answer is expected, so the resolver does nothing.
  auto make = [&](Json args) {
    shell::IpcCall c;
    c.command = "ox_enviar_senha";
    c.payload = std::move(args);
    c.resolver = std::make_shared<shell::Resolver>([](shell::IpcAnswer) {});
    return Call(std::move(c), states);
  };
  auto c = make({{"senha", "uma senha bem longa para sair do buffer curto"}});
  auto senha = c.secret_arg("senha");
  ASSERT_TRUE(senha);
  EXPECT_EQ(senha->view(), "uma senha bem longa para sair do buffer curto");
  // Reads the same key a second time: the read succeeds but finds no value, so the first one did
  // not leave the text behind.
  auto left = c.optional_arg<Json>("senha");
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value()) << "the text stays in the call's arguments";

  // The required reader refuses a missing key, while the optional one below takes a null as
  // success with no value; hence the two separate checks on `optional`.
  auto missing = make(Json::object());
  EXPECT_EQ(missing.secret_arg("senha").rejection(),
            "invalid args `senha` for command `ox_enviar_senha`: command ox_enviar_senha missing "
            "required key senha");
  auto absent = make({{"senha", nullptr}});
  auto optional = absent.optional_secret_arg("senha");
  ASSERT_TRUE(optional);
  EXPECT_FALSE(optional->has_value());
}

// The unattended commands read and replace the settings that the session core holds: a reload
// from the (missing) settings file switches off what was in force, and the next status reads it.
TEST(AppSessionCommands, UnattendedSettingsReachTheSessionCore) {
  SessaoHarness h;
  ondix::nao_assistido::UnattendedConfig config;
  config.authorised_ids = {123456789};
  // Here the verifier only has to be present: with it and the ID in place the settings count as
  // enabled, which the check on `before` further down confirms.
  config.verifier = pake::FixedVerifier({}, pake::Argon2Params{65536, 3, 1}, pake::Key32{});
  h.app->apply_unattended_config(std::move(config));
  // Holds on to the settings object in force before the command runs, for comparison with what
  // replaces it.
  auto before = h.app->current_unattended_config();

  auto estado = h.call("ox_nao_assistido_estado", Json::object());
  ASSERT_EQ(estado.kind, shell::IpcAnswer::Kind::json_text);
  EXPECT_EQ(estado.text, R"({"ligado":false,"idsAutorizados":[]})");
  auto held = h.app->current_unattended_config();
  // Compares pointers: the reload must install a new object, not edit the old one under those
  // still reading it.
  EXPECT_NE(held, before);
  EXPECT_FALSE(held->enabled());
  EXPECT_TRUE(held->authorised_ids.empty());
  // A reader that copied the earlier settings keeps them.
  EXPECT_TRUE(before->enabled());
  EXPECT_EQ(before->authorised_ids, std::vector<std::uint64_t>{123456789});

  struct Row {
    CodigoErro in;
    const char* codigo;
  };
  // The codes are pinned as literal text, so a change to one of these wire names fails here.
  for (const Row& r :
       {Row{CodigoErro::IdInvalido, "id_invalido"},
        Row{CodigoErro::ElevacaoRecusada, "elevacao_recusada"},
        Row{CodigoErro::SenhaCurta, "senha_curta"}, Row{CodigoErro::Interno, "interno"}}) {
    EXPECT_EQ((CommandError{r.in, "x"}.to_json()), (Json{{"codigo", r.codigo}, {"detalhe", "x"}}));
  }
}

}  // namespace
}  // namespace ondix::app
