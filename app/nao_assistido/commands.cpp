/*
 * Runs the two settings commands as coroutines: file work goes to the thread pool, and the
 * settings it brings back replace the slot's value. Each command keeps the job's outcome in a
 * local and reaches the slot only after ruling out an exception and, when configuring, a returned
 * error. A failed command therefore leaves the slot as it was.
 */
#include "app/nao_assistido/commands.h"

#include <exception>

#include "core/nao_assistido/request.h"

namespace ondix::app::nao_assistido {

using namespace ondix::nao_assistido;

namespace {

nlohmann::ordered_json status_of(const UnattendedSettingsSlot& slot) {
  return serialize_unattended_status(*slot.current());
}

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "tarefa bloqueante falhou";
  }
}

}  // namespace

std::variant<UnattendedConfig, CommandError> configure_and_reload_unattended(
    bool ligar, std::optional<SecretString> senha, std::vector<std::uint64_t> ids,
    const std::optional<std::string>& perfil, const UnattendedContext& context) {
  if (auto e = configure_unattended(ligar, std::move(senha), std::move(ids), perfil, context)) {
    return *e;
  }
  // Reading back from disk makes the result show what was stored, not what was asked for. If this
  // throws, the configuration step has already succeeded, yet the command answers "interno".
  return load_unattended_config(perfil, context.paths);
}

rt::Task<CommandOutcome> ox_nao_assistido_estado(boost::asio::thread_pool& pool,
                                                 std::optional<std::string> perfil,
                                                 UnattendedSettingsSlot& slot,
                                                 const UnattendedContext& context) {
  std::exception_ptr failure;
  std::optional<UnattendedConfig> loaded;
  try {
    loaded = co_await rt::run_blocking(
        pool, [&perfil, &context] { return load_unattended_config(perfil, context.paths); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return interno(failure_text(failure));
  slot.apply(std::move(*loaded));
  co_return status_of(slot);
}

rt::Task<CommandOutcome> ox_nao_assistido_configurar(boost::asio::thread_pool& pool,
                                                     std::optional<std::string> perfil,
                                                     UnattendedSettingsSlot& slot,
                                                     const UnattendedContext& context, bool ligar,
                                                     std::optional<SecretString> senha,
                                                     std::vector<std::uint64_t> ids) {
  std::exception_ptr failure;
  std::optional<std::variant<UnattendedConfig, CommandError>> result;
  try {
    // The captured references stay valid because the suspended coroutine keeps its frame. The job
    // moves `senha` and `ids` out of that frame, so it can run only once.
    result = co_await rt::run_blocking(pool, [&]() mutable {
      return configure_and_reload_unattended(ligar, std::move(senha), std::move(ids), perfil,
                                             context);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // Moving from an optional leaves it engaged, so it is emptied explicitly here, whether the job
  // returned or threw, before any reply is made.
  senha.reset();
  if (failure) co_return interno(failure_text(failure));
  if (auto* e = std::get_if<CommandError>(&*result)) co_return *e;
  slot.apply(std::move(std::get<UnattendedConfig>(*result)));
  co_return status_of(slot);
}

}  // namespace ondix::app::nao_assistido
