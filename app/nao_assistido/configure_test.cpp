/*
 * Exercises the ordinary side in the test process against a real child, started from
 * ONDIX_ELEVADO_BIN, and then loads the settings that result. use_mode builds the child's command
 * line: the mode picks how the child behaves, and an empty one lets it serve the request normally.
 * The results are read from the returned error, the captured log, the launch count and the
 * temporary folder, which holds both channels and settings. A few tests bypass that child with a
 * missing program, a fake pkexec or a process that says it is elevated.
 */
#include "app/nao_assistido/configure.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/nao_assistido/request.h"
#include "core/nao_assistido/testing/log_capture.h"
#include "core/nao_assistido/testing/temp_folder.h"

namespace ondix::app::nao_assistido {
namespace {

using namespace std::chrono_literals;
using namespace ondix::nao_assistido;
using ondix::nao_assistido::testing::LogCapture;
using ondix::nao_assistido::testing::read_text;
using ondix::nao_assistido::testing::TempFolder;
using ondix::nao_assistido::testing::write_text;

const std::string kConfigureTarget = "ondix_viewer::app::nao_assistido";
const std::string kPlatform = "ondix_viewer::app::nao_assistido::plataforma";
// Fourteen characters, enough for the length check; "curta", with five, is the refused example.
const std::string kConfigurePassword = "uma senha fixa";

// Makes a new value for each call, because configure_unattended takes the password over.
std::optional<SecretString> pw(std::string_view s) { return SecretString(s); }

// Remembers what was launched so a test can end a copy that never ends by itself.
class RecordingLauncher : public ElevationLauncher {
 public:
  explicit RecordingLauncher(std::shared_ptr<ElevationLauncher> inner) : inner_(std::move(inner)) {}
  std::variant<std::unique_ptr<ElevatedProcess>, CommandError> launch(
      std::string_view channel) override {
    // Counted before the inner launch, so attempts that fail to start are included.
    ++launches;
    auto r = inner_->launch(channel);
    // A failed launch leaves pid as it was.
    if (auto* p = std::get_if<std::unique_ptr<ElevatedProcess>>(&r)) pid = (*p)->pid();
    return r;
  }
  int launches = 0;
  pid_t pid = -1;

 private:
  std::shared_ptr<ElevationLauncher> inner_;
};

// The ordinary side in this process (root, told it is not elevated) and the elevated copy as a
// real child process over a real channel.
class Configure : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child must run as uid 0 to be accepted, and it gets that uid from this process.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    context_.paths.base = tmp_.path() / "ondix-viewer";
    context_.channel_base = tmp_.path();
    // Without this the root test process would write in place and launch nothing.
    context_.is_elevated = [] { return false; };
    // What pkexec hands the copy: the user who asked (this process, the copy's parent).
    setenv("PKEXEC_UID", std::to_string(geteuid()).c_str(), 1);
    // Comes after the paths are set, because the command line built there copies them.
    use_mode("");
  }
  // Replaces the launcher, so the launch count starts again at zero. The default wait is far
  // shorter than the product's five minutes, to keep a failing test brief.
  void use_mode(const std::string& mode, std::chrono::milliseconds connect = 20s) {
    // The child gets the same base folders as context_, so that both sides meet in the temporary
    // folder.
    std::vector<std::string> prefix{ONDIX_ELEVADO_BIN, "--pasta", context_.paths.base.string(),
                                    "--canal-base", tmp_.path().string()};
    if (!mode.empty()) {
      prefix.push_back("--modo");
      prefix.push_back(mode);
    }
    launcher_ = std::make_shared<RecordingLauncher>(std::make_shared<SpawnLauncher>(prefix));
    context_.launcher = launcher_;
    context_.timeouts.connect = connect;
  }
  // Uses context_ as it stands at the call, so a test can change it between two requests.
  std::optional<CommandError> configure(bool ligar, std::optional<SecretString> senha,
                                        std::vector<std::uint64_t> ids,
                                        std::optional<std::string> perfil = std::nullopt) {
    return configure_unattended(ligar, std::move(senha), std::move(ids), perfil, context_);
  }
  // No channel folder is left behind, whatever happened.
  void expect_channel_gone() {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      // rfind with position 0 matches only at the start of the name; npos therefore means that the
      // entry is not a channel folder.
      EXPECT_EQ(e.path().filename().string().rfind("ondix-viewer-cfg-", 0), std::string::npos)
          << e.path();
    }
  }

  TempFolder tmp_;
  UnattendedContext context_;
  std::shared_ptr<RecordingLauncher> launcher_;
};

TEST_F(Configure, SwitchesOnAndOffThroughTheElevatedCopy) {
  LogCapture logs({kConfigureTarget, kPlatform});
  // One ID is given twice, to follow it through the request, the log and the file.
  EXPECT_EQ(configure(true, pw(kConfigurePassword), {123456789, 123456789, 987654321}, "casa"),
            std::nullopt);
  auto on = load_unattended_config("casa", context_.paths);
  ASSERT_TRUE(on.enabled());
  EXPECT_EQ(on.authorised_ids, (std::vector<std::uint64_t>{123456789, 987654321}));
  // The request's log counts the list as given, 3, while loading counts the stored list, 2, after
  // the repeat was dropped.
  EXPECT_TRUE(logs.contains("info " + kConfigureTarget +
                            ": acesso não assistido configurado ligado=true ids=3"));
  EXPECT_TRUE(logs.contains("debug " + kPlatform + ": processo elevado terminou codigo=0"));
  EXPECT_TRUE(logs.contains("acesso não assistido carregado ligado=true ids=2"));

  EXPECT_EQ(configure(false, std::nullopt, {}, "casa"), std::nullopt);
  auto off = load_unattended_config("casa", context_.paths);
  EXPECT_FALSE(off.enabled());
  // Switching off keeps the salt of the former password: it moves from the verifier to
  // facade_salt.
  EXPECT_EQ(off.facade_salt, on.verifier->salt);
  // Each request launched its own copy.
  EXPECT_EQ(launcher_->launches, 2);
  expect_channel_gone();
}

TEST_F(Configure, RequestIsCheckedBeforeAnythingIsLaunched) {
  EXPECT_EQ(configure(true, pw("curta"), {}), (CommandError{CodigoErro::SenhaCurta, std::nullopt}));
  // A missing password is reported just like a short one.
  EXPECT_EQ(configure(true, std::nullopt, {}),
            (CommandError{CodigoErro::SenhaCurta, std::nullopt}));
  // The same ID 257 times would shrink to one entry, so the refusal shows that the size is checked
  // before repeats are dropped. The list is checked even when switching off.
  EXPECT_EQ(configure(false, std::nullopt, std::vector<std::uint64_t>(257, 123456789)),
            (CommandError{CodigoErro::IdInvalido, "lista de IDs grande demais"}));
  EXPECT_EQ(configure(false, std::nullopt, {42}),
            (CommandError{CodigoErro::IdInvalido, std::nullopt}));
  // Proves that none of the refusals above got as far as an elevation prompt.
  EXPECT_EQ(launcher_->launches, 0);
}

TEST_F(Configure, SwitchingOffSendsNoPasswordAndNoIds) {
  // In this mode the child returns the request it received as the detail of its reply, which makes
  // the JSON sent visible here.
  use_mode("eco");
  const auto e = configure(false, pw(kConfigurePassword), {123456789}, "casa");
  // The echo has to arrive as a refusal, because a success would return no detail to the caller.
  ASSERT_TRUE(e);
  // The password and the ID passed above are both missing from what was sent.
  EXPECT_EQ(e->detalhe, R"({"ligar":false,"senha":null,"idsAutorizados":[],"perfil":"casa"})");
  use_mode("eco");
  // When switching on, the repeated ID travels unchanged; dropping it is left to the writer.
  const auto on = configure(true, pw(kConfigurePassword), {123456789, 123456789});
  ASSERT_TRUE(on);
  EXPECT_EQ(
      on->detalhe,
      R"({"ligar":true,"senha":"uma senha fixa","idsAutorizados":[123456789,123456789],"perfil":null})");
}

TEST_F(Configure, RepliesMapToCommandErrors) {
  struct Case {
    std::string reply;
    CommandError expected;
  };
  // Only senha_curta keeps its code. An unknown code and a null detail give Interno with an empty
  // text, elevacao_recusada from the child also becomes Interno, and a wrongly typed field gives
  // the parser's message.
  const Case cases[] = {
      {R"({"ok":false,"codigo":"senha_curta","detalhe":"senha fixa recusada"})",
       {CodigoErro::SenhaCurta, "senha fixa recusada"}},
      {R"({"ok":false,"codigo":"qualquer","detalhe":null})", {CodigoErro::Interno, ""}},
      {R"({"ok":false,"codigo":"elevacao_recusada","detalhe":"x"})", {CodigoErro::Interno, "x"}},
      {R"({"ok":"sim"})", {CodigoErro::Interno, "invalid type for `ok`"}},
  };
  for (const auto& c : cases) {
    use_mode("responder:" + c.reply);
    EXPECT_EQ(configure(false, std::nullopt, {}), c.expected) << c.reply;
  }
  // The counterpart of the cases above: a well-formed success through the same mode gives no
  // error.
  use_mode("responder:" + serialize_resposta(Resposta::success()));
  EXPECT_EQ(configure(false, std::nullopt, {}), std::nullopt);
}

TEST_F(Configure, RefusedOrFailedElevation) {
  LogCapture logs({kPlatform});
  use_mode("sair:126");
  // Status 126 carries no detail, which marks the user's own refusal.
  EXPECT_EQ(configure(false, std::nullopt, {}),
            (CommandError{CodigoErro::ElevacaoRecusada, std::nullopt}));
  EXPECT_TRUE(logs.contains("info " + kPlatform + ": elevação recusada pelo usuário"));
  // Nobody could be asked (no polkit authority or agent): the page tells this from a refusal by
  // the detail.
  use_mode("sair:127");
  const auto denied = configure(false, std::nullopt, {});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->codigo, CodigoErro::ElevacaoRecusada);
  // Only the presence of a detail is checked, as that is what sets 127 apart from 126.
  EXPECT_TRUE(denied->detalhe);

  // A copy that ends before connecting is noticed at once, long before the connect wait.
  use_mode("sair:4", 600s);
  const auto started = std::chrono::steady_clock::now();
  // Status 4 is not one of pkexec's two refusals, so the general message is expected.
  EXPECT_EQ(configure(false, std::nullopt, {}), interno("o processo elevado não conectou"));
  // With a connect wait of 600 s, ending within 60 s is possible only if the child's exit was
  // noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  // Here the launch itself fails, so there is no process to wait for, yet the channel made before
  // it must still be removed.
  context_.launcher = std::make_shared<SpawnLauncher>(std::vector<std::string>{"/nao/existe"});
  const auto missing = configure(false, std::nullopt, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->codigo, CodigoErro::ElevacaoRecusada);
  // Compares only the start, leaving room for text after the system's message.
  EXPECT_EQ(missing->detalhe->rfind("No such file or directory", 0), 0u);
  expect_channel_gone();
  // None of the failed attempts may have created the settings folder.
  EXPECT_FALSE(std::filesystem::exists(context_.paths.base));
}

TEST_F(Configure, OnlyTheLaunchedProcessIsAccepted) {
  // The connection comes from a process other than the launched one, so the pid check must refuse
  // it before the request is sent.
  use_mode("impostor");
  EXPECT_EQ(configure(false, std::nullopt, {}), interno("cliente inesperado no pipe"));
  expect_channel_gone();
  EXPECT_FALSE(std::filesystem::exists(context_.paths.base));
}

TEST_F(Configure, CopyThatNeverConnectsTimesOut) {
  // pkexec waiting on a prompt nobody answers: the copy neither connects nor ends.
  use_mode("parado", 150ms);
  // The same message as for a copy that ended early, reached this time through the 150 ms timeout.
  EXPECT_EQ(configure(false, std::nullopt, {}), interno("o processo elevado não conectou"));
  // Must stop the test on failure: pid starts at -1, and kill with -1 would signal every process
  // that root may signal.
  ASSERT_GT(launcher_->pid, 0);
  kill(launcher_->pid, SIGKILL);
  expect_channel_gone();
}

TEST_F(Configure, AlreadyElevatedWritesInPlace) {
  context_.is_elevated = [] { return true; };
  EXPECT_EQ(configure(true, pw(kConfigurePassword), {}), std::nullopt);
  // The launcher is still in place but must not be used.
  EXPECT_EQ(launcher_->launches, 0);
  EXPECT_TRUE(load_unattended_config(std::nullopt, context_.paths).enabled());
}

TEST_F(Configure, PkexecIsGivenThisExecutableTheSwitchAndTheChannel) {
  const auto fake = tmp_.path() / "pkexec";
  const auto args = tmp_.path() / "args";
  // The fake writes its arguments one to a line and ends with 127, so the request finishes at once
  // as not authorised.
  write_text(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args.string() + "\nexit 127\n");
  // The script needs its execute bits before it can be launched.
  chmod(fake.c_str(), 0755);
  context_.launcher = std::make_shared<PkexecLauncher>(fake.string());
  const auto e = configure(false, std::nullopt, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->codigo, CodigoErro::ElevacaoRecusada);
  std::istringstream lines(read_text(args));
  std::string exe, flag, channel, extra;
  std::getline(lines, exe);
  std::getline(lines, flag);
  std::getline(lines, channel);
  // The program offered for elevation is the running executable itself, which here is the test
  // binary.
  EXPECT_EQ(exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(flag, "--configurar-nao-assistido");
  EXPECT_TRUE(is_valid_channel_name(channel)) << channel;
  // A fourth line would mean that an extra argument was passed.
  EXPECT_FALSE(std::getline(lines, extra));
}

TEST_F(Configure, LoadingRefusedSettingsWarnsAndMissingOnesAreSilent) {
  LogCapture logs({kConfigureTarget});
  // No settings file exists yet, so this is the silent case.
  EXPECT_FALSE(load_unattended_config(std::nullopt, context_.paths).enabled());
  EXPECT_EQ(logs.text(), "");
  // Writes in place, which spares the child in a test that is about loading.
  context_.is_elevated = [] { return true; };
  ASSERT_EQ(configure(true, pw(kConfigurePassword), {}), std::nullopt);
  // Lets other users write to the file, which is reason enough to refuse it although its contents
  // are valid.
  chmod((context_.paths.settings_dir() / "config.json").c_str(), 0666);
  // The file says that access is on, but a refused file must load as switched off.
  EXPECT_FALSE(load_unattended_config(std::nullopt, context_.paths).enabled());
  EXPECT_TRUE(logs.contains(
      "warning " + kConfigureTarget +
      ": configuração do acesso não assistido ignorada erro=DACL dá escrita a outro usuário"));
}

}  // namespace
}  // namespace ondix::app::nao_assistido
