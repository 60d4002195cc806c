// The two unattended-access IPC commands' bodies. The dispatcher parses the arguments (argument
// types, nine-digit IDs) and turns the result into the reply: the JSON status on success, the
// `CommandError` body otherwise.
//
// Both run their file and process work on the blocking pool, install the freshly loaded settings
// in the settings slot, and answer the status built from what the slot then holds. The caller
// keeps `slot` and `context` alive until the returned task completes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "app/nao_assistido/configure.h"
#include "core/base/command_error.h"
#include "core/base/runtime.h"
#include "core/base/secret.h"
#include "core/nao_assistido/settings_file.h"

namespace ondix::app::nao_assistido {

// Where the application keeps the settings in force: replaced whole, read as a shared copy.
class UnattendedSettingsSlot {
 public:
  virtual ~UnattendedSettingsSlot() = default;
  virtual void apply(ondix::nao_assistido::UnattendedConfig config) = 0;
  virtual std::shared_ptr<const ondix::nao_assistido::UnattendedConfig> current() const = 0;
};

// The slot as a reader-writer lock around a shared pointer; readers keep the value they copied.
class SharedSettingsSlot : public UnattendedSettingsSlot {
 public:
  void apply(ondix::nao_assistido::UnattendedConfig config) override {
    auto next = std::make_shared<const ondix::nao_assistido::UnattendedConfig>(std::move(config));
    std::unique_lock lock(mutex_);
    value_.swap(next);
  }
  std::shared_ptr<const ondix::nao_assistido::UnattendedConfig> current() const override {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const ondix::nao_assistido::UnattendedConfig> value_ =
      std::make_shared<const ondix::nao_assistido::UnattendedConfig>();
};

using CommandOutcome = std::variant<nlohmann::ordered_json, ondix::CommandError>;

// The blocking step of "ox_nao_assistido_configurar": configure, then reload the settings.
std::variant<ondix::nao_assistido::UnattendedConfig, ondix::CommandError>
configure_and_reload_unattended(bool ligar, std::optional<SecretString> senha,
                                std::vector<std::uint64_t> ids,
                                const std::optional<std::string>& perfil,
                                const UnattendedContext& context);

// {"ligado", "idsAutorizados"} after reloading the settings of `perfil`.
rt::Task<CommandOutcome> ox_nao_assistido_estado(boost::asio::thread_pool& pool,
                                                 std::optional<std::string> perfil,
                                                 UnattendedSettingsSlot& slot,
                                                 const UnattendedContext& context);

// Switches unattended access on or off; on success the new settings are in force at once.
rt::Task<CommandOutcome> ox_nao_assistido_configurar(boost::asio::thread_pool& pool,
                                                     std::optional<std::string> perfil,
                                                     UnattendedSettingsSlot& slot,
                                                     const UnattendedContext& context, bool ligar,
                                                     std::optional<SecretString> senha,
                                                     std::vector<std::uint64_t> ids);

}  // namespace ondix::app::nao_assistido
