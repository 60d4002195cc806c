// The ordinary program's side, as an unprivileged user runs it in the end-to-end test:
//
//   nao_assistido_ordinario <modo|-> <settings base> <perfil|-> <steps>
//
// Started as root, it first becomes "nobody" (keeping only its saved ids, see pkexec_like.h) and
// launches the elevated copy as its own child, with <modo> given to the copy when not "-".
// <steps> is a JSON array of {"cmd":"estado"} and {"cmd":"configurar","ligar":…,"senha":…,
// "idsAutorizados":[…]}. Each step runs through the command bodies with one settings slot, the
// real channel and the pkexec-like launcher; one JSON line per step is printed:
// {"uid":…,"resposta":…|"erro":…,"slotLigado":…}.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <iostream>

#include "app/nao_assistido/commands.h"
#include "core/base/log.h"
#include "pkexec_like.h"

using namespace ondix;
using namespace ondix::app::nao_assistido;

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  if (!testing::become_nobody_keeping_saved_root(65534)) return 65;
  log::install(log::filter_from_environment(), false);
  UnattendedContext context;
  std::vector<std::string> prefix{ONDIX_ELEVADO_BIN, "--pasta", argv[2]};
  if (std::string_view(argv[1]) != "-") prefix.insert(prefix.end(), {"--modo", argv[1]});
  context.launcher = std::make_shared<testing::PkexecLikeLauncher>(std::move(prefix));
  context.paths.base = argv[2];
  std::optional<std::string> perfil;
  if (std::string_view(argv[3]) != "-") perfil = argv[3];
  const auto steps = nlohmann::json::parse(argv[4]);

  boost::asio::thread_pool pool(1);
  SharedSettingsSlot slot;
  for (const auto& step : steps) {
    boost::asio::io_context io;
    std::future<CommandOutcome> f;
    if (step["cmd"] == "estado") {
      f = boost::asio::co_spawn(io, ox_nao_assistido_estado(pool, perfil, slot, context),
                                boost::asio::use_future);
    } else {
      std::optional<SecretString> senha;
      if (step["senha"].is_string()) senha = SecretString(step["senha"].get<std::string>());
      f = boost::asio::co_spawn(
          io,
          ox_nao_assistido_configurar(pool, perfil, slot, context, step["ligar"].get<bool>(),
                                      std::move(senha),
                                      step["idsAutorizados"].get<std::vector<std::uint64_t>>()),
          boost::asio::use_future);
    }
    io.run();
    const auto outcome = f.get();
    nlohmann::ordered_json line;
    line["uid"] = geteuid();
    if (auto* j = std::get_if<nlohmann::ordered_json>(&outcome)) {
      line["resposta"] = *j;
    } else {
      line["erro"] = std::get<ondix::CommandError>(outcome).to_json();
    }
    line["slotLigado"] = slot.current()->enabled();
    std::cout << "PASSO " << line.dump() << std::endl;
  }
  if (!testing::drop_saved_root()) return 65;
  return 0;
}
