// A controller that floods the host's "control" channel with `key` messages for
// ONDIX_FLOOD_SECONDS (default 60), as fast as its channel takes them (its own send buffer kept
// under 256 KiB), through the host's real peer connection on loopback; the injector takes
// 0.7 ms an event (a compositor's pace); then the user at the host ends the session.
// Counters: the process's resident memory before, at its peak during the flood and at the end
// (the receiving peer runs in this process too; its send buffer is bounded, and it keeps none of
// the texts the host answers); how long after the
// end the input thread ended and the session task ended; how many presses reached the desktop
// after the end. The resident memory of every second goes to stderr. With
// ONDIX_FLOOD_MESSAGE=cursor.local the flood is `cursor.local` messages instead (the session
// loop's own messages, not the input's).
// Runs its own private X server (for the picture). With ONDIX_FLOOD_ROAD=wayland, run inside
// tests/wayland/gnome_session.py: the session takes the Wayland road (mutter's remote-desktop
// session feeds the picture and injects the input) and a Wayland window takes the keys: the
// presses asked of mutter after the end are counted, and, apart, those the window reported
// after the end (it reads its events later than mutter takes them).
#include <benchmark/benchmark.h>

#include "capture/wayland/remote_desktop.h"
#include "capture/wayland/screen_capture_pipewire.h"
#include "tests/host_peer/host_flood_session.h"
#include "tests/wayland/test_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace ondix;
using namespace ondix::app::host::testing;
using namespace std::chrono_literals;

namespace {

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The compositor's injector, noting when each key press was asked of it.
class TimedInjector final : public input::InputInjector {
 public:
  TimedInjector(std::unique_ptr<input::InputInjector> inner,
                std::shared_ptr<input::GatedInjectorLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  input::InputResult move(float x, float y, input::DisplayId d) override {
    return inner_->move(x, y, d);
  }
  input::InputResult button(input::MouseButtonKind b, bool down) override {
    return inner_->button(b, down);
  }
  input::InputResult wheel(std::int32_t dx, std::int32_t dy) override {
    return inner_->wheel(dx, dy);
  }
  input::InputResult key(std::uint16_t code, bool down) override {
    if (code == kFloodKey && down) {
      std::lock_guard l(log_->m);
      log_->events.emplace_back(input::KeyEvent{30, true}, Clock::now());
    }
    return inner_->key(code, down);
  }
  input::InputResult release_all() override { return inner_->release_all(); }

 private:
  std::unique_ptr<input::InputInjector> inner_;
  std::shared_ptr<input::GatedInjectorLog> log_;
};

// The road the application takes under GNOME Wayland; key presses are noted in `log`.
void wayland_road(app::host::HostSessionDeps& hd, std::shared_ptr<input::GatedInjectorLog> log) {
  hd.desktop.road = [] { return capture::DesktopRoad::Wayland; };
  hd.desktop.open = [] { return capture::open_remote_desktop_session({}); };
  hd.desktop.make_capture = [](capture::SharedRemoteDesktop desktop)
      -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
    return capture::create_screen_capture_wayland(std::move(desktop));
  };
  hd.desktop.make_injector = [log](capture::SharedRemoteDesktop desktop)
      -> ondix::Result<std::unique_ptr<input::InputInjector>, input::InputError> {
    auto made = input::create_input_injector_wayland(std::move(desktop));
    if (!made) return made;
    return std::unique_ptr<input::InputInjector>(
        std::make_unique<TimedInjector>(std::move(*made), log));
  };
}

void BM_InputFlood(benchmark::State& state) {
  const char* env = std::getenv("ONDIX_FLOOD_SECONDS");
  const auto seconds = std::chrono::seconds(env ? std::atoi(env) : 60);
  const char* road = std::getenv("ONDIX_FLOOD_ROAD");
  const bool wayland = road && std::string_view(road) == "wayland";
  const char* kind = std::getenv("ONDIX_FLOOD_MESSAGE");
  const bool cursor = kind && std::string_view(kind) == "cursor.local";
  for (auto _ : state) {
    std::unique_ptr<ondix::testing::WaylandTestWindow> window;
    if (wayland) window = ondix::testing::WaylandTestWindow::start({.rect = "0,0,1280,800"});
    LogCapture logs;
    auto noted = std::make_shared<input::GatedInjectorLog>();
    FloodSession s(wayland
                       ? std::function<void(app::host::HostSessionDeps&)>(
                             [noted](app::host::HostSessionDeps& hd) { wayland_road(hd, noted); })
                       : std::function<void(app::host::HostSessionDeps&)>());
    if (wayland) s.injected = noted;
    if (!wayland) setenv("DISPLAY", s.server->display_name().c_str(), 1);
    if (!s.authenticate()) {
      state.SkipWithError("sem autenticação");
      return;
    }
    s.injected->per_event_us.store(700);
    s.rx.keep_texts(false);  // what the host answers is not the host's memory
    const double before = resident_mib();
    double peak = before;
    const auto start = Clock::now();
    auto next_sample = start + 1s;
    std::uint64_t sent = 0;
    const std::string down =
        cursor ? protocol::serialize_control_message(protocol::CursorLocal{true})
               : protocol::serialize_control_message(protocol::Key{kFloodKey, true});
    const std::string up =
        cursor ? protocol::serialize_control_message(protocol::CursorLocal{false})
               : protocol::serialize_control_message(protocol::Key{kFloodKey, false});
    while (Clock::now() - start < seconds) {
      if (s.rx.buffered_amount("control") > 256 * 1024) {
        std::this_thread::yield();
      } else {
        for (int i = 0; i < 64; ++i, ++sent) s.rx.send_text("control", sent % 2 ? up : down);
      }
      if (Clock::now() >= next_sample) {
        const double rss = resident_mib();
        peak = std::max(peak, rss);
        std::fprintf(stderr, "t=%.0fs enviadas=%llu rss_mib=%.1f\n",
                     ms_since(start, Clock::now()) / 1000, static_cast<unsigned long long>(sent),
                     rss);
        next_sample += 1s;
      }
    }
    int presses_before = 0;  // that the window reported before the end
    if (window)
      for (const auto& line : window->lines_until("", 0ms))
        if (line == "key a") ++presses_before;
    const auto ended_at = Clock::now();
    const bool told = s.end();
    std::optional<Clock::time_point> input_end;
    const bool input_ended = wait_until(
        [&] {
          if (!logs.find("entrada encerrada; teclas e botões soltos")) return false;
          input_end = Clock::now();  // within the poll's 20 ms
          return true;
        },
        60s);
    const bool finished = s.h.finished(60s);
    const auto finished_at = Clock::now();
    if (!told || !input_ended || !finished) state.SkipWithError("a sessão não terminou");
    // Asked of the injector after the end; with a window, also those the window reported after
    // the end (it reads its events later than the compositor takes them).
    int presses_after = 0, window_after = 0;
    {
      std::lock_guard l(s.injected->m);
      for (const auto& [e, t] : s.injected->events)
        if (t > ended_at && e == input::InjectorEvent{input::KeyEvent{30, true}}) ++presses_after;
    }
    if (window)
      for (const auto& line : window->lines_until("", 5000ms))
        if (line == "key a") ++window_after;
    state.counters["enviadas"] = static_cast<double>(sent);
    state.counters["rss_antes_mib"] = before;
    state.counters["rss_pico_mib"] = peak;
    state.counters["rss_fim_mib"] = resident_mib();
    state.counters["fim_da_entrada_ms"] = input_end ? ms_since(ended_at, *input_end) : -1;
    state.counters["sessao_encerrada_ms"] = ms_since(ended_at, finished_at);
    state.counters["teclas_depois_do_fim"] = presses_after;
    if (window) {
      state.counters["janela_teclas_antes_do_fim"] = presses_before;
      state.counters["janela_teclas_depois_do_fim"] = window_after;
    }
    // The input thread's own count of what it injected and dropped.
    if (auto summary = logs.find("entrada encerrada; teclas e botões soltos")) {
      for (const char* name : {"teclas=", "descartados_fila_cheia=", "descartados_no_fim="}) {
        const auto at = summary->find(name);
        if (at == std::string::npos) continue;
        state.counters[std::string("entrada_") + std::string(name, std::strlen(name) - 1)] =
            std::strtod(summary->c_str() + at + std::strlen(name), nullptr);
      }
    }
  }
}
BENCHMARK(BM_InputFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
