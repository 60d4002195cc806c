// Internal to the Beast translation units: the OpenSSL context behind a TlsClientConfig.
#pragma once

#include "core/signaling/ws_connection.h"

#include <boost/asio/ssl/context.hpp>

namespace ondix::signaling {

struct TlsClientConfig {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

}  // namespace ondix::signaling
