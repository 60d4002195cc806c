/*
 * Thin adapters through which the application reaches the input, shell and file subsystems, with
 * failures returned as text or logged.
 */
#include "app/servicos.h"

#include "app/janelas.h"
#include "core/base/log.h"
#include "core/files/known_folders.h"
#include "core/files/partial.h"
#include "input/input_thread.h"

namespace ondix::app {
namespace {
spdlog::logger& applog() { return log::get("ondix_viewer::app"); }
}  // namespace

void stop_input_thread() { input::stop_input_thread(); }

void install_permission_handler(const AppHandle& app, const std::string&,
                                const std::shared_ptr<MicPermissionState>& slot) {
  // The handler keeps its own share of `slot` and a copy of the executor, so it does not depend on
  // `app` afterwards.
  app.shell.set_debugging_pipe_handler([slot, ex = app.runtime.executor()](pid_t, int connection) {
    slot->attach(shell::DevToolsPipe::start(ex, connection));
  });
}

std::variant<std::size_t, std::string> clean_old_partials() {
  auto r =
      files::clean_old_partials(files::known_folders_from_env(), std::chrono::system_clock::now());
  // The result holds either the count or a FilesError, which is reduced to its text.
  if (auto* n = std::get_if<std::uint64_t>(&r)) return static_cast<std::size_t>(*n);
  return std::get<files::FilesError>(r).text();
}

void show_main_window(const AppHandle& app) {
  // A returned value means failure; it is logged and the caller is not told.
  if (auto err = app.shell.show("main"))
    applog().warn("falha ao mostrar a janela principal erro={}", *err);
}

}  // namespace ondix::app
