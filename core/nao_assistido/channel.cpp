/*
 * Moves length-prefixed messages over a connected stream socket and builds and checks the names
 * that place that socket on disk. Sending goes from write_frame through write_all, receiving from
 * read_frame through read_exact, and both loops wait in wait_ready before each transfer. Failures
 * come back as text, and a failed call may leave part of a frame transferred, so the stream is
 * then no longer at a frame boundary.
 */
#include "core/nao_assistido/channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/nao_assistido/settings_file.h"
#include "core/pake/argon2id.h"

namespace ondix::nao_assistido {

namespace {

// Waits until `fd` is ready for `events`; an error text when it is not within the timeout.
std::optional<std::string> wait_ready(int fd, short events, IoTimeout timeout) {
  const int ms = timeout ? static_cast<int>(timeout->count()) : -1;
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_text(errno);
    if (n == 0) return std::string("tempo esgotado no pipe");
    // A hang-up or socket error also makes poll return a positive count; the send or recv that
    // follows turns it into an error text.
    return std::nullopt;
  }
}

}  // namespace

std::string make_channel_name() {
  const auto bytes = pake::random_16_bytes();
  return std::string(kChannelPrefix) + hex_lower(bytes);
}

bool is_valid_channel_name(std::string_view name) {
  // The length is 17 + 32 = 49, so once the prefix matches exactly 32 characters remain. Requiring
  // hex digits also keeps separators and dots out of the path built from the name.
  if (name.size() != kChannelNameLength || !name.starts_with(kChannelPrefix)) return false;
  for (char c : name.substr(kChannelPrefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::filesystem::path channel_folder(const std::filesystem::path& base, std::string_view name) {
  return base / std::string(name);
}

std::filesystem::path channel_socket_path(const std::filesystem::path& base,
                                          std::string_view name) {
  return channel_folder(base, name) / "canal";
}

std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes,
                                     IoTimeout timeout) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (auto e = wait_ready(fd, POLLOUT, timeout)) return e;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    // MSG_DONTWAIT keeps all waiting in poll, where the timeout applies.
    const auto n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE || errno == ECONNRESET) return std::string("pipe fechado");
      return system_text(errno);
    }
    if (n == 0) return std::string("pipe fechado");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> write_frame(int fd, std::span<const std::uint8_t> body,
                                       IoTimeout timeout) {
  SecretBytes frame(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  // Lowest byte first: a body of 258 bytes gets the prefix 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i)
    frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), frame.data() + 4);
  return write_all(fd, frame.span(), timeout);
}

std::optional<std::string> read_exact(int fd, std::span<std::uint8_t> out, IoTimeout timeout) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (auto e = wait_ready(fd, POLLIN, timeout)) return e;
    const auto n = recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return std::string("pipe fechado");
      return system_text(errno);
    }
    if (n == 0) return std::string("pipe fechado");
    got += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::uint32_t decode_length(std::span<const std::uint8_t, 4> b) {
  // Each byte is widened before its shift, because a plain byte promotes to signed int and a high
  // bit shifted by 24 would land in the sign.
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

std::variant<SecretBytes, std::string> read_frame(int fd, IoTimeout timeout) {
  std::uint8_t length[4] = {};
  if (auto e = read_exact(fd, length, timeout)) return *e;
  const auto n = decode_length(length);
  // Checked before allocating, so a peer's length cannot demand a buffer above 65,536 bytes.
  if (n > kMaxFrameBytes) return std::string("mensagem grande demais");
  SecretBytes body(n);
  if (auto e = read_exact(fd, body.span(), timeout)) return *e;
  return body;
}

}  // namespace ondix::nao_assistido
