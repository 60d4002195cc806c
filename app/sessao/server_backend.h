// The server task's real backend: the device key store and "dispositivo.json", the account
// service's registration and the signaling client of core/.
#pragma once

#include "app/sessao/server_task.h"
#include "core/identity/key_store.h"

#include <filesystem>

namespace ondix::app::sessao {

struct RealBackendConfig {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<identity::KeyStore> keys;  // make_device_key_store(...)
  std::filesystem::path record_path;         // "dispositivo.json" of the profile
  std::string server_url;                    // ONDIX_SERVIDOR or the default server
};

std::shared_ptr<ServerBackend> make_server_backend(RealBackendConfig config);

}  // namespace ondix::app::sessao
