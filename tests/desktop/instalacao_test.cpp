// A signed small program replaces the installed copy and is started with the same arguments; a
// new program that cannot be started, or ends before it reports its start, gives the old one
// back, which starts again with the same arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/double/service_double.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `args` in a process group of its own and waits, bounded, until every process of that
// group has ended: the program, the watcher the install leaves behind (this test process adopts
// it) and whatever the watcher starts. The first process's exit status, or -1.
int run_all(std::vector<std::string> args, std::vector<std::string> env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  auto ended = std::async(std::launch::async, [pid] {
    int first = -1, status = 0;
    for (pid_t p; (p = ::waitpid(-pid, &status, 0)) > 0 || errno == EINTR;)
      if (p == pid) first = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return first;
  });
  if (ended.wait_for(60s) == std::future_status::ready) return ended.get();
  ::kill(-pid, SIGKILL);
  ended.get();
  ADD_FAILURE() << "tempo esgotado";
  return -2;
}

struct Case {
  std::string name;
  std::string package;
  // The lines of the output file after every process ended; @ stands for the program's path.
  std::vector<std::string> lines;
  bool replaced;  // the program is the package afterwards, else the old program is back
  // Each start of the probe on the profile it holds: whether the profile was free at its start
  // (another program could have taken it) and whether the probe then held it.
  std::vector<std::string> profile;
};

TEST(UpdateInstall, TheNewProgramStaysOnlyWhenItReportsItsStart) {
  // The package records its start like the probe ("pacote|$0|arguments"); a good one then reports
  // it on the pipe the install gave it.
  const std::string record =
      "#!/bin/sh\n{ printf 'pacote|%s' \"$0\"; printf '|%s' \"$@\"; echo; } >> "
      "\"$ONDIX_TESTE_SAIDA\"\n";
  const std::vector<Case> cases = {
      {"começa e avisa",
       record + "printf k > \"/proc/self/fd/$ONDIX_INICIO_ATUALIZACAO\"\n",
       {"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço"},
       true,
       {"livre|held"}},
      {"sai logo",
       record + "exit 1\n",
       {"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço", "sonda|primeiro|com espaço"},
       false,
       // The watcher starts the old program again once the new one has ended.
       {"livre|held", "livre|held"}},
      // The new program is the probe itself, which reports its start the way the application
      // does.
      {"o programa avisa",
       "#!/bin/sh\nexec \"$ONDIX_TESTE_SONDA\" \"$@\"\n",
       {"sonda|primeiro|com espaço", "sonda|primeiro|com espaço"},
       true,
       // The new program holds the profile from its start, with no moment free in between.
       {"livre|held", "ocupado|held"}},
      {"exec falha",
       "#!/caminho/que/nao/existe\n",
       {"sonda|primeiro|com espaço", "sonda|primeiro|com espaço"},
       false,
       {"livre|held", "ocupado|held"}},
  };
  // The watcher is adopted by this process when the program that started it is replaced.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = (fs::temp_directory_path() / "ondix-instalacao-XXXXXX").string();
    const fs::path dir = ::mkdtemp(t.data());
    const fs::path bin = dir / "bin", program = bin / "ondix-viewer", out = dir / "saida.txt";
    const fs::path profile = dir / "perfil";
    fs::create_directories(bin);
    fs::create_directories(profile);
    // The probe is large: a second name for it where the folders allow, else a copy.
    std::error_code ec;
    fs::create_hard_link(ONDIX_SONDA, program, ec);
    if (ec) fs::copy_file(ONDIX_SONDA, program);
    struct stat before {};
    ASSERT_EQ(::stat(program.c_str(), &before), 0);
    ASSERT_EQ(run_all({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s",
                       (dir / "k.sec").string()}),
              0);
    std::ofstream(dir / "pacote") << c.package;
    ASSERT_EQ(run_all({"minisign", "-S", "-s", (dir / "k.sec").string(), "-m",
                       (dir / "pacote").string(), "-t", "versao:0.3.0"}),
              0);
    std::istringstream pub(read_file(dir / "k.pub"));
    std::string key;
    std::getline(pub, key);
    std::getline(pub, key);

    ondix::testing::ServiceDouble service;
    ondix::testing::ServedFile package;
    package.body = c.package;
    service.serve_file("/pacotes/ondix-viewer", package);
    const std::string sig = read_file(dir / "pacote.minisig");
    std::string escaped;
    for (char ch : sig) {
      if (ch == '\n')
        escaped += "\\n";
      else if (ch == '"' || ch == '\\')
        escaped += std::string("\\") + ch;
      else
        escaped += ch;
    }
    ondix::testing::ServedFile manifest;
    manifest.content_type = "application/json";
    manifest.body = "{\"versao\":\"0.3.0\",\"url\":\"" + service.base_url() +
                    "pacotes/ondix-viewer\",\"assinatura\":\"" + escaped + "\"}";
    service.serve_file("/atualizacoes/latest.json", manifest);

    run_all({program.string(), "primeiro", "com espaço"},
            {"ONDIX_TESTE_MANIFESTO=" + service.base_url() + "atualizacoes/latest.json",
             "ONDIX_TESTE_CHAVE_ATUALIZACAO=" + key, "ONDIX_TESTE_SAIDA=" + out.string(),
             std::string("ONDIX_TESTE_SONDA=") + ONDIX_SONDA,
             "ONDIX_TESTE_PERFIL=" + profile.string()});
    std::string expected;
    for (auto line : c.lines) {
      if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, program.string());
      expected += line + "\n";
    }
    EXPECT_EQ(read_file(out), expected);
    std::string profile_expected;
    for (const auto& line : c.profile) profile_expected += line + "\n";
    EXPECT_EQ(read_file(profile / "trava"), profile_expected);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The package, or the very file that was the program before.
    if (!c.replaced)
      EXPECT_EQ(st.st_ino, before.st_ino);
    else if (st.st_size != static_cast<off_t>(c.package.size()))
      ADD_FAILURE() << "o programa não é o pacote";
    else
      EXPECT_EQ(read_file(program), c.package);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Neither the new program's copy nor the old program's is left beside it.
    for (auto& e : fs::directory_iterator(bin))
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    fs::remove_all(dir);
  }
}

}  // namespace
