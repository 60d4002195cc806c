/*
 * Covers the request from its limits and JSON forms to the settings file it produces. The
 * validation and JSON tests need no files, while the Writer tests apply requests in a temporary
 * folder and read the result back through read_unattended_file. Those need root and are skipped
 * otherwise. Several tests apply requests in sequence, since what a switch-off stores depends on
 * the state before it.
 */
#include "core/nao_assistido/request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/nao_assistido/testing/temp_folder.h"

namespace ondix::nao_assistido {
namespace {

using testing::TempFolder;

std::optional<SecretString> pw(std::string_view s) { return SecretString(s); }

// Builds lengths in units that may be several bytes long, which separates character counts from
// byte counts.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Each limit is tried on both sides: 11 and 12 characters, 128 and 129, 256 and 257 IDs, and the
// smallest and largest nine-digit numbers with their neighbours.
TEST(ValidateRequest, TableOfRequests) {
  struct Case {
    const char* what;
    bool ligar;
    std::optional<SecretString> senha;
    std::vector<std::uint64_t> ids;
    std::variant<std::vector<std::uint64_t>, CommandError> expected;
  };
  const CommandError short_pw{CodigoErro::SenhaCurta, std::nullopt};
  const CommandError bad_id{CodigoErro::IdInvalido, std::nullopt};
  std::vector<Case> cases;
  cases.push_back({"on, no password", true, std::nullopt, {}, short_pw});
  cases.push_back({"11 chars in 22 bytes", true, pw(repeat("é", 11)), {}, short_pw});
  // 24 bytes but exactly 12 characters, the shortest accepted length.
  cases.push_back(
      {"12 accented chars", true, pw(repeat("é", 12)), {}, std::vector<std::uint64_t>{}});
  cases.push_back({"128 chars", true, pw(repeat("a", 128)), {}, std::vector<std::uint64_t>{}});
  cases.push_back({"129 chars",
                   true,
                   pw(repeat("a", 129)),
                   {},
                   CommandError{CodigoErro::Interno, "senha fixa com mais de 128 caracteres"}});
  // One character would be far too short for switching on.
  cases.push_back({"off ignores the password", false, pw("x"), {}, std::vector<std::uint64_t>{}});
  cases.push_back({"repeats dropped in order",
                   true,
                   pw("senha-bem-longa"),
                   {123456789, 123456789, 987654321},
                   std::vector<std::uint64_t>{123456789, 987654321}});
  cases.push_back({"bounds of a device ID",
                   false,
                   std::nullopt,
                   {100000000, 999999999},
                   std::vector<std::uint64_t>{100000000, 999999999}});
  cases.push_back({"eight digits", false, std::nullopt, {99999999}, bad_id});
  // One bad ID refuses the whole list; the valid one before it is not returned.
  cases.push_back({"ten digits", true, pw("senha-bem-longa"), {123456789, 1000000000}, bad_id});
  // Exactly at the limit, then reduced to one entry by dropping repeats.
  cases.push_back({"256 IDs", false, std::nullopt, std::vector<std::uint64_t>(256, 123456789),
                   std::vector<std::uint64_t>{123456789}});
  cases.push_back({"257 equal IDs", false, std::nullopt, std::vector<std::uint64_t>(257, 123456789),
                   CommandError{CodigoErro::IdInvalido, "lista de IDs grande demais"}});
  // Both the password and the ID are wrong, so the error returned reveals which check runs first.
  cases.push_back({"password checked before IDs", true, pw("curta"), {1}, short_pw});
  for (const auto& c : cases) {
    EXPECT_EQ(validate_unattended_request(c.ligar, c.senha, c.ids), c.expected) << c.what;
  }
}

TEST(CommandErrorText, NamesAndDetail) {
  EXPECT_EQ((CommandError{CodigoErro::IdInvalido, "lista de IDs grande demais"}.text()),
            "IdInvalido: lista de IDs grande demais");
  EXPECT_EQ((CommandError{CodigoErro::IdInvalido, std::nullopt}.text()), "IdInvalido");
  // Without a detail the key is left out of the JSON, unlike the reply format, which writes null.
  EXPECT_EQ((CommandError{CodigoErro::ElevacaoRecusada, std::nullopt}.to_json().dump()),
            R"({"codigo":"elevacao_recusada"})");
  EXPECT_EQ((CommandError{CodigoErro::SenhaCurta, "x"}.to_json().dump()),
            R"({"codigo":"senha_curta","detalhe":"x"})");
}

TEST(PedidoJson, RoundTripAndEscapes) {
  Pedido p;
  p.ligar = true;
  p.senha = SecretString(std::string_view("aspas \" barra \\ nova\nlinha é\x01"));
  // 5 is no device ID, yet it must survive, because reading does not apply the ID rules.
  p.ids_autorizados = {123456789, 5};
  p.perfil = "casa";
  const auto text = serialize_pedido(p);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(text.view()).rfind("{\"ligar\":true,\"senha\":\"aspas \\\" barra", 0), 0u);
  auto back = parse_pedido(text.view());
  ASSERT_TRUE(std::holds_alternative<Pedido>(back)) << std::get<std::string>(back);
  const auto& b = std::get<Pedido>(back);
  EXPECT_TRUE(b.ligar);
  EXPECT_EQ(b.senha->view(), p.senha->view());
  EXPECT_EQ(b.ids_autorizados, p.ids_autorizados);
  EXPECT_EQ(b.perfil, p.perfil);

  // A default request still writes all four keys, with null for the absent values.
  Pedido off;
  EXPECT_EQ(serialize_pedido(off).view(),
            R"({"ligar":false,"senha":null,"idsAutorizados":[],"perfil":null})");
}

TEST(PedidoJson, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted are the two required keys alone, an unknown extra key, and the positional array form,
  // whose last field may be missing. Refused are a missing required key, a repeated key, wrong
  // types, negative or fractional IDs and empty text.
  const Case cases[] = {
      {R"({"ligar":false,"idsAutorizados":[]})", true},
      {R"({"ligar":true,"senha":"x","idsAutorizados":[1],"perfil":null,"sid":"S-1-5"})", true},
      {R"({"idsAutorizados":[]})", false},
      {R"({"ligar":false})", false},
      {R"({"ligar":false,"idsAutorizados":[],"ligar":true})", false},
      {R"({"ligar":"sim","idsAutorizados":[]})", false},
      {R"({"ligar":false,"idsAutorizados":[-5]})", false},
      {R"({"ligar":false,"idsAutorizados":[1.5]})", false},
      {R"({"ligar":false,"idsAutorizados":[],"perfil":3})", false},
      {R"({"ligar":false,"senha":7,"idsAutorizados":[]})", false},
      {R"([false,null,[]])", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::holds_alternative<Pedido>(parse_pedido(c.text)), c.ok) << c.text;
  }
}

TEST(RespostaJson, WrittenAndRead) {
  EXPECT_EQ(serialize_resposta(Resposta::success()), R"({"ok":true,"codigo":null,"detalhe":null})");
  EXPECT_EQ(serialize_resposta(Resposta::failure("senha_curta", "senha fixa curta")),
            R"({"ok":false,"codigo":"senha_curta","detalhe":"senha fixa curta"})");
  // An unfamiliar code is kept as it came and the unknown key is skipped.
  auto r = parse_resposta(R"({"ok":false,"codigo":"qualquer","detalhe":null,"extra":1})");
  ASSERT_TRUE(std::holds_alternative<Resposta>(r));
  EXPECT_EQ(std::get<Resposta>(r), (Resposta{false, "qualquer", std::nullopt}));
  // "ok" must be present and a real boolean; the number 1 does not count as true.
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_resposta(R"({"codigo":null})")));
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_resposta(R"({"ok":1})")));
}

TEST(UnattendedStatus, IdsShownOnlyWhileOn) {
  UnattendedConfig c;
  // IDs are set while no verifier exists, so the empty list in the output comes from the off state
  // and not from missing data.
  c.authorised_ids = {123456789};
  EXPECT_EQ(serialize_unattended_status(c).dump(), R"({"ligado":false,"idsAutorizados":[]})");
  // The mere presence of a verifier switches the status to on; its contents play no part.
  c.verifier = pake::FixedVerifier{};
  EXPECT_EQ(serialize_unattended_status(c).dump(),
            R"({"ligado":true,"idsAutorizados":[123456789]})");
}

// Applies requests to a settings tree inside a temporary folder, which belongs to the fixture and
// lasts for one test.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (file owners)";
    paths_.base = tmp_.path() / "ondix-viewer";
  }
  // Reads the stored state back through the production reader; after a failed expectation it
  // returns an empty configuration, so the test can carry on.
  UnattendedConfig read(const std::optional<std::string>& perfil = std::nullopt) {
    auto r = read_unattended_file(paths_, perfil);
    EXPECT_TRUE(std::holds_alternative<UnattendedConfig>(r));
    if (auto* c = std::get_if<UnattendedConfig>(&r)) return std::move(*c);
    return {};
  }
  // Without a profile argument the request concerns the settings file that has no profile name.
  Resposta apply(bool ligar, std::optional<SecretString> senha, std::vector<std::uint64_t> ids,
                 std::optional<std::string> perfil = std::nullopt) {
    Pedido p;
    p.ligar = ligar;
    p.senha = std::move(senha);
    p.ids_autorizados = std::move(ids);
    p.perfil = std::move(perfil);
    return write_unattended_config(p, 0, paths_);
  }
  TempFolder tmp_;
  UnattendedPaths paths_;
};

// Follows the salt through off, on, off, off and on again. It must stay the same from switching on
// until the next switch-on, because a change at switch-off would show from outside that the state
// had changed.
TEST_F(Writer, OnOffOnKeepsTheProbedSaltAcrossTheSwitchOff) {
  // With no earlier file there is no salt to keep, and the IDs sent along are not stored.
  EXPECT_EQ(apply(false, std::nullopt, {123456789}), Resposta::success());
  auto first_off = read();
  EXPECT_FALSE(first_off.enabled());
  EXPECT_TRUE(first_off.authorised_ids.empty());
  EXPECT_FALSE(first_off.facade_salt);

  const std::string password = "senha fixa boa";
  EXPECT_EQ(apply(true, pw(password), {123456789, 123456789, 987654321}), Resposta::success());
  auto on = read();
  ASSERT_TRUE(on.enabled());
  EXPECT_EQ(on.authorised_ids, (std::vector<std::uint64_t>{123456789, 987654321}));
  EXPECT_FALSE(on.facade_salt);
  EXPECT_EQ(on.verifier->params, pake::kDefaultArgon2Params);
  // The stored verifier is the Argon2id of the password under the stored salt.
  auto again = pake::argon2id_derive(
      {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, on.verifier->salt,
      on.verifier->params);
  ASSERT_TRUE(std::holds_alternative<pake::Key32>(again));
  EXPECT_TRUE(std::equal(std::get<pake::Key32>(again).span().begin(),
                         std::get<pake::Key32>(again).span().end(),
                         on.verifier->verifier.span().begin()));

  // The password and IDs sent with a switch-off have no effect on the stored record.
  EXPECT_EQ(apply(false, pw("ignorada"), {123456789}), Resposta::success());
  auto off = read();
  EXPECT_FALSE(off.enabled());
  EXPECT_TRUE(off.authorised_ids.empty());
  EXPECT_EQ(off.facade_salt, on.verifier->salt);
  // A second switch-off keeps the same salt.
  EXPECT_EQ(apply(false, std::nullopt, {}), Resposta::success());
  EXPECT_EQ(read().facade_salt, on.verifier->salt);

  EXPECT_EQ(apply(true, pw(password), {}), Resposta::success());
  auto on2 = read();
  ASSERT_TRUE(on2.enabled());
  // Switching on draws a fresh salt instead of reusing the facade salt, which then disappears from
  // the record.
  EXPECT_NE(on2.verifier->salt, on.verifier->salt);
  EXPECT_FALSE(on2.facade_salt);
}

TEST_F(Writer, RefusalsLeaveTheFileAsItWas) {
  // Stores a valid file first, so that each refusal has something it could damage.
  ASSERT_EQ(apply(false, std::nullopt, {}, "casa"), Resposta::success());
  const auto file = paths_.settings_dir() / "config-casa.json";
  const auto before = testing::read_text(file);
  struct Case {
    bool ligar;
    std::optional<SecretString> senha;
    std::vector<std::uint64_t> ids;
    std::string perfil;
    Resposta expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {true, std::nullopt, {}, "casa", Resposta::failure("senha_curta", "senha fixa curta")});
  cases.push_back({true,
                   pw(repeat("b", 11)),
                   {},
                   "casa",
                   Resposta::failure("senha_curta", "senha fixa curta")});
  // The detail starts with the error's name, because codes other than the short password are
  // folded into "interno".
  cases.push_back({true,
                   pw(repeat("b", 129)),
                   {},
                   "casa",
                   Resposta::failure("interno", "Interno: senha fixa com mais de 128 caracteres")});
  cases.push_back({false, std::nullopt, std::vector<std::uint64_t>(257, 123456789), "casa",
                   Resposta::failure("interno", "IdInvalido: lista de IDs grande demais")});
  cases.push_back({false, std::nullopt, {12}, "casa", Resposta::failure("interno", "IdInvalido")});
  // Names with a path step or a dot are refused before any file name is built from them.
  cases.push_back(
      {false, std::nullopt, {}, "../casa", Resposta::failure("interno", "perfil inválido")});
  cases.push_back(
      {false, std::nullopt, {}, "casa.json", Resposta::failure("interno", "perfil inválido")});
  // Not const, because each password is moved into its request.
  for (auto& c : cases) {
    EXPECT_EQ(apply(c.ligar, std::move(c.senha), c.ids, c.perfil), c.expected) << c.perfil;
    // Compared after each case, so a partial write would be traced to the request that caused it.
    EXPECT_EQ(testing::read_text(file), before);
  }
}

TEST_F(Writer, StoringFailureIsReportedWithItsText) {
  std::filesystem::create_directories(paths_.base);
  // Set explicitly, since the mode given at creation is subject to the umask. A group-writable
  // base folder is refused by the storing step, and the request itself is valid, so the reply
  // carries that step's own text.
  chmod(paths_.base.c_str(), 0775);
  EXPECT_EQ(apply(false, std::nullopt, {}),
            Resposta::failure("interno", "DACL dá escrita a outro usuário"));
}

}  // namespace
}  // namespace ondix::nao_assistido
