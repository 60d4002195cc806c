// A small program that updates itself the way the application does: it checks the manifest
// named by ONDIX_TESTE_MANIFESTO, downloads and verifies the package with the key in
// ONDIX_TESTE_CHAVE_ATUALIZACAO (a test program's own key: the application takes none from its
// environment), installs it over itself and starts it with its own arguments, as the
// application's exit does. Every start appends "sonda|<arguments>" to ONDIX_TESTE_SAIDA and, as
// the application's does, removes the leftovers of earlier installs and reads the record of an
// install that did not start, appending "falhou|<version>" when it is the one to tell of it (and
// "|não restaurada" when the program it replaced could not be put back); only a start that finds
// that file empty updates. Any other start (a program put back after a failed update, or the probe
// started by a package) just records it and reports its good start, as the application does once
// its window is open. ONDIX_TESTE_PRAZO_MS, when set, is the time a new program has to report its
// start. With ONDIX_TESTE_ANTES_REINICIO and ONDIX_TESTE_REINICIAR (FIFOs), a start that updates
// writes a line on the first once the install is done and waits for a line on the second before
// it restarts: a test can then set limits on the probe as it is when it restarts.
// With ONDIX_TESTE_PERFIL (a folder), every start also holds that profile as the application
// does, and hands it over to the program it starts; it first appends to "<folder>/trava" whether
// the profile was "livre" (any program could have taken it) or "ocupado" at its start, then how
// taking it went ("held" or "in_use"), and "|trava alheia" when ONDIX_PERFIL_TRAVA names a
// descriptor that is not that profile's lock file.
// Exit status 3 when any step fails (the reason on standard error).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/desktop/atualizacao.h"
#include "app/desktop/reinicio.h"
#include "core/base/profile_lock.h"
#include "core/base/runtime.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace ondix::app;
  open_closed_standard_streams();
  take_start_report();
  const char* profile = std::getenv("ONDIX_TESTE_PERFIL");
  bool foreign_lock = false;
  if (const char* named = std::getenv(ondix::base::kProfileLockVariable); named && profile) {
    struct stat given {
    }, lock_file{};
    foreign_lock =
        ::fstat(std::atoi(named), &given) != 0 ||
        ::stat((fs::path(profile) / ondix::base::kProfileLockFileName).c_str(), &lock_file) != 0 ||
        given.st_dev != lock_file.st_dev || given.st_ino != lock_file.st_ino;
  }
  ondix::base::take_handed_over_profile_lock();
  if (profile) {
    const fs::path lock = fs::path(profile) / ondix::base::kProfileLockFileName;
    const int probe = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool free = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) == 0;
    if (probe >= 0) ::close(probe);
    const auto held = ondix::base::hold_profile_lock(profile);
    std::ofstream(fs::path(profile) / "trava", std::ios::app)
        << (free ? "livre|" : "ocupado|")
        << (held.outcome == ondix::base::ProfileLock::Outcome::held     ? "held"
            : held.outcome == ondix::base::ProfileLock::Outcome::in_use ? "in_use"
                                                                        : held.error)
        << (foreign_lock ? "|trava alheia" : "") << '\n';
  }
  const char* manifest = std::getenv("ONDIX_TESTE_MANIFESTO");
  const char* key = std::getenv("ONDIX_TESTE_CHAVE_ATUALIZACAO");
  const char* saida = std::getenv("ONDIX_TESTE_SAIDA");
  if (manifest == nullptr || key == nullptr || saida == nullptr) return 2;
  const fs::path program = fs::read_symlink("/proc/self/exe");
  const fs::path downloads = program.parent_path() / "baixados";
  std::error_code ec;
  const bool first = !fs::exists(saida, ec) || fs::file_size(saida, ec) == 0;
  {
    std::ofstream out(saida, std::ios::app);
    out << "sonda";
    for (int i = 1; i < argc; ++i) out << '|' << argv[i];
    out << '\n';
    if (auto f = take_update_failure(downloads); f && f->avisar)
      out << "falhou|" << f->versao << (f->restaurada ? "" : "|não restaurada") << '\n';
  }
  remove_update_leftovers(program, downloads);
  if (!first) {
    report_good_start();
    return 0;
  }

  std::optional<InstalledUpdate> installed;
  std::optional<std::string> failure;
  {
    ondix::rt::Runtime runtime{1, 1};
    UpdaterConfig c;
    c.manifest_url = manifest;
    c.public_key = key;
    c.current_version = "0.2.11";
    c.download_dir = downloads;
    c.program = program;
    UpdaterHooks h;
    h.restart = [&](const InstalledUpdate& u) { installed = u; };
    auto at = std::make_shared<Atualizacao>(runtime.executor(), runtime.blocking_pool(), c, h);
    auto steps =
        [](std::shared_ptr<Atualizacao> at) -> boost::asio::awaitable<std::optional<std::string>> {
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
  if (failure || !installed) {
    std::fprintf(stderr, "%s\n", failure.value_or("sem reinício").c_str());
    return 3;
  }
  if (const char* bound = std::getenv("ONDIX_TESTE_PRAZO_MS"))
    installed->bound = std::chrono::milliseconds(std::atoll(bound));
  const char* before_restart = std::getenv("ONDIX_TESTE_ANTES_REINICIO");
  const char* restart = std::getenv("ONDIX_TESTE_REINICIAR");
  if (before_restart && restart) {
    std::ofstream(before_restart) << "reiniciando" << std::endl;
    std::string line;
    std::ifstream go(restart);
    std::getline(go, line);
  }
  ondix::base::hand_over_profile_lock();
  exec_installed(*installed, argv);
  std::fprintf(stderr, "nenhum programa iniciado\n");
  return 3;
}
