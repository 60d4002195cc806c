// A minimal STUN/TURN client for tests: enough of Binding, Allocate, CreatePermission and
// ChannelBind (long-term credentials) to prove a relay through a tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondix::turn::testing {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.1 that sends to one address and waits, with a bound, for datagrams.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  std::uint16_t port() const { return port_; }
  void send_to(std::uint16_t port, const Bytes& datagram, std::uint32_t ipv4 = 0x7F000001);
  // The next datagram within `timeout_ms`, with its source; nothing when the time passed.
  std::optional<Bytes> receive(int timeout_ms, std::uint16_t* from_port = nullptr,
                               std::uint32_t* from_ipv4 = nullptr);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct StunMessage {
  std::uint16_t type = 0;
  Bytes transaction;  // 12 bytes
  std::vector<std::pair<std::uint16_t, Bytes>> attributes;
  const Bytes* find(std::uint16_t attr) const;
  std::optional<int> error_code() const;
};

std::optional<StunMessage> parse_stun(const Bytes& datagram);
Bytes binding_request(const Bytes& transaction);
Bytes random_transaction();

// Talks TURN over UDP to `server_port` on 127.0.0.1 through `socket`.
class TurnClient {
 public:
  TurnClient(UdpPeer& socket, std::uint16_t server_port, std::string user, std::string password)
      : socket_(socket),
        port_(server_port),
        user_(std::move(user)),
        password_(std::move(password)) {}
  // Allocate (after the 401 challenge); the relayed address on success.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> allocate();
  bool create_permission(std::uint32_t ipv4, std::uint16_t port);
  bool channel_bind(std::uint16_t channel, std::uint32_t ipv4, std::uint16_t port);
  // The response to `request`, skipping anything else that arrives meanwhile.
  std::optional<StunMessage> transact(const Bytes& request, const Bytes& transaction);
  std::string last_error;

 private:
  Bytes authenticated(std::uint16_t type, const Bytes& transaction,
                      std::vector<std::pair<std::uint16_t, Bytes>> attributes) const;
  UdpPeer& socket_;
  std::uint16_t port_;
  std::string user_, password_, realm_, nonce_;
};

Bytes channel_data(std::uint16_t channel, const Bytes& data);

}  // namespace ondix::turn::testing
