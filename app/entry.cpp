#include "app/entry.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/base/log.h"

namespace ondix::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

spdlog::logger& applog() { return log::get("ondix_viewer::app"); }

// What the application needs built before its windows exist: product identity and the embedded
// web assets. Built on its own thread because the asset table is large.
struct AppContext {
  std::string product = "Ondix Viewer";
  std::string version = "0.1.0";
};

struct ContextJob {
  AppContext* out;
  std::string error;
};

void build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    *job->out = AppContext{};
  } catch (const std::exception& e) {
    job->error = e.what();
  }
}

// Until the desktop shell runs its own event loop, the main thread waits here for the signals
// that end the program.
int run_event_loop(sigset_t signals) {
  applog().info("Ondix Viewer em execução");
  int sig = 0;
  sigwait(&signals, &sig);
  applog().info("sinal recebido; encerrando sinal={}", strsignal(sig));
  return 0;
}

}  // namespace

CommandLine parse_command_line(std::span<const char* const> argv) {
  CommandLine cl;
  if (argv.size() >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kConfiguratorSwitch) {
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
  log::install(log::filter_from_environment(), log::colour_from_environment());

  const auto cl = parse_command_line(std::span(argv, static_cast<std::size_t>(argc)));
  if (cl.configurator) return run_elevated_configurator(cl.channel);

  // Every thread started from here on inherits the blocked set, so the signals that end the
  // program reach only the main loop's sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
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

  applog().info("iniciando produto={} versao={}", context.product, context.version);
  return run_event_loop(signals);
}

}  // namespace ondix::app
