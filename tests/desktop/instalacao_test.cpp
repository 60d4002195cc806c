// A signed small program replaces the installed copy and is run again with the same arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>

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

int run(std::vector<std::string> args, std::vector<std::string> env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // A bounded wait for the child's end.
  auto ended = std::async(std::launch::async, [pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  });
  if (ended.wait_for(60s) == std::future_status::ready) return ended.get();
  ::kill(pid, SIGKILL);
  ended.get();
  return -2;
}

TEST(UpdateInstall, ASignedProgramReplacesTheInstalledCopyAndRunsWithTheSameArguments) {
  std::string t = (fs::temp_directory_path() / "ondix-instalacao-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  const fs::path bin = dir / "bin", program = bin / "ondix-viewer", out = dir / "saida.txt";
  fs::create_directories(bin);
  fs::copy_file(ONDIX_SONDA, program);
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string()}), 0);
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$ONDIX_TESTE_SAIDA\"\n";
  std::ofstream(dir / "pacote") << script;
  ASSERT_EQ(run({"minisign", "-S", "-s", (dir / "k.sec").string(), "-m", (dir / "pacote").string(),
                 "-t", "versao:0.3.0"}),
            0);
  std::istringstream pub(read_file(dir / "k.pub"));
  std::string key;
  std::getline(pub, key);
  std::getline(pub, key);

  ondix::testing::ServiceDouble service;
  ondix::testing::ServedFile package;
  package.body = script;
  service.serve_file("/pacotes/ondix-viewer", package);
  const std::string sig = read_file(dir / "pacote.minisig");
  std::string escaped;
  for (char c : sig) {
    if (c == '\n') escaped += "\\n";
    else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
    else escaped += c;
  }
  ondix::testing::ServedFile manifest;
  manifest.content_type = "application/json";
  manifest.body = "{\"versao\":\"0.3.0\",\"url\":\"" + service.base_url() +
                  "pacotes/ondix-viewer\",\"assinatura\":\"" + escaped + "\"}";
  service.serve_file("/atualizacoes/latest.json", manifest);

  EXPECT_EQ(run({program.string(), "primeiro", "com espaço"},
                {"ONDIX_TESTE_MANIFESTO=" + service.base_url() + "atualizacoes/latest.json",
                 "ONDIX_TESTE_CHAVE_ATUALIZACAO=" + key, "ONDIX_TESTE_SAIDA=" + out.string()}),
            0);
  EXPECT_EQ(read_file(program), script);
  EXPECT_EQ(read_file(out), program.string() + "\nprimeiro\ncom espaço\n");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  fs::remove_all(dir);
}

}  // namespace
