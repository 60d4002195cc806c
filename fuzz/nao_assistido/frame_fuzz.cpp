// The bytes one side of the configurator's channel receives from the other: a 4-byte length and
// a body, read from a real socket by the channel's frame reader, the body then read as the
// reply (ordinary side) and as the request (elevated side).
//
// Checked: a frame is taken only when its length is within the bound and every byte of it
// arrived, and then it is exactly those bytes; a longer length or a short stream is an error.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/nao_assistido/channel.h"
#include "core/nao_assistido/request.h"

using namespace ondix::nao_assistido;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The whole input fits in the socket's buffer (one frame and a little more), so the peer can
  // write it all and close before the reader starts.
  int buffer = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (size > 0 &&
      send(fds[0], data, size, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    std::abort();
  shutdown(fds[0], SHUT_WR);

  auto frame = read_frame(fds[1], std::chrono::milliseconds(1000));
  close(fds[0]);
  close(fds[1]);

  const bool has_length = size >= 4;
  const std::uint32_t n = has_length ? decode_length(std::span<const std::uint8_t, 4>(data, 4)) : 0;
  if (auto* error = std::get_if<std::string>(&frame)) {
    if (has_length && n <= kMaxFrameBytes && size - 4 >= n) __builtin_trap();
    if (has_length && n > kMaxFrameBytes && *error != "mensagem grande demais") __builtin_trap();
    return 0;
  }
  const auto& body = std::get<ondix::SecretBytes>(frame);
  if (!has_length || n > kMaxFrameBytes || body.size() != n ||
      (n > 0 && std::memcmp(body.data(), data + 4, n) != 0))
    __builtin_trap();

  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto resposta = parse_resposta(text);
  if (auto* r = std::get_if<Resposta>(&resposta)) {
    auto back = parse_resposta(serialize_resposta(*r));
    if (!std::holds_alternative<Resposta>(back) || !(std::get<Resposta>(back) == *r))
      __builtin_trap();
  }
  auto pedido = parse_pedido(text);
  if (auto* p = std::get_if<Pedido>(&pedido))
    (void)validate_unattended_request(p->ligar, p->senha, p->ids_autorizados);
  return 0;
}
