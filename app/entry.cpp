#include "app/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>

#include <mutex>
#include <thread>
#include <vector>

#include "app/arquivos/comandos.h"
#include "app/comandos/handle.h"
#include "app/comandos/registro.h"
#include "app/desktop/janelas.h"
#include "app/desktop/reinicio.h"
#include "app/host/host_start.h"
#include "app/nao_assistido/configurator.h"
#include "app/sessao/app_state.h"
#include "app/setup.h"
#include "core/base/log.h"
#include "core/base/profile_lock.h"
#include "core/base/runtime.h"
#include "core/host/gst_ready.h"
#include "core/identity/config.h"

#include <boost/asio/co_spawn.hpp>
#include "shell/shell.h"
#include "ui/assets.h"

namespace ondix::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

spdlog::logger& entry_log() { return log::get("ondix_viewer::app"); }

// What the application needs built before its windows exist: product identity and the embedded
// web assets. Built on its own thread because the asset table is large.
struct AppContext {
  std::string product = "Ondix Viewer";
  std::string version = std::string(config::kAppVersion);
  const shell::AssetTable* assets = nullptr;
};

struct ContextJob {
  AppContext* out;
  std::string error;
};

void build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    *job->out = AppContext{};
    job->out->assets = &ui::asset_table();
  } catch (const std::exception& e) {
    job->error = e.what();
  }
}

rt::Task<void> shutdown_link(std::shared_ptr<sessao::SignalingLink> link) {
  co_await link->shutdown();
}

// Stops the signaling client while the runtime still runs (bounded): its handle cannot be
// released once the runtime's services are gone, which is where the tasks still holding the
// application state would otherwise release it.
void stop_signaling_client(shell::StateRegistry& states, rt::Runtime& runtime) {
  auto app = states.try_get<sessao::AppState>();
  if (!app) return;
  auto link = app->signaling_client();
  if (!link) return;
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  boost::asio::co_spawn(runtime.executor(), shutdown_link(std::move(link)),
                        [done](std::exception_ptr) { done->set_value(); });
  if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    entry_log().warn("cliente de sinalização não terminou a tempo");
}

// Ends the host sessions still running while the runtime still runs (bounded): their video
// threads and input threads must not outlive it. Before the signaling client stops, so the
// partner is told that the session ended.
void end_host_sessions(shell::StateRegistry& states) {
  auto app = states.try_get<sessao::AppState>();
  auto starter = states.try_get<host::HostSessionStarter>();
  if (!app || !starter) return;
  if (!host::end_host_sessions_on_exit(*starter, app, std::chrono::seconds(8)))
    entry_log().warn("sessão do host não terminou a tempo");
}

std::mutex g_restart_mutex;
std::optional<InstalledUpdate> g_restart;

// The shell currently running, for the signal thread; cleared before it is destroyed.
std::mutex g_running_mutex;
shell::Shell* g_running_shell = nullptr;

// The desktop shell owns the main thread until the program exits: the tray's quit, closing the
// last window, or SIGINT/SIGTERM (waited for on a thread of its own) end it with status 0.
int run_shell(const AppContext& context, sigset_t signals) {
  rt::Runtime runtime;
  shell::Shell::Config config;
  config.assets = *context.assets;
  config.version = context.version;
  const EnvSettings settings = read_env_settings();
  config.preferred_port = shell::preferred_port_for_profile(settings.perfil);
  shell::Shell sh(config, shell::WindowLauncher::create_chromium());
  CommandRegistry commands;
  const AppHandle app{sh, runtime, commands};
  register_commands(app, settings);
  sh.set_setup_hook([&app, &settings] {
    return app_setup(app, settings, restart_after_exit, /*streaming_test=*/false);
  });
  sh.set_invoke_handler([&](shell::IpcCall& call) {
    return dispatch_command(commands, sh.state_ptr(), runtime.executor(), call);
  });
  sh.set_window_event_hook(
      [&app](const std::string& label, const shell::WindowEvent& ev, shell::CloseControl& cc) {
        on_window_event(app, label, ev, cc);
      });
  sh.set_run_event_handler([&app](const shell::RunEvent& ev) { on_run_event(app, ev); });

  {
    std::lock_guard lock(g_running_mutex);
    g_running_shell = &sh;
  }
  std::thread([signals] {
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      std::lock_guard lock(g_running_mutex);
      if (sig == kShowMainWindowSignal) {
        // Another start on this profile (see app_setup).
        entry_log().info("outro início no mesmo perfil; trazendo a janela principal à frente");
        if (g_running_shell == nullptr) continue;
        if (auto err = g_running_shell->bring_forward("main"))
          entry_log().warn("falha ao mostrar a janela principal erro={}", *err);
        continue;
      }
      entry_log().info("sinal recebido; encerrando sinal={}", strsignal(sig));
      if (g_running_shell != nullptr) g_running_shell->exit(0);
      return;
    }
  }).detach();

  entry_log().info("Ondix Viewer em execução");
  auto result = sh.run();
  {
    std::lock_guard lock(g_running_mutex);
    g_running_shell = nullptr;
  }
  end_host_sessions(sh.state());
  stop_signaling_client(sh.state(), runtime);
  runtime.stop();
  runtime.join();
  // GStreamer's start, when the program ends before it is over (its first start in a new home).
  if (!ondix::host::wait_gstreamer_settled(std::chrono::seconds(30)))
    entry_log().warn("o preparo do GStreamer não terminou a tempo");
  if (auto* err = std::get_if<std::string>(&result)) {
    std::fprintf(stderr, "Falha ao iniciar: %s\n", err->c_str());
    return 1;
  }
  return std::get<int>(result);
}

// A shell that cannot be built (no random source, no loopback port) ends the process with 1.
int run_event_loop(const AppContext& context, sigset_t signals) {
  try {
    return run_shell(context, signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}

}  // namespace

CommandLine parse_command_line(std::span<const char* const> argv) {
  CommandLine cl;
  if (argv.size() >= 2 && argv[1] != nullptr &&
      std::string_view(argv[1]) == nao_assistido::kConfiguratorSwitch) {
    cl.configurator = true;
    if (argv.size() >= 3 && argv[2] != nullptr) cl.channel = std::string(argv[2]);
  }
  return cl;
}

bool run_on_thread_with_stack(std::size_t stack_bytes, void (*job)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  struct Start {
    void (*job)(void*);
    void* arg;
  } start{job, arg};
  pthread_t thread;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(
                                                                      &thread, &attr,
                                                                      [](void* p) -> void* {
                                                                        auto* s =
                                                                            static_cast<Start*>(p);
                                                                        s->job(s->arg);
                                                                        return nullptr;
                                                                      },
                                                                      &start) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

int run_app(int argc, const char* const* argv) {
  // A launcher that ignores SIGCHLD passes that on: the processes this program starts would then
  // be reaped unseen, and the update's restart could not tell whether its watcher was started.
  ::signal(SIGCHLD, SIG_DFL);
  open_closed_standard_streams();
  take_start_report();
  ondix::base::take_handed_over_profile_lock();
  log::install(log::filter_from_environment(), log::colour_from_environment());

  const auto cl = parse_command_line(std::span(argv, static_cast<std::size_t>(argc)));
  if (cl.configurator) return nao_assistido::run_elevated_configurator(cl.channel);

  // Every thread started from here on inherits the blocked set, so the signals that end the
  // program, and the one that asks for its main window, reach only the main loop's sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, kShowMainWindowSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  AppContext context;
  ContextJob job{&context, {}};
  if (!run_on_thread_with_stack(kContextStack, build_context, &job)) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  if (!job.error.empty()) {
    std::fprintf(stderr, "%s\n", job.error.c_str());
    return 101;
  }

  entry_log().info("iniciando produto={} versao={}", context.product, context.version);
  const int status = run_event_loop(context, signals);
  std::optional<InstalledUpdate> restart;
  {
    std::lock_guard lock(g_restart_mutex);
    restart = g_restart;
  }
  if (status == 0 && restart) {
    // The new program holds the profile from its first instruction: no other one can take it
    // between this program's end and that one's start.
    ondix::base::hand_over_profile_lock();
    // A second start finds the profile held by this process id from before the exec on, and
    // asks it for the main window: the new program takes that request from its loop.
    exec_installed(*restart, argv, kShowMainWindowSignal);
  }
  return status;
}

void restart_after_exit(const InstalledUpdate& installed) {
  std::lock_guard lock(g_restart_mutex);
  g_restart = installed;
}

}  // namespace ondix::app
