// The elevated copy as the tests launch it (already root, never through pkexec):
//
//   nao_assistido_elevado --pasta <settings base> [--canal-base <folder>] [--modo <mode>]
//                         --configurar-nao-assistido <channel>
//
// Without a mode it is the product's configurator over <settings base>. The modes stand in for
// copies that misbehave:
//   sair:<n>          ends at once with status n (pkexec's 126 and 127 included);
//   impostor          a different process (a child) connects to the channel instead of this one;
//   responder:<json>  reads the request and answers <json> instead of applying it;
//   eco               reads the request and answers it back as the reply's "detalhe";
//   parado            neither connects nor ends (until killed).
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/nao_assistido/configurator.h"
#include "core/base/log.h"
#include "core/nao_assistido/channel.h"
#include "core/nao_assistido/request.h"
#include "core/nao_assistido/unique_fd.h"

using namespace ondix;
using namespace ondix::nao_assistido;

namespace {

UniqueFd connect_to(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

int answer_with(const std::filesystem::path& socket, std::string_view mode,
                const std::string& fixed) {
  auto fd = connect_to(socket);
  if (!fd) return 4;
  auto request = read_frame(fd.get(), std::nullopt);
  if (!std::holds_alternative<SecretBytes>(request)) return 4;
  std::string reply = fixed;
  if (mode == "eco") {
    const auto& body = std::get<SecretBytes>(request);
    reply = serialize_resposta(Resposta::failure(
        "interno", std::string(reinterpret_cast<const char*>(body.data()), body.size())));
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(reply.data());
  if (write_frame(fd.get(), {p, reply.size()}, std::nullopt)) return 4;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  log::install(log::filter_from_environment(), false);
  app::nao_assistido::ElevatedOptions options;
  std::string mode;
  std::optional<std::string> channel;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--pasta" && has_value) {
      options.paths.base = argv[++i];
    } else if (a == "--canal-base" && has_value) {
      options.channel_base = argv[++i];
    } else if (a == "--modo" && has_value) {
      mode = argv[++i];
    } else if (a == "--configurar-nao-assistido") {
      if (has_value) channel = argv[++i];
    }
  }
  if (mode.rfind("sair:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode == "parado") {
    for (;;) pause();
  }
  if (mode.empty()) return app::nao_assistido::run_elevated_configurator(channel, options);
  if (!channel) return 2;
  const auto socket = channel_socket_path(options.channel_base, *channel);
  if (mode == "impostor") {
    const pid_t child = fork();
    if (child == 0) {
      auto fd = connect_to(socket);
      char c;
      // Holds the connection until the other side gives up on it.
      while (fd && read(fd.get(), &c, 1) > 0) {
      }
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
  }
  if (mode.rfind("responder:", 0) == 0) return answer_with(socket, "responder", mode.substr(10));
  if (mode == "eco") return answer_with(socket, "eco", {});
  return 2;
}
