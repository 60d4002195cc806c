#include "app/desktop/atualizacao_app.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/desktop/atualizacao.h"
#include "app/desktop/janelas.h"
#include "app/desktop/reinicio.h"
#include "app/sessao/commands.h"
#include "core/base/log.h"
#include "core/identity/config.h"

namespace ondix::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<bool> sleep_for(std::chrono::seconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

fs::path running_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace

std::string manifest_url(std::string_view base) {
  std::string url(base);
  if (url.empty() || url.back() != '/') url += '/';
  return url + "atualizacoes/latest.json";
}

void start_updater(const AppHandle& app, std::string_view server_base, fs::path download_dir,
                   std::shared_ptr<sessao::AppState> sessions,
                   std::function<void(const InstalledUpdate& installed)> restart) {
  UpdaterConfig config;
  config.manifest_url = manifest_url(server_base);
  config.public_key = update_public_key();
  config.current_version = std::string(config::kAppVersion);
  config.download_dir = std::move(download_dir);
  config.program = running_program();
  // Read before the first check can run: a version that did not start is not offered again by
  // itself.
  config.failure = take_update_failure(config.download_dir);
  UpdaterHooks hooks;
  hooks.emit = [shell = &app.shell](std::string_view event, const nlohmann::json& payload) {
    shell->emit_all(event, payload);
  };
  // Held weakly: the updater's task must not keep the sessions alive past the program's exit.
  const std::weak_ptr<sessao::AppState> weak = sessions;
  hooks.session_busy = [weak] {
    auto s = weak.lock();
    return s && sessao::session_busy(*s);
  };
  hooks.hold_sessions = [weak] {
    auto s = weak.lock();
    return !s || sessao::hold_for_update(*s);
  };
  hooks.release_sessions = [weak] {
    if (auto s = weak.lock()) sessao::release_update_hold(*s);
  };
  hooks.prepare_exit = [app] { before_update_exit(app); };
  hooks.restart = [app, restart = std::move(restart)](const InstalledUpdate& installed) {
    restart(installed);
    app.exit(0);
  };
  // Setup has opened the main window by now: what a program started by an install reports as
  // its good start, after which the program it replaced is no longer kept.
  report_good_start();
  boost::asio::post(app.runtime.blocking_pool(), [program = config.program,
                                                  dir = config.download_dir] {
    if (auto n = remove_update_leftovers(program, dir))
      log::get("ondix_viewer::app::atualizacao").info("sobras de atualização removidas n={}", n);
  });
  auto at = std::make_shared<Atualizacao>(app.runtime.executor(), app.runtime.blocking_pool(),
                                          std::move(config), std::move(hooks));
  app.state().manage(at);
  asio::co_spawn(app.runtime.executor(), check_for_update(at, sleep_for), asio::detached);
}

}  // namespace ondix::app
