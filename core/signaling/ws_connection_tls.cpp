/*
 * Prepares the client's TLS settings and builds the connections that use them.
 */
#include "core/signaling/ws_connection_impl.h"

namespace ondix::signaling {

Result<TlsConfigPtr, std::string> build_tls_client_config() {
  try {
    auto cfg = std::make_shared<TlsClientConfig>();
    auto& ctx = cfg->context;
    SSL_CTX* raw = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
      return err(std::string("versões de TLS recusadas"));
    ctx.set_default_verify_paths();
    // Needed besides the trust store: without it a client handshake goes on even when the server's
    // certificate fails verification.
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    return cfg;
  } catch (const std::exception& e) {
    // Asio's setters throw on failure; the caller gets the text as a result.
    return err(std::string(e.what()));
  }
}

namespace detail {

std::shared_ptr<WsConnection> make_tls_connection(boost::asio::any_io_executor strand,
                                                  TlsConfigPtr tls) {
  return std::make_shared<Connection<TlsWs>>(strand, std::move(tls));
}

}  // namespace detail
}  // namespace ondix::signaling
