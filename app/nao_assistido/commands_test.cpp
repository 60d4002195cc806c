/*
 * Runs both commands through real coroutines, a real thread pool and real files in a temporary
 * folder, comparing the reply text and the slot's contents. The fixture claims to be elevated, so
 * settings are written by the test process itself, which needs root; otherwise the tests are
 * skipped. One test later switches elevation off and swaps launchers to make the configuring step
 * fail.
 */
#include "app/nao_assistido/commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "core/nao_assistido/testing/temp_folder.h"

namespace ondix::app::nao_assistido {
namespace {

using namespace std::chrono_literals;
using namespace ondix::nao_assistido;
using ondix::nao_assistido::testing::TempFolder;

const std::string kCommandsPassword = "uma senha fixa";

// Throws instead of returning a `CommandError`, so the failure has to travel as an exception from
// the pool thread back into the command.
class ThrowingLauncher : public ElevationLauncher {
 public:
  std::variant<std::unique_ptr<ElevatedProcess>, CommandError> launch(std::string_view) override {
    throw std::runtime_error("lançador quebrado");
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    context_.paths.base = tmp_.path() / "ondix-viewer";
    context_.channel_base = tmp_.path();
    // This process writes in place; the elevated path is covered by the configure tests.
    context_.is_elevated = [] { return true; };
  }
  // The coroutine advances only inside io.run() on this thread, so waiting on the future first
  // would block forever. Once run() returns the future is ready, and get() hands over the outcome
  // or rethrows.
  template <class Task>
  CommandOutcome run(Task task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
  }
  CommandOutcome estado() { return run(ox_nao_assistido_estado(pool_, perfil_, slot_, context_)); }
  CommandOutcome configurar(bool ligar, std::optional<SecretString> senha,
                            std::vector<std::uint64_t> ids) {
    return run(ox_nao_assistido_configurar(pool_, perfil_, slot_, context_, ligar, std::move(senha),
                                           std::move(ids)));
  }
  // The "erro " prefix keeps an error reply from ever comparing equal to a status.
  static std::string body(const CommandOutcome& o) {
    if (auto* j = std::get_if<nlohmann::ordered_json>(&o)) return j->dump();
    return "erro " + std::get<CommandError>(o).to_json().dump();
  }

  TempFolder tmp_;
  boost::asio::thread_pool pool_{2};
  UnattendedContext context_;
  SharedSettingsSlot slot_;
  // Decides the settings file's name, config-casa.json, which StatusReloadsFromDisk deletes by
  // hand.
  std::optional<std::string> perfil_ = "casa";
};

TEST_F(Commands, NewSettingsTakeEffectAtOnce) {
  // Nothing has been configured yet, and that reads as switched off with no IDs, not as an error.
  EXPECT_EQ(body(estado()), R"({"ligado":false,"idsAutorizados":[]})");
  EXPECT_EQ(body(configurar(true, SecretString(kCommandsPassword), {})),
            R"({"ligado":true,"idsAutorizados":[]})");
  ASSERT_TRUE(slot_.current()->enabled());
  const auto held = slot_.current();  // a reader keeps what it copied

  // The repeated 987654321 is dropped and the order of first appearance kept, so three IDs become
  // two.
  EXPECT_EQ(
      body(configurar(true, SecretString(kCommandsPassword), {987654321, 123456789, 987654321})),
      R"({"ligado":true,"idsAutorizados":[987654321,123456789]})");
  EXPECT_EQ(slot_.current()->authorised_ids, (std::vector<std::uint64_t>{987654321, 123456789}));
  // Applying new settings swaps the slot's pointer and leaves the old object alone, so `held`
  // still shows the first configuration: no IDs, and enabled even after the switch-off below.
  EXPECT_TRUE(held->authorised_ids.empty());

  EXPECT_EQ(body(configurar(false, std::nullopt, {})), R"({"ligado":false,"idsAutorizados":[]})");
  EXPECT_FALSE(slot_.current()->enabled());
  EXPECT_TRUE(held->enabled());
}

TEST_F(Commands, FailuresLeaveTheSettingsInForce) {
  ASSERT_EQ(body(configurar(true, SecretString(kCommandsPassword), {123456789})),
            R"({"ligado":true,"idsAutorizados":[123456789]})");
  // Switching on without a password gives the same code as one that is too short.
  EXPECT_EQ(body(configurar(true, std::nullopt, {})), R"(erro {"codigo":"senha_curta"})");
  EXPECT_EQ(body(configurar(true, SecretString("curta"), {})), R"(erro {"codigo":"senha_curta"})");

  // From here the command has to go through the launcher, whose helper is started with "sair:126";
  // that must come back as a refused elevation.
  context_.is_elevated = [] { return false; };
  context_.launcher = std::make_shared<SpawnLauncher>(
      std::vector<std::string>{ONDIX_ELEVADO_BIN, "--modo", "sair:126"});
  EXPECT_EQ(body(configurar(false, std::nullopt, {})), R"(erro {"codigo":"elevacao_recusada"})");
  // The slot is checked before estado() runs, because estado() reloads it from disk; together the
  // two checks show that neither the slot nor the file changed.
  EXPECT_EQ(slot_.current()->authorised_ids, std::vector<std::uint64_t>{123456789});
  EXPECT_EQ(body(estado()), R"({"ligado":true,"idsAutorizados":[123456789]})");

  // The blocking job itself failing is "interno" with its text.
  context_.launcher = std::make_shared<ThrowingLauncher>();
  EXPECT_EQ(body(configurar(false, std::nullopt, {})),
            R"(erro {"codigo":"interno","detalhe":"lançador quebrado"})");
  EXPECT_TRUE(slot_.current()->enabled());
}

TEST_F(Commands, StatusReloadsFromDisk) {
  ASSERT_EQ(body(configurar(true, SecretString(kCommandsPassword), {123456789})),
            R"({"ligado":true,"idsAutorizados":[123456789]})");
  // The slot still holds the enabled settings at this point, so a status answered from memory
  // alone would fail the next check.
  std::filesystem::remove(context_.paths.settings_dir() / "config-casa.json");
  EXPECT_EQ(body(estado()), R"({"ligado":false,"idsAutorizados":[]})");
  EXPECT_FALSE(slot_.current()->enabled());
}

}  // namespace
}  // namespace ondix::app::nao_assistido
