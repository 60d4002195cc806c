/*
 * Builds connections over a bare TCP stream and chooses between them and the TLS kind: a non-null
 * TLS configuration selects TLS, a null one selects plain.
 */
#include "core/signaling/ws_connection_impl.h"

namespace ondix::signaling {
namespace detail {

std::shared_ptr<WsConnection> make_plain_connection(boost::asio::any_io_executor strand) {
  return std::make_shared<Connection<PlainWs>>(strand, nullptr);
}

}  // namespace detail

std::shared_ptr<WsConnection> WsConnection::create(boost::asio::any_io_executor strand,
                                                   TlsConfigPtr tls) {
  if (tls) return detail::make_tls_connection(strand, std::move(tls));
  return detail::make_plain_connection(strand);
}

}  // namespace ondix::signaling
