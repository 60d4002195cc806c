/*
 * Serves one settings request on the elevated side of a local socket channel. It checks the
 * channel name, its own elevation and the asking user, then connects through a verified folder to
 * a verified listener. One length-prefixed request is read, parsed and applied, and the answer
 * goes back in the same framing. Failures before the reply end the run with a log line and an exit
 * status, except an unreadable or refused request, which is answered over the channel.
 */
#include "app/nao_assistido/configurator.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/base/log.h"
#include "core/nao_assistido/request.h"
#include "core/nao_assistido/unique_fd.h"

namespace ondix::app::nao_assistido {

using namespace ondix::nao_assistido;

namespace {

spdlog::logger& configurator_log() { return log::get("ondix_viewer::app::nao_assistido"); }

// Opens the channel's folder without following a link and checks that only `owner` can have put
// anything in it.
std::variant<UniqueFd, std::string> open_channel_folder(const std::filesystem::path& folder,
                                                        uid_t owner) {
  // With O_PATH, O_NOFOLLOW alone would return a descriptor for the link itself; O_DIRECTORY makes
  // a link in the last component fail instead.
  UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return "abrir o pipe: " + system_text(errno);
  struct stat st {};
  if (fstat(dir.get(), &st) != 0) return "abrir o pipe: " + system_text(errno);
  // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700: both
  // 0755 and 02700 are refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & 07777) != 0700) {
    return "abrir o pipe: pasta do canal não é do usuário que pediu";
  }
  return dir;
}

// Connects to the socket inside the checked folder (through the folder's descriptor, so the path
// cannot be swapped after the check) and makes sure, from the kernel, who listens on it.
std::variant<UniqueFd, std::string> connect_channel(const UniqueFd& dir, uid_t owner,
                                                    pid_t listener) {
  // For descriptor 7 this gives "/proc/self/fd/7/" plus the socket's file name. Only the last
  // component of the built path is used, so that name must not vary with the channel.
  const auto path = "/proc/self/fd/" + std::to_string(dir.get()) + "/" +
                    channel_socket_path("/", "x").filename().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room is needed for the terminating zero: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return "abrir o pipe: " + system_text(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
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
  // The kernel reports pid 0 for a peer outside this process's pid namespace. It is refused
  // separately, since an expected `listener` of 0 would otherwise match it.
  if (cred.uid != owner || cred.pid == 0 || cred.pid != listener) {
    return "abrir o pipe: outro processo no canal";
  }
  return fd;
}

int channel_failure(const std::string& text) {
  configurator_log().warn("falha no processo elevado erro={}", text);
  return 4;
}

}  // namespace

bool is_process_elevated() { return geteuid() == 0; }

// Accepts plain decimal digits only, so "-1", "+5" and " 5" give no uid. Ten digits at most keep
// the sum far below the 64-bit limit, and the final check then refuses values from 4294967295 up.
std::optional<uid_t> uid_from_pkexec() {
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  // (uid_t)-1 is "no uid" to the system calls.
  if (value >= static_cast<uid_t>(-1)) return std::nullopt;
  return static_cast<uid_t>(value);
}

// Returns 0 when the settings were written, 1 when a failure was sent as the reply, 2 for a
// missing or invalid channel name, 3 without elevation and 4 when the channel failed.
int run_elevated_configurator(const std::optional<std::string>& channel,
                              const ElevatedOptions& options) {
  // The name becomes part of a folder path below, so it is validated before anything is opened.
  if (!channel || !is_valid_channel_name(*channel)) {
    configurator_log().warn("processo elevado sem pipe válido");
    return 2;
  }
  if (!options.is_elevated()) {
    configurator_log().warn("configuração do não assistido sem elevação");
    return 3;
  }
  const auto asking_uid = options.asking_uid();
  if (!asking_uid) return channel_failure("abrir o pipe: usuário que pediu desconhecido");
  auto folder = open_channel_folder(channel_folder(options.channel_base, *channel), *asking_uid);
  if (auto* e = std::get_if<std::string>(&folder)) return channel_failure(*e);
  auto connected = connect_channel(std::get<UniqueFd>(folder), *asking_uid, options.parent());
  if (auto* e = std::get_if<std::string>(&connected)) return channel_failure(*e);
  const UniqueFd fd = std::move(std::get<UniqueFd>(connected));

  // The elevated side's reads and writes wait as long as the ordinary side keeps the channel
  // open; it bounds its own waits and closes the channel when it gives up.
  std::uint8_t length[4] = {};
  if (auto e = read_exact(fd.get(), length, std::nullopt)) return channel_failure(*e);
  const auto n = decode_length(length);
  // The length is the other side's claim, so it is bounded before it sizes the buffer.
  if (n > kMaxFrameBytes) return channel_failure("pedido grande demais");
  SecretBytes body(n);
  if (auto e = read_exact(fd.get(), body.span(), std::nullopt)) return channel_failure(*e);

  Resposta resposta;
  {
    // The inner scope destroys the parsed request before the reply is sent. The raw bytes are
    // cleared even earlier, right after parsing, so the parsed request must not point into them.
    auto pedido =
        parse_pedido(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    body.clear();
    if (auto* p = std::get_if<Pedido>(&pedido)) {
      resposta = write_unattended_config(*p, *asking_uid, options.paths);
    } else {
      resposta = Resposta::failure("interno", "pedido inválido");
    }
  }

  const auto reply = serialize_resposta(resposta);
  const auto size = static_cast<std::uint32_t>(reply.size());
  // Least significant byte first: a reply of 300 bytes gets the header 2C 01 00 00.
  const std::uint8_t header[4] = {
      static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
      static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
  // The settings may already be written by now, so a status of 4 from here on does not mean that
  // nothing changed.
  if (auto e = write_all(fd.get(), header, std::nullopt)) return channel_failure(*e);
  if (auto e =
          write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()},
                    std::nullopt)) {
    return channel_failure(*e);
  }
  return resposta.ok ? 0 : 1;
}

}  // namespace ondix::app::nao_assistido
