// A small program that updates itself the way the application does: it checks the manifest
// named by ONDIX_TESTE_MANIFESTO, downloads and verifies the package with the key in
// ONDIX_TESTE_CHAVE_ATUALIZACAO, installs it over itself and runs again with its own arguments.
// Exit status 3 when any step fails (the reason on standard error).
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/desktop/atualizacao.h"
#include "core/base/runtime.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace ondix::app;
  const char* manifest = std::getenv("ONDIX_TESTE_MANIFESTO");
  const char* key = std::getenv("ONDIX_TESTE_CHAVE_ATUALIZACAO");
  if (manifest == nullptr || key == nullptr) return 2;
  const fs::path program = fs::read_symlink("/proc/self/exe");
  bool restart = false;
  std::optional<std::string> failure;
  {
    ondix::rt::Runtime runtime{1, 1};
    UpdaterConfig c;
    c.manifest_url = manifest;
    c.public_key = key;
    c.current_version = "0.2.11";
    c.download_dir = program.parent_path() / "baixados";
    c.program = program;
    UpdaterHooks h;
    h.restart = [&] { restart = true; };
    auto at = std::make_shared<Atualizacao>(runtime.executor(), runtime.blocking_pool(), c, h);
    auto steps = [](std::shared_ptr<Atualizacao> at) -> boost::asio::awaitable<std::optional<std::string>> {
      if (auto e = co_await at->run_update_check()) co_return *e;
      if (!co_await at->pendente()) co_return std::string("nenhuma atualização");
      if (auto e = co_await at->baixar()) co_return e->detalhe.value_or("baixar");
      if (auto e = co_await at->instalar()) co_return e->detalhe.value_or("instalar");
      co_return std::nullopt;
    };
    auto f = boost::asio::co_spawn(runtime.executor(), steps(at), boost::asio::use_future);
    failure = f.get();
    runtime.stop();
    runtime.join();
  }
  if (failure || !restart) {
    std::fprintf(stderr, "%s\n", failure.value_or("sem reinício").c_str());
    return 3;
  }
  ::execv(program.c_str(), argv);
  std::perror("execv");
  return 3;
}
