/*
 * Drives the dispatcher end to end with sample commands and compares the exact replies. Each test
 * builds its own harness, registers the samples and, where a body injects `app`, puts a `Flag` in
 * the state registry first. Calls then go through `dispatch_command`, and the resolver's callback
 * stores the answer for the checks. The `body_runs` counter shows whether a sample body got past
 * its argument checks. The rejection texts are compared word for word, so rewording one in the
 * command layer means changing it here too.
 */
#include "app/comandos/registro.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <future>

#include "app/comandos/resultado.h"
#include "shell/body_limit.h"
#include "shell/page_message.h"

namespace ondix::app {
namespace {

namespace asio = boost::asio;

struct Answer {
  // Starts as `dropped`, so a call whose resolver was never answered shows up as such and not as
  // an empty value.
  shell::IpcAnswer::Kind kind = shell::IpcAnswer::Kind::dropped;
  Json value;
  std::string bytes;
};

// One call through the dispatcher; async bodies run on `io`, which the test drives until idle.
struct RegistroHarness {
  CommandRegistry registry;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  asio::io_context io;
  int body_runs = 0;

  // Returns none when the name is unknown, and otherwise the answer, which is a default `Answer`
  // if the resolver stayed silent.
  std::optional<Answer> call(const std::string& name, std::variant<Json, shell::RawBody> payload) {
    // Shared with the resolver's callback, which may be held by a task or a call object beyond
    // this scope.
    auto answer = std::make_shared<std::optional<Answer>>();
    shell::IpcCall c;
    c.window = "main";
    c.command = name;
    c.payload = std::move(payload);
    c.resolver = std::make_shared<shell::Resolver>([answer](shell::IpcAnswer a) {
      *answer = Answer{a.kind, std::move(a.value), std::move(a.bytes)};
    });
    const bool known = dispatch_command(registry, states, io.get_executor(), c);
    // An `io_context` that ran out of work stays stopped, so without the restart the second async
    // call on one harness would never run.
    io.restart();
    io.run();
    if (!known) return std::nullopt;
    return answer->value_or(Answer{});
  }
};

// Stands in for the application state; only its presence in the registry matters, as no body reads
// `on`.
struct Flag {
  bool on = false;
};

void register_samples(RegistroHarness& h) {
  // The order of the reads decides which rejection wins: the state first, then `alvo`, `nome` and
  // `ids`. The tests below rely on it when they expect a text about `app` or `alvo`.
  h.registry.add_async("ox_args", [&h](Call c) -> asio::awaitable<Outcome> {
    auto flag = c.inject<Flag>("app");
    if (!flag) co_return flag.outcome();
    auto alvo = c.arg<std::uint64_t>("alvo");
    if (!alvo) co_return alvo.outcome();
    auto nome = c.optional_arg<std::string>("nome");
    if (!nome) co_return nome.outcome();
    auto ids = c.optional_arg<std::vector<std::uint32_t>>("ids");
    if (!ids) co_return ids.outcome();
    // Counted only after the last read succeeded, so an unchanged counter proves that the call was
    // rejected earlier.
    ++h.body_runs;
    co_return Outcome::ok(Json{{"alvo", *alvo},
                               {"nome", nome->value_or("-")},
                               {"ids", ids->value_or(std::vector<std::uint32_t>{})}});
  });
  h.registry.add_sync("ox_sync", [&h](Call& c) {
    auto ligado = c.arg<bool>("ligado");
    if (!ligado) return ligado.outcome();
    ++h.body_runs;
    return Outcome::ok(*ligado);
  });
  h.registry.add_async("ox_bruto", [](Call c) -> asio::awaitable<Outcome> {
    auto body = c.raw_body();
    if (!body) co_return body.outcome();
    // The header may be absent, giving a null pointer; the reply then starts with the colon. With
    // the header `7` and the body `dados` it is `7:dados`.
    const auto* id = (*body)->header("x-ox-gravacao");
    co_return Outcome::raw(std::string(id ? *id : "") + ":" + (*body)->bytes);
  });
  h.registry.add_sync("ox_falha_sessao", [](Call&) {
    return reject(CommandError{CodigoErro::SessaoInexistente, {}});
  });
  h.registry.add_sync("ox_falha_detalhe", [](Call&) {
    return reject(CommandError{CodigoErro::Interno, "disco cheio"});
  });
  h.registry.add_sync("ox_falha_conta", [](Call&) { return reject(AccountError{"limite", 30}); });
  h.registry.add_sync("ox_falha_conta_sem", [](Call&) {
    return reject(AccountError{"credenciais", {}});
  });
  h.registry.add_sync("ox_falha_arquivos", [](Call&) {
    return reject_files(CodedError{"nao_encontrado", "x.txt"});
  });
  h.registry.add_sync("ox_falha_gravacao", [](Call&) {
    return reject_recording(CodedError{"sem_espaco", {}});
  });
  h.registry.add_async(
      "poc_falha", [](Call) -> asio::awaitable<Outcome> { co_return reject_text("sem encoder"); });
  // The return type is spelled out because a lambda that only throws would deduce `void`, which
  // does not fit `SyncBody`.
  h.registry.add_sync("ox_lanca", [](Call&) -> Outcome { throw std::runtime_error("defeito"); });
}

// The recording family's body is the code alone, the value keeping its own copy of it.
TEST(RecordingErrorBody, OnlyTheCode) {
  for (std::string_view code : {"sem_gravacao", "sem_sessao", ""}) {
    std::string owned(code);
    const auto value = reject_recording(CodedError{owned, std::nullopt}).value;
    // Overwrites the source text in place at the same length. If the value still pointed into it,
    // `sem_sessao` would now read as ten x's.
    owned.assign(owned.size(), 'x');
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.size(), 1u);
    EXPECT_EQ(value.at("codigo").get<std::string>(), code);
  }
  EXPECT_EQ(reject_recording(CodedError{"disco_cheio", std::nullopt}).value.dump(),
            R"({"codigo":"disco_cheio"})");
}

TEST(Dispatcher, NamesMatchExactly) {
  RegistroHarness h;
  register_samples(h);
  h.states->manage(std::make_shared<Flag>());
  // Each name is a near miss of `ox_args`: other case, a space after or before, one letter short,
  // one too many, or nothing at all.
  for (const char* name : {"OX_ARGS", "ox_args ", " ox_args", "ox_arg", "ox_argss", ""})
    EXPECT_FALSE(h.call(name, Json::object()).has_value()) << name;
  EXPECT_TRUE(h.call("ox_args", Json{{"alvo", 1}}).has_value());
  // A second registration under a taken name reports false, even when it is of the other kind:
  // `ox_args` is async and this one is sync.
  EXPECT_FALSE(h.registry.add_sync("ox_args", [](Call&) { return Outcome::ok(); }));
}

TEST(Dispatcher, ArgumentRules) {
  RegistroHarness h;
  register_samples(h);
  h.states->manage(std::make_shared<Flag>());
  using K = shell::IpcAnswer::Kind;
  struct Case {
    const char* name;
    Json args;
    K kind;
    Json value;  // the answer, or the rejection text
  };
  // The first case sends an `extra` key that is missing from the expected answer, since unknown
  // keys are ignored. The second shows the sample's defaults, `-` and an empty list, for null and
  // missing optionals. In the range case, 4294967296 is 2^32, one above the largest u32, and a
  // single bad element rejects the whole list.
  const Case cases[] = {
      {"required and optional",
       Json{{"alvo", 123456789}, {"nome", "a"}, {"ids", {1, 2}}, {"extra", true}}, K::value,
       Json{{"alvo", 123456789}, {"nome", "a"}, {"ids", {1, 2}}}},
      {"optional null", Json{{"alvo", 1}, {"nome", nullptr}}, K::value,
       Json{{"alvo", 1}, {"nome", "-"}, {"ids", Json::array()}}},
      {"missing required", Json{{"nome", "a"}}, K::rejection,
       "invalid args `alvo` for command `ox_args`: command ox_args missing required key alvo"},
      {"wrong type", Json{{"alvo", "1"}}, K::rejection,
       "invalid args `alvo` for command `ox_args`: invalid type: string \"1\", expected u64"},
      {"negative", Json{{"alvo", -1}}, K::rejection,
       "invalid args `alvo` for command `ox_args`: invalid value: integer `-1`, expected u64"},
      {"fraction", Json{{"alvo", 1.5}}, K::rejection,
       "invalid args `alvo` for command `ox_args`: invalid type: floating point `1.5`, expected "
       "u64"},
      {"null required", Json{{"alvo", nullptr}}, K::rejection,
       "invalid args `alvo` for command `ox_args`: invalid type: null, expected u64"},
      {"optional wrong type", Json{{"alvo", 1}, {"nome", 3}}, K::rejection,
       "invalid args `nome` for command `ox_args`: invalid type: integer `3`, expected a string"},
      {"element out of range", Json{{"alvo", 1}, {"ids", {1, 4294967296}}}, K::rejection,
       "invalid args `ids` for command `ox_args`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"arguments not an object", Json::array({1}), K::rejection,
       "invalid args `alvo` for command `ox_args`: invalid type: sequence, expected a map of "
       "arguments"},
  };
  for (const auto& c : cases) {
    // The harness is shared by all the cases, so the counter is compared with its value just
    // before the call.
    const int runs = h.body_runs;
    auto a = h.call("ox_args", c.args);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->kind, c.kind) << c.name;
    EXPECT_EQ(a->value, c.value) << c.name;
    EXPECT_EQ(h.body_runs, runs + (c.kind == K::value ? 1 : 0))
        << c.name << ": the body runs only with valid arguments";
  }
}

// What a page sends is read by the strict reader before any command sees it: deep nesting and
// repeated keys never reach the dispatcher (200,000 levels once overflowed the stack of the code
// that copies arguments).
TEST(Dispatcher, PageTextReachesCommandsOnlyAsStrictJson) {
  RegistroHarness h;
  register_samples(h);
  h.states->manage(std::make_shared<Flag>());
  // Builds balanced brackets: three levels give `[[[]]]`.
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // Wraps the arguments in a page message and dispatches only what the reader accepts. As
  // `ox_args` is registered, an empty result means the reader produced no call.
  const auto through_page = [&](const std::string& args) -> std::optional<Answer> {
    auto msg = shell::read_page_message(R"({"id":1,"cmd":"ox_args","args":)" + args + "}");
    auto* call = std::get_if<shell::PageCall>(&msg);
    if (call == nullptr) return std::nullopt;
    return h.call(call->command, std::move(call->args));
  };
  // The message object and the arguments object are two of the 128 levels allowed.
  auto at_limit = through_page(R"({"alvo":5,"extra":)" + nested(shell::kMaxPageNesting - 2) + "}");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->kind, shell::IpcAnswer::Kind::value);
  EXPECT_EQ(at_limit->value["alvo"], 5);

  // The accepted call above already raised the counter, so the refusals are measured from here.
  const int runs = h.body_runs;
  // With 127 arrays inside the two objects the depth is 129, one past the limit. The last two
  // texts repeat a key, once at the top and once inside a nested object that no command reads.
  for (const std::string& refused :
       {R"({"alvo":5,"extra":)" + nested(shell::kMaxPageNesting - 1) + "}",
        R"({"alvo":5,"extra":)" + nested(200'000) + "}", std::string(R"({"alvo":5,"alvo":6})"),
        std::string(R"({"alvo":5,"extra":{"sdp":"a","sdp":"b"}})")}) {
    EXPECT_FALSE(through_page(refused)) << refused.substr(0, 40);
  }
  EXPECT_EQ(h.body_runs, runs);
}

TEST(Dispatcher, SyncCommandsAnswerBeforeTheDispatcherReturns) {
  RegistroHarness h;
  register_samples(h);
  // Dispatches directly because the harness's `call` also runs the `io_context`, which would hide
  // an answer that came late.
  auto answer = std::make_shared<std::optional<Json>>();
  shell::IpcCall c;
  c.command = "ox_sync";
  c.payload = Json{{"ligado", true}};
  c.resolver =
      std::make_shared<shell::Resolver>([answer](shell::IpcAnswer a) { *answer = a.value; });
  ASSERT_TRUE(dispatch_command(h.registry, h.states, h.io.get_executor(), c));
  EXPECT_EQ(*answer, Json(true));  // the io_context never ran
}

TEST(Dispatcher, RawBodiesAndArguments) {
  RegistroHarness h;
  register_samples(h);
  h.states->manage(std::make_shared<Flag>());
  shell::RawBody raw{"dados", {{"x-ox-gravacao", "7"}}};
  auto a = h.call("ox_bruto", raw);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, shell::IpcAnswer::Kind::bytes);
  EXPECT_EQ(a->bytes, "7:dados");

  // The state is registered, so the injection succeeds and the rejection comes from the first
  // argument read, `alvo`.
  auto b = h.call("ox_args", raw);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, shell::IpcAnswer::Kind::rejection);
  EXPECT_EQ(b->value,
            "invalid args `alvo` for command `ox_args`: expected a value for key alvo but the IPC "
            "call used a bytes payload");
  EXPECT_EQ(h.body_runs, 0);

  // The opposite mismatch: JSON arguments sent to a command that wants raw bytes are rejected with
  // a text.
  auto c = h.call("ox_bruto", Json::object());
  EXPECT_TRUE(c->value.is_string());

  // A body the bridge passed over for its size is no body to work on.
  shell::RawBody over{"", {{std::string(shell::kBodyTooLargeHeader), ""}, {"x-ox-gravacao", "7"}}};
  // The marker header is enough for the rejection, even with an empty value and with the recording
  // header present.
  auto d = h.call("ox_bruto", over);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, shell::IpcAnswer::Kind::rejection);
  EXPECT_EQ(d->value, "command `ox_bruto`: body over the bridge's limit");
}

// Leaves out `manage` on purpose; `alvo` is valid, so only the injection can reject the call.
TEST(Dispatcher, InjectedStateMustBeRegistered) {
  RegistroHarness h;
  register_samples(h);
  auto a = h.call("ox_args", Json{{"alvo", 1}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, shell::IpcAnswer::Kind::rejection);
  EXPECT_EQ(a->value,
            "state not managed for field `app` on command `ox_args`. You must call `.manage()` "
            "before using this command");
  EXPECT_EQ(h.body_runs, 0);
}

TEST(Dispatcher, ErrorFamilies) {
  RegistroHarness h;
  register_samples(h);
  // An optional field that is not set is left out of the body rather than sent as null, as the two
  // account cases show. `poc_falha` takes the async path and the others the sync one; `ox_lanca`
  // checks that a thrown text comes back as a plain JSON string.
  const std::pair<const char*, Json> cases[] = {
      {"ox_falha_sessao", Json{{"codigo", "sessao_inexistente"}}},
      {"ox_falha_detalhe", Json{{"codigo", "interno"}, {"detalhe", "disco cheio"}}},
      {"ox_falha_conta", Json{{"codigo", "limite"}, {"tentarEmSecs", 30}}},
      {"ox_falha_conta_sem", Json{{"codigo", "credenciais"}}},
      {"ox_falha_arquivos", Json{{"codigo", "nao_encontrado"}, {"detalhe", "x.txt"}}},
      {"ox_falha_gravacao", Json{{"codigo", "sem_espaco"}}},
      {"poc_falha", Json("sem encoder")},
      {"ox_lanca", Json("defeito")},
  };
  for (const auto& [name, want] : cases) {
    auto a = h.call(name, Json::object());
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->kind, shell::IpcAnswer::Kind::rejection) << name;
    EXPECT_EQ(a->value, want) << name;
  }
  // Paired by position with `names` below, so a new code must be added at the same place in both
  // lists.
  const CodigoErro all[] = {
      CodigoErro::ServidorOffline,   CodigoErro::IdInvalido,        CodigoErro::ChamadaEmAndamento,
      CodigoErro::SessaoInexistente, CodigoErro::SessaoEmAndamento, CodigoErro::SemAtualizacao,
      CodigoErro::ElevacaoRecusada,  CodigoErro::SenhaCurta,        CodigoErro::Interno};
  const char* names[] = {"servidor_offline",   "id_invalido",         "chamada_em_andamento",
                         "sessao_inexistente", "sessao_em_andamento", "sem_atualizacao",
                         "elevacao_recusada",  "senha_curta",         "interno"};
  for (std::size_t i = 0; i < std::size(all); ++i) EXPECT_EQ(to_string(all[i]), names[i]);
}

}  // namespace
}  // namespace ondix::app
