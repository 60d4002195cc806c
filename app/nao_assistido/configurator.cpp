#include "app/nao_assistido/configurator.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/entry.h"
#include "core/base/log.h"
#include "core/unattended/request.h"
#include "core/unattended/unique_fd.h"

namespace ondix::app {
namespace nao_assistido {

using namespace unattended;

namespace {

spdlog::logger& logger() { return log::get("ondix_viewer::app::nao_assistido"); }

// Connects to the ordinary program's socket and learns, from the kernel, which user it runs as.
std::variant<UniqueFd, std::string> connect_channel(const std::filesystem::path& path,
                                                    uid_t* peer_uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return "abrir o pipe: " + system_text(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return "abrir o pipe: " + system_text(errno);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return "abrir o pipe: " + system_text(errno);
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return "abrir o pipe: " + system_text(errno);
  }
  *peer_uid = cred.uid;
  return fd;
}

int channel_failure(const std::string& text) {
  logger().warn("falha no processo elevado erro={}", text);
  return 4;
}

}  // namespace

bool is_process_elevated() { return geteuid() == 0; }

int run_elevated_configurator(const std::optional<std::string>& channel,
                              const ElevatedOptions& options) {
  if (!channel || !is_valid_channel_name(*channel)) {
    logger().warn("processo elevado sem pipe válido");
    return 2;
  }
  if (!options.is_elevated()) {
    logger().warn("configuração do não assistido sem elevação");
    return 3;
  }
  uid_t asking_uid = 0;
  auto connected =
      connect_channel(channel_socket_path(options.channel_base, *channel), &asking_uid);
  if (auto* e = std::get_if<std::string>(&connected)) return channel_failure(*e);
  const UniqueFd fd = std::move(std::get<UniqueFd>(connected));

  // The elevated side's reads and writes wait as long as the ordinary side keeps the channel
  // open; it bounds its own waits and closes the channel when it gives up.
  std::uint8_t length[4] = {};
  if (auto e = read_exact(fd.get(), length, std::nullopt)) return channel_failure(*e);
  const auto n = decode_length(length);
  if (n > kMaxFrameBytes) return channel_failure("pedido grande demais");
  SecretBytes body(n);
  if (auto e = read_exact(fd.get(), body.span(), std::nullopt)) return channel_failure(*e);

  Resposta resposta;
  {
    auto pedido =
        parse_pedido(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    body.clear();
    if (auto* p = std::get_if<Pedido>(&pedido)) {
      resposta = write_unattended_config(*p, asking_uid, options.paths);
    } else {
      resposta = Resposta::failure("interno", "pedido inválido");
    }
  }

  const auto reply = serialize_resposta(resposta);
  const auto size = static_cast<std::uint32_t>(reply.size());
  const std::uint8_t header[4] = {
      static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
      static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
  if (auto e = write_all(fd.get(), header, std::nullopt)) return channel_failure(*e);
  if (auto e =
          write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()},
                    std::nullopt)) {
    return channel_failure(*e);
  }
  return resposta.ok ? 0 : 1;
}

}  // namespace nao_assistido

int run_elevated_configurator(const std::optional<std::string>& channel) {
  return nao_assistido::run_elevated_configurator(channel, nao_assistido::ElevatedOptions{});
}

}  // namespace ondix::app
