// The account client in the real program: a private session keyring (run_with_keyring.sh), the
// loopback service double with its clock pinned, and a page on the program's bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/identity/config.h"
#include "core/identity/identity.h"
#include "core/identity/key_store.h"
#include "tests/conta/programa.h"
#include "tests/double/service_double.h"

namespace ondix::testing::conta {
namespace {

constexpr std::int64_t kServiceNow = 1'750'000'000;

class ProgramaConta : public ::testing::Test {
 protected:
  void SetUp() override {
    service.with_accounts([](AccountApi& a) { a.pin_clock(kServiceNow); });
    folder = ::testing::TempDir() + "ondix-conta-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder);
    profile = "conta" + std::to_string(getpid() % 100000);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Starts the program and waits until it is online; returns its device ID.
  std::uint64_t start(std::unique_ptr<Program>& p) {
    p = std::make_unique<Program>(folder, profile, service.base_url());
    auto line = p->wait_line("sinalização conectada device_id=");
    if (!line) throw std::runtime_error("o programa não ficou online:\n" + p->output());
    return std::stoull(line->substr(line->find("device_id=") + 10));
  }
  std::unique_ptr<Page> open_page(Program& p) {
    auto url = p.next_window();
    if (!url) throw std::runtime_error("sem a janela principal:\n" + p.output());
    return std::make_unique<Page>(*url);
  }
  // The account token in the keyring, as the program stores it.
  std::optional<std::string> stored_token() {
    identity::SecretServiceKeyStore store(std::string(config::kAppId), "account-token-" + profile,
                                          "default");
    auto r = store.get();
    EXPECT_TRUE(r) << r.error().text();
    if (!r || !*r) return std::nullopt;
    return std::string(reinterpret_cast<const char*>((*r)->data()), (*r)->size());
  }
  std::size_t requests(const std::string& key) {
    std::size_t n = 0;
    service.with_accounts([&](AccountApi& a) { n = a.count(key); });
    return n;
  }
  std::string totp(const std::string& email) {
    std::string code;
    service.with_accounts([&](AccountApi& a) { code = a.totp_code(email); });
    return code;
  }

  ServiceDouble service;
  std::string folder, profile;
};

TEST_F(ProgramaConta, ASignedInProgramLinksAndListsItsOwnLinuxDevice) {
  std::unique_ptr<Program> program;
  const auto own = start(program);
  auto page = open_page(*program);

  auto r = page->invoke("ox_conta_cadastrar",
                        {{"email", " Dono@Example.com"}, {"senha", "senha-boa-1"}});
  const std::string state = R"({"logado":true,"email":"dono@example.com","doisFatores":false})";
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"etapa":"ok","conta":)" + state + "}");
  // The events came before the answer: the state, then the list after the automatic link.
  EXPECT_EQ(page->events("ox:conta-estado"), std::vector<std::string>{state});
  const std::string row =
      R"({"deviceId":)" + std::to_string(own) + R"(,"nome":)" +
      nlohmann::json(identity::default_device_name()).dump() + R"(,"so":"linux","versao":")" +
      std::string(config::kAppVersion) +
      R"(","online":true,"vistoEm":1750000000,"vinculadoEm":1750000000,"este":true})";
  const auto lists = page->events("ox:conta-dispositivos");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.front(), "[" + row + "]");
  std::vector<std::uint64_t> linked;
  service.with_accounts([&](AccountApi& a) { linked = a.linked_devices("dono@example.com"); });
  EXPECT_EQ(linked, std::vector<std::uint64_t>{own});
  EXPECT_EQ(requests("POST me/devices/" + std::to_string(own) + "/link"), 1u);

  auto listed = page->invoke("ox_conta_dispositivos");
  EXPECT_EQ(listed.text, "[" + row + "]");
  // Linking again asks for a new challenge and is verified again.
  EXPECT_EQ(page->invoke("ox_conta_vincular").text, "null");
  EXPECT_EQ(requests("POST me/devices/" + std::to_string(own) + "/link"), 2u);
  EXPECT_TRUE(stored_token().has_value());

  // Two address-book reads within 20 seconds make one request.
  EXPECT_EQ(page->invoke("ox_conta_agenda", {{"atualizar", false}}).text, "[]");
  EXPECT_EQ(page->invoke("ox_conta_agenda", {{"atualizar", false}}).text, "[]");
  EXPECT_EQ(requests("GET me/contatos"), 1u);

  // History, page by page.
  std::vector<std::string> entries;
  for (int i = 0; i < 3; ++i)
    entries.push_back(R"({"session_id":"123E4567E89B42D3A45642661417400)" + std::to_string(i) +
                      R"(","from_device":)" + std::to_string(own) +
                      R"(,"from_name":"Casa","to_device":223456789,"to_name":"Escritório",)"
                      R"("started_at":100,"ended_at":160,"end_reason":"user_ended"})");
  service.with_accounts([&](AccountApi& a) { a.add_history("dono@example.com", entries); });
  auto first = page->invoke("ox_conta_historico", {{"limite", 2}, {"offset", 0}});
  EXPECT_EQ(first.text.substr(first.text.rfind(']')), R"(],"proximoOffset":2})");
  EXPECT_EQ(first.value()["sessoes"][1]["sessionId"], "123e4567-e89b-42d3-a456-426614174001");
  auto second = page->invoke("ox_conta_historico", {{"limite", 2}, {"offset", 2}});
  EXPECT_EQ(
      second.text,
      R"({"sessoes":[{"sessionId":"123e4567-e89b-42d3-a456-426614174002","deId":)" +
          std::to_string(own) +
          R"(,"deNome":"Casa","paraId":223456789,"paraNome":"Escritório","inicio":100,)"
          R"("conectadaEm":null,"fimEm":160,"motivoFim":"user_ended"}],"proximoOffset":null})");
}

TEST_F(ProgramaConta, SignInWithTheSecondFactorItsLockAndARecoveryCode) {
  std::unique_ptr<Program> program;
  start(program);
  auto page = open_page(*program);
  const nlohmann::json creds = {{"email", "ana@example.com"}, {"senha", "senha-boa-1"}};
  ASSERT_TRUE(page->invoke("ox_conta_cadastrar", creds).ok);
  auto setup = page->invoke("ox_conta_2fa_iniciar", {{"senha", "senha-boa-1"}});
  ASSERT_TRUE(setup.ok) << setup.text;
  EXPECT_TRUE(setup.text.starts_with(R"({"segredo":")"));
  auto confirmed = page->invoke("ox_conta_2fa_confirmar", {{"codigo", totp("ana@example.com")}});
  ASSERT_TRUE(confirmed.ok) << confirmed.text;
  const auto codes = confirmed.value()["codigos"].get<std::vector<std::string>>();
  ASSERT_EQ(codes.size(), 8u);
  const std::string state = R"({"logado":true,"email":"ana@example.com","doisFatores":true})";
  EXPECT_EQ(page->events("ox:conta-estado").back(), state);

  EXPECT_EQ(page->invoke("ox_conta_sair").text, "null");
  EXPECT_EQ(page->events("ox:conta-estado").back(), R"({"logado":false})");
  EXPECT_FALSE(stored_token().has_value());

  // The sign-in's requests, from the password to the profile and the device list after the
  // second step, travel on one kept connection.
  const auto connections = service.tcp_connections_accepted();
  auto step = page->invoke("ox_conta_entrar", creds);
  EXPECT_TRUE(step.text.starts_with(R"({"etapa":"dois_fatores","expiraEm":)")) << step.text;
  EXPECT_EQ(page->invoke("ox_conta_2fa", {{"codigo", "00000"}}).text,
            R"({"codigo":"invalid_code"})");
  // The profile cannot be read right after the second step: the state still says that two-step
  // verification is on, as the sign-in itself showed.
  const auto profile_reads = requests("GET me");
  service.with_accounts([](AccountApi& a) { a.script("me", {500, {}, R"({"code":"internal"})"}); });
  EXPECT_EQ(page->invoke("ox_conta_2fa", {{"codigo", totp("ana@example.com")}}).text, state);
  EXPECT_EQ(page->events("ox:conta-estado").back(), state);
  EXPECT_EQ(requests("GET me"), profile_reads + 1);
  EXPECT_LE(service.tcp_connections_accepted() - connections, 1u);
  const auto token = stored_token();
  ASSERT_TRUE(token.has_value());

  // The lock after three wrong codes, lifted by a recovery code.
  ASSERT_TRUE(page->invoke("ox_conta_entrar", creds).ok);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(page->invoke("ox_conta_2fa", {{"codigo", "11111"}}).text,
              R"({"codigo":"invalid_code"})");
  EXPECT_EQ(page->invoke("ox_conta_2fa", {{"codigo", "11111"}}).text,
            R"({"codigo":"dois_fatores_bloqueado","tentarEmSecs":900})");
  EXPECT_EQ(page->invoke("ox_conta_2fa", {{"codigo", codes[3]}}).text, state);
  EXPECT_NE(stored_token(), token);

  // Too many attempts, as the service says.
  service.with_accounts([](AccountApi& a) {
    a.script("auth/login", {429, {{"Retry-After", "+30"}}, ""});
  });
  EXPECT_EQ(page->invoke("ox_conta_entrar", creds).text,
            R"({"codigo":"rate_limited","tentarEmSecs":30})");
  // The log at debug level holds neither a session token nor the password nor the
  // two-factor secret.
  const std::string log = program->output();
  const auto secret = nlohmann::json::parse(setup.text)["segredo"].get<std::string>();
  for (const std::string& s : {*token, *stored_token(), std::string("senha-boa-1"), secret})
    EXPECT_EQ(log.find(s), std::string::npos) << s;
}

TEST_F(ProgramaConta, AnExpiredTokenAtStartUpSignsOutOnceAndLeavesTheKeyring) {
  {
    std::unique_ptr<Program> program;
    start(program);
    auto page = open_page(*program);
    ASSERT_TRUE(
        page->invoke("ox_conta_cadastrar", {{"email", "ana@example.com"}, {"senha", "senha-boa-1"}})
            .ok);
    ASSERT_TRUE(stored_token().has_value());
    page.reset();
    EXPECT_EQ(program->stop(), 0) << program->output();
  }
  service.with_accounts([](AccountApi& a) { a.advance_clock(3601); });
  // The profile read at start-up waits until the page is there to see what follows.
  service.hold_account_requests("GET me", true);
  std::unique_ptr<Program> program;
  start(program);
  auto page = open_page(*program);
  ASSERT_TRUE(service.wait_held("GET me", 1, kBound));
  service.hold_account_requests("GET me", false);
  ASSERT_TRUE(page->wait_events("ox:conta-estado", 1));
  EXPECT_EQ(page->invoke("ox_conta_estado").text, R"({"logado":false})");
  EXPECT_EQ(page->events("ox:conta-estado"),
            std::vector<std::string>{R"({"logado":false,"motivo":"sessao_encerrada"})"});
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_NE(program->output().find("sessão da conta expirada: token local apagado"),
            std::string::npos);
}

}  // namespace
}  // namespace ondix::testing::conta
