// Switching unattended access on and off as an unprivileged user: the ordinary side runs as
// "nobody" and starts the elevated copy as its own root child (as pkexec does), and the copy
// writes the settings into a root-owned temporary folder that "nobody" then reads back.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>

#include "core/nao_assistido/channel.h"
#include "core/nao_assistido/testing/temp_folder.h"

namespace ondix {
namespace {

using ondix::nao_assistido::testing::TempFolder;

// Must agree with the ids spelled out in as_nobody() and with the uid the ordinary program
// switches to. The first test compares it with the reported uid and with the id inside the file's
// ACL.
constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct ProgramRun {
  // The exit code, or 128 plus the signal number when a signal ended the program: a run killed at
  // the deadline gives 128 + 9 = 137.
  int status = -1;
  std::string output;
};

// Runs `args` and returns its status and output (bounded).
ProgramRun run_program(const std::vector<std::string>& args) {
  int out[2];
  // Both pipe ends close on exec, but the copies that dup2 makes at 1 and 2 do not, so the program
  // inherits just its output streams.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  // The pointers borrow from `args`, which must outlive the spawn. posix_spawn does no PATH
  // search, so args[0] has to be a path.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Without this close the parent would hold a write end itself, and read() would never report end
  // of file.
  close(out[1]);
  ProgramRun r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    // The time left is worked out again on each round, so the 90 seconds bound the whole run, not
    // the gap between two pieces of output.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const auto n = read(out[0], buf, sizeof buf);
    // Zero means that the last write end is closed, including those inherited by the program's own
    // children.
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// setpriv replaces itself with the program, so run_program() gets that program's own status. The
// closing "--" keeps options such as --pasta from being read as setpriv's.
std::vector<std::string> as_nobody(std::vector<std::string> args) {
  std::vector<std::string> out{kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<nlohmann::json> steps_of(const std::string& output) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Log lines share the pipe with the results, so lines without the six-character prefix are
    // skipped. A broken result line makes parse() throw and fails the test.
    if (line.rfind("PASSO ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(6)));
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the bodies can rely on root,
    // setpriv and ACLs being there.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the elevated copy";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv missing";
    // The writer gives the user read access through an access ACL; skip where /tmp has none.
    if (!ondix::nao_assistido::testing::acl_supported(tmp_.path()))
      GTEST_SKIP() << "no POSIX ACLs under /tmp";
    // Just a path at this point: nothing creates the folder here, and the last test checks that it
    // stays absent.
    base_ = tmp_.path() / "ondix-viewer";
  }

  // Runs the ordinary side (it makes itself nobody), whose copies run in `mode`.
  std::vector<nlohmann::json> ordinary(const std::string& perfil, const nlohmann::json& steps,
                                       const std::string& mode = "") {
    const auto r = run_program(
        {ONDIX_ORDINARIO_BIN, mode.empty() ? "-" : mode, base_.string(), perfil, steps.dump()});
    EXPECT_EQ(r.status, 0) << r.output;
    if (getenv("ONDIX_TESTE_VERBOSO")) std::cerr << r.output;
    last_output_ = r.output;
    return steps_of(r.output);
  }

  TempFolder tmp_;
  std::filesystem::path base_;
  std::string last_output_;
};

// Runs five steps in one ordinary process, so the slot carries over from step to step. A configure
// step answers with the new state, which the following "estado" must repeat. The id given twice
// comes back once.
TEST_F(EndToEnd, UnprivilegedUserSwitchesUnattendedAccessOnAndOff) {
  const auto steps = nlohmann::json::parse(R"([
    {"cmd":"estado"},
    {"cmd":"configurar","ligar":true,"senha":"uma senha fixa","idsAutorizados":[123456789,123456789,987654321]},
    {"cmd":"estado"},
    {"cmd":"configurar","ligar":false,"senha":null,"idsAutorizados":[]},
    {"cmd":"estado"}
  ])");
  const auto out = ordinary("casa", steps);
  // Has to stop the test on a mismatch, because the loop below indexes two arrays of five by the
  // position in `out`.
  ASSERT_EQ(out.size(), 5u) << last_output_;
  const auto on =
      nlohmann::json::parse(R"({"ligado":true,"idsAutorizados":[123456789,987654321]})");
  const auto off = nlohmann::json::parse(R"({"ligado":false,"idsAutorizados":[]})");
  const nlohmann::json expected[] = {off, on, on, off, off};
  const bool slot[] = {false, true, true, false, false};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i]["uid"], kNobody);
    EXPECT_EQ(out[i]["resposta"], expected[i]) << out[i];
    EXPECT_EQ(out[i]["slotLigado"], slot[i]) << out[i];
  }
  // Written by root, readable by nobody alone, and no channel left behind.
  const auto file = base_ / "nao-assistido" / "config-casa.json";
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // On a file with an access ACL the group bits show the ACL mask, so the 4 in the middle is the
  // ceiling for the named user's read right.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::uint8_t acl[64];
  const auto n = getxattr(file.c_str(), "system.posix_acl_access", acl, sizeof acl);
  // The attribute is a 4-byte header followed by 8-byte entries, so 44 bytes are five entries. The
  // second one starts at 4 + 8 = 12, with its tag at 12 and its id at 16.
  ASSERT_EQ(n, 44);
  EXPECT_EQ(acl[12], 0x02);  // the named user entry
  // Joins the two low bytes of the little-endian id: 0xFE | 0xFF << 8 = 65534.
  EXPECT_EQ(acl[16] | acl[17] << 8, static_cast<int>(kNobody));
  // Comparing with 12 pins the place of the key in the file; an absent key gives npos and fails
  // too.
  EXPECT_EQ(ondix::nao_assistido::testing::read_text(file).find("\"verificador\":null"), 12u);
}

// Two separate ordinary processes share base_. The first switches access on; the second starts
// with a fresh slot, so the `true` it still reports after the refusal comes from the stored
// settings.
TEST_F(EndToEnd, RefusedElevationKeepsTheSettingsInForce) {
  ordinary(
      "-",
      nlohmann::json::parse(
          R"([{"cmd":"configurar","ligar":true,"senha":"uma senha fixa","idsAutorizados":[]}])"));
  const auto out = ordinary("-", nlohmann::json::parse(R"([{"cmd":"estado"},
            {"cmd":"configurar","ligar":false,"senha":null,"idsAutorizados":[]},
            {"cmd":"estado"}])"),
                            "sair:126");
  ASSERT_EQ(out.size(), 3u) << last_output_;
  EXPECT_EQ(out[1]["erro"], nlohmann::json::parse(R"({"codigo":"elevacao_recusada"})"));
  EXPECT_EQ(out[1]["slotLigado"], true);
  EXPECT_EQ(out[2]["resposta"]["ligado"], true);
}

// Starts the elevated program directly, with no launcher and no ordinary side, to tell its exit
// statuses apart.
TEST_F(EndToEnd, ElevatedCopyStatusesAsAProcess) {
  const auto name = ondix::nao_assistido::make_channel_name();
  // Not root: 3, before any channel is touched.
  EXPECT_EQ(run_program(as_nobody({ONDIX_ELEVADO_BIN, "--pasta", base_.string(),
                                   "--configurar-nao-assistido", name}))
                .status,
            3);
  // Root, but the channel does not exist: 4.
  const auto missing = run_program(
      {ONDIX_ELEVADO_BIN, "--pasta", base_.string(), "--configurar-nao-assistido", name});
  EXPECT_EQ(missing.status, 4);
  EXPECT_NE(missing.output.find("falha no processo elevado erro=abrir o pipe: "), std::string::npos)
      << missing.output;
  // No channel name: 2.
  EXPECT_EQ(run_program({ONDIX_ELEVADO_BIN, "--pasta", base_.string(), "--configurar-nao-assistido",
                         name.substr(1)})
                .status,
            2);
  // None of the three failed runs may have created the settings folder.
  EXPECT_FALSE(std::filesystem::exists(base_));
}

}  // namespace
}  // namespace ondix
