// ondix-service-double --port N [--ice-servers JSON] [--estado FILE]: the loopback service on
// 127.0.0.1 until SIGINT or SIGTERM. The first line on standard output is "PORT=<n>" (useful with
// --port 0).
// --ice-servers gives the "ice_servers" array of every session.ready (default "[]").
// --estado FILE keeps the registered devices in FILE across restarts.
#include "tests/double/service_double.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  unsigned port = 0;
  bool port_given = false;
  std::string ice_servers = "[]";
  std::optional<std::string> state_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || p != v.data() + v.size() || port > 65535) {
        std::fprintf(stderr, "porta inválida: %s\n", argv[i]);
        return 2;
      }
      port_given = true;
    } else if (arg == "--ice-servers" && i + 1 < argc) {
      ice_servers = argv[++i];
    } else if (arg == "--estado" && i + 1 < argc) {
      state_file = argv[++i];
    } else {
      std::fprintf(stderr,
                   "uso: ondix-service-double --port N [--ice-servers JSON] [--estado ARQUIVO]\n");
      return 2;
    }
  }
  if (!port_given) {
    std::fprintf(stderr,
                 "uso: ondix-service-double --port N [--ice-servers JSON] [--estado ARQUIVO]\n");
    return 2;
  }
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  try {
    ondix::testing::ServiceDouble::Options options;
    options.port = static_cast<std::uint16_t>(port);
    options.ice_servers_json = ice_servers;
    options.state_file = state_file;
    ondix::testing::ServiceDouble service(options);
    std::printf("PORT=%u\n", static_cast<unsigned>(service.port()));
    std::fflush(stdout);
    signals.async_wait([](boost::system::error_code, int) {});
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "falha ao iniciar: %s\n", e.what());
    return 1;
  }
  return 0;
}
