/*
 * Checks a request to switch unattended access on or off, has it written with root's rights and
 * turns the outcome into an optional error; it also loads the settings back. A process that is
 * already root writes directly. Otherwise a request makes its own channel, launches a copy, waits
 * for it to connect, checks through the kernel's credentials that the peer is that copy, and
 * exchanges one frame each way. Both routes give the same kind of reply, so its errors are mapped
 * in one place. Channel and process belong to local objects, so an early return removes the folder
 * and ends the copy.
 */
#include "app/nao_assistido/configure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/log.h"
#include "core/nao_assistido/channel.h"
#include "core/nao_assistido/request.h"
#include "core/nao_assistido/unique_fd.h"

namespace ondix::app::nao_assistido {

using namespace ondix::nao_assistido;

namespace {

spdlog::logger& configure_log() { return log::get("ondix_viewer::app::nao_assistido"); }
// A child name of the logger above, so that elevation details can be filtered apart from the
// settings' own messages.
spdlog::logger& platform_logger() {
  return log::get("ondix_viewer::app::nao_assistido::plataforma");
}

// The listening end of one request's channel: a fresh 0700 folder holding the socket. Both go
// away with this object.
class ChannelServer {
 public:
  // Gives the server or a text saying what failed. The object is filled step by step, so a return
  // half way lets the destructor undo just the steps that were reached.
  static std::variant<std::unique_ptr<ChannelServer>, std::string> create(
      const std::filesystem::path& base, const std::string& name) {
    auto server = std::unique_ptr<ChannelServer>(new ChannelServer);
    server->folder_ = channel_folder(base, name);
    // A folder that already exists is never reused: only a fresh one is known to be ours.
    if (mkdir(server->folder_.c_str(), 0700) != 0) return "criar o canal: " + system_text(errno);
    // Set only after mkdir succeeded: a folder that was there before must not be removed by the
    // destructor.
    server->made_folder_ = true;
    // The umask can take bits from mkdir's mode, and the copy demands exactly 0700. Working
    // through a descriptor opened with O_NOFOLLOW keeps the change off the target of a link.
    UniqueFd dir(open(server->folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || fchmod(dir.get(), 0700) != 0) return "criar o canal: " + system_text(errno);

    server->socket_ = channel_socket_path(base, name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto& p = server->socket_.native();
    // The comparison is >= to keep room for the terminating zero: with Linux's 108-byte sun_path,
    // 107 characters is the longest path that passes.
    if (p.size() >= sizeof addr.sun_path) return "criar o canal: " + system_text(ENAMETOOLONG);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    server->fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server->fd_) return "criar o canal: " + system_text(errno);
    if (bind(server->fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return "criar o canal: " + system_text(errno);
    }
    server->bound_ = true;
    // Called by the ordinary process itself, since listen() fixes the pid and uid that the copy
    // will see as its peer.
    if (listen(server->fd_.get(), 1) != 0) return "criar o canal: " + system_text(errno);
    return server;
  }

  ~ChannelServer() {
    // The order matters: rmdir succeeds only on an empty folder, so the socket file has to go
    // first.
    fd_.reset();
    if (bound_) unlink(socket_.c_str());
    if (made_folder_) rmdir(folder_.c_str());
  }

  int fd() const { return fd_.get(); }

 private:
  // Private, so that create is the only way to get a server.
  ChannelServer() = default;
  std::filesystem::path folder_, socket_;
  UniqueFd fd_;
  bool made_folder_ = false, bound_ = false;
};

// Expects one of the two pkexec statuses picked by accept_copy. Both give the same code; the
// missing detail marks a refusal by the user, and a detail marks that authorisation could not be
// obtained.
CommandError refusal_from_exit(int status) {
  if (status == 126) {
    platform_logger().info("elevação recusada pelo usuário");
    return {CodigoErro::ElevacaoRecusada, std::nullopt};
  }
  return {CodigoErro::ElevacaoRecusada, "autorização não obtida (pkexec 127)"};
}

// Waits for the launched copy to connect, or for it to end first, within the connect wait.
std::variant<UniqueFd, CommandError> accept_copy(const ChannelServer& server,
                                                 ElevatedProcess& process,
                                                 const ChannelTimeouts& timeouts) {
  // Fixed once, so that waits restarted after a signal do not add up: with 300 s allowed and a
  // signal after 100 s, the next poll gets 200 s.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The second descriptor reports the end of the process, so a copy that dies early is noticed
    // without using up the connect wait.
    pollfd fds[2] = {{server.fd(), POLLIN, 0}, {process.exit_descriptor(), POLLIN, 0}};
    // Clamped at zero because a negative timeout would make poll wait without limit.
    const int n = poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return interno("conexão do pipe: " + system_text(errno));
    // Looked at before the exit descriptor, so a copy that connected and has already ended still
    // gets its connection accepted.
    if (fds[0].revents & POLLIN) {
      UniqueFd client(accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return interno("conexão do pipe: " + system_text(errno));
      return client;
    }
    // On a timeout n is 0 and control falls to the general error below.
    if (n > 0 && fds[1].revents != 0) {
      // It has ended; its status follows at once (bounded all the same).
      const auto status = process.wait_exit(timeouts.exit);
      // Another status, such as 4, or none within the wait, is reported as a copy that did not
      // connect.
      if (status == kPkexecDismissed || status == kPkexecNotAuthorised) {
        return refusal_from_exit(*status);
      }
    }
    return interno("o processo elevado não conectou");
  }
}

// The launched process, and nobody else, must be on the other end; it runs as root.
bool is_launched_copy(int fd, pid_t launched) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // The pid has to match as well as the uid, since other root processes could connect too. A pid
  // of 0 is refused even if launched were 0.
  return cred.pid != 0 && cred.pid == launched && cred.uid == 0;
}

std::variant<Resposta, CommandError> exchange_through_copy(const Pedido& pedido,
                                                           const UnattendedContext& context) {
  const auto name = make_channel_name();
  // The channel must exist before the launch, because the copy looks for it as soon as it runs.
  auto created = ChannelServer::create(context.channel_base, name);
  if (auto* e = std::get_if<std::string>(&created)) return interno(*e);
  // Declared before the process, and therefore destroyed after it: an abandoned copy is told to
  // end while the channel is still in place.
  const auto server = std::move(std::get<std::unique_ptr<ChannelServer>>(created));

  auto launched = context.launcher->launch(name);
  if (auto* e = std::get_if<CommandError>(&launched)) return *e;
  const auto process = std::move(std::get<std::unique_ptr<ElevatedProcess>>(launched));
  // Giving up on the copy ends it, so that no elevation prompt outlives the request (a copy
  // elevated later would find the channel gone, or another user's, and refuse it).
  struct EndUnlessAnswered {
    ElevatedProcess& process;
    bool answered = false;
    ~EndUnlessAnswered() {
      if (!answered) process.terminate();
    }
  } give_up{*process};

  auto accepted = accept_copy(*server, *process, context.timeouts);
  if (auto* e = std::get_if<CommandError>(&accepted)) return *e;
  const UniqueFd client = std::move(std::get<UniqueFd>(accepted));
  // Has to precede the write, as the request may carry the password.
  if (!is_launched_copy(client.get(), process->pid())) return interno("cliente inesperado no pipe");

  {
    // The block ends the life of the serialized password before the wait for the reply begins.
    const SecretString request = serialize_pedido(pedido);
    if (auto e = write_frame(client.get(), request.bytes(), context.timeouts.io)) {
      return interno(*e);
    }
  }
  auto frame = read_frame(client.get(), context.timeouts.io);
  if (auto* e = std::get_if<std::string>(&frame)) return interno(*e);
  const auto& body = std::get<SecretBytes>(frame);
  auto parsed =
      parse_resposta(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (auto* e = std::get_if<std::string>(&parsed)) return interno(*e);
  // Set only after the reply has been parsed, so a copy that sent a malformed one is still
  // terminated.
  give_up.answered = true;

  // The outcome is already decided by the reply; a late or missing exit does not change it.
  const auto status = process->wait_exit(context.timeouts.exit);
  platform_logger().debug("processo elevado terminou codigo={}", status.value_or(0));
  return std::get<Resposta>(parsed);
}

}  // namespace

std::optional<CommandError> configure_unattended(bool ligar, std::optional<SecretString> senha,
                                                 std::vector<std::uint64_t> ids,
                                                 const std::optional<std::string>& perfil,
                                                 const UnattendedContext& context) {
  // Done first so that a request bound to be refused never raises an elevation prompt.
  auto checked = validate_unattended_request(ligar, senha, ids);
  if (auto* e = std::get_if<CommandError>(&checked)) return *e;

  // The request carries the list as given; the writer checks it again.
  Pedido pedido;
  pedido.ligar = ligar;
  // When switching off, a password or list that the caller passed is left out of the request.
  if (ligar) {
    pedido.senha = std::move(senha);
    // Copied, not moved, because the size is logged at the end.
    pedido.ids_autorizados = ids;
  }
  pedido.perfil = perfil;
  // When switching off, the password was not moved into the request and is dropped here, before
  // the long wait.
  senha.reset();

  std::variant<Resposta, CommandError> outcome;
  if (context.is_elevated()) {
    outcome = write_unattended_config(pedido, geteuid(), context.paths);
  } else {
    outcome = exchange_through_copy(pedido, context);
  }
  // An error here means that no usable reply was obtained; a refusal by the writer arrives as a
  // reply with ok false.
  if (auto* e = std::get_if<CommandError>(&outcome)) return *e;
  const auto& reply = std::get<Resposta>(outcome);
  if (reply.ok) {
    // Counts the IDs as given, repeats included, so the number can exceed the one logged on
    // loading.
    configure_log().info("acesso não assistido configurado ligado={} ids={}", ligar, ids.size());
    return std::nullopt;
  }
  // Only this code passes through. Others, an unknown or missing one included, become Interno, so
  // a reply cannot claim that the elevation was refused.
  const auto code = reply.codigo == "senha_curta" ? CodigoErro::SenhaCurta : CodigoErro::Interno;
  return CommandError{code, reply.detalhe.value_or("")};
}

// Callers get a usable value in each case: a refused file is told apart from a missing one by the
// warning only.
UnattendedConfig load_unattended_config(const std::optional<std::string>& perfil,
                                        const UnattendedPaths& paths) {
  auto read = read_unattended_file(paths, perfil);
  if (auto* e = std::get_if<std::string>(&read)) {
    configure_log().warn("configuração do acesso não assistido ignorada erro={}", *e);
    return {};
  }
  if (std::holds_alternative<Absent>(read)) return {};
  auto config = std::move(std::get<UnattendedConfig>(read));
  configure_log().info("acesso não assistido carregado ligado={} ids={}", config.enabled(),
                       config.authorised_ids.size());
  return config;
}

}  // namespace ondix::app::nao_assistido
