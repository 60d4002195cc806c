// A coturn server on 127.0.0.1 for tests: TCP/UDP and TLS listeners on free ports, one user,
// loopback peers allowed, and a test CA whose certificate (DER) a client can trust.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ondix::turn::testing {

class Coturn {
 public:
  static constexpr const char* kUser = "ondix";
  static constexpr const char* kPassword = "s3cr:et@/x";

  // Makes the CA and a server certificate for DNS name "localhost" with openssl, then starts
  // turnserver and waits (bounded) until both listeners accept connections. Throws on failure.
  Coturn();
  ~Coturn();  // ends the server it started
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  std::uint16_t port() const { return port_; }          // TURN over UDP and TCP
  std::uint16_t tls_port() const { return tls_port_; }  // TURN over TLS
  const std::vector<std::uint8_t>& ca_der() const { return ca_der_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0, tls_port_ = 0;
  std::vector<std::uint8_t> ca_der_;
  int pid_ = -1;
  int log_fd_ = -1;
  std::thread drain_;
};

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon after).
std::uint16_t free_port();

}  // namespace ondix::turn::testing
