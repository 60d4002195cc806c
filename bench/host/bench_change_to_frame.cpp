// The two Linux roads of the screen source side by side, on a changing 1280×800 screen: from a
// change on the screen to its encoded frame leaving the video thread (taken out of the frame
// queue), and the host process's CPU per second while the screen changes about 30 times a
// second (percent of one core; the drawing client is a process of its own and not counted).
//
// The drawing client is changing_window.py (GTK 3), which repaints its whole full-screen window
// in a new colour 30 times a second and says when each change was drawn (CLOCK_MONOTONIC). A
// wrapper around the capture reads which change each captured frame shows; the frame that leaves
// the queue is matched to the capture before it, and only the first frame of each change counts.
// The video thread runs as a session runs it (30 fps, the program's encoder selection).
//
// Built by a bench build (the Xvfb fixture needs the tests on, as they are by default), and run
// from the source folder, one road at a time (the other road's idle server would only add noise):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDIX_BENCH=ON
//   cmake --build build/bench --target bench_change_to_frame
//   bench=build/bench/bench/host/bench_change_to_frame
//   $bench --benchmark_filter=X11
//   tests/wayland/gnome_session.py -- $bench --benchmark_filter=Wayland
// - BM_ChangeToFrameX11: a private Xvfb (1280×800×24) and the X11 capture; the client is an X
//   client (GDK_BACKEND=x11). Runs anywhere.
// - BM_ChangeToFrameWayland: the compositor's remote-desktop session and the PipeWire capture;
//   the client is Wayland-native. Runs inside a headless GNOME session (otherwise skipped).
// --benchmark_counters_tabular=true puts the counters in columns.
//
// Counters: p50_ms / p95_ms (change → frame out of the queue), captured_p50_ms / captured_p95_ms
// (change → the capture handing its picture to the video thread), cpu_pct (this process; of it
// video_thread_pct, the video thread, and pw_thread_pct, the PipeWire capture's own thread),
// server_pct (Xvfb, or mutter: the display server, which also composes the client's picture),
// pipewire_pct (the PipeWire daemon, Wayland only), client_pct (the drawing client),
// changes_per_s (drawn), frames_per_s (out of the queue), shown_pct (changes that had a frame of
// their own). Measured over 10 s after 3 s of warm-up.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/host/video_thread.h"
#include "capture/screen_capture.h"
#include "capture/wayland/remote_desktop.h"
#include "capture/wayland/screen_capture_pipewire.h"
#include "core/base/runtime.h"
#include "tests/xvfb/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace ondix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 800;
constexpr double kChangesPerSecond = 30;
constexpr auto kWarmUp = 3s, kMeasure = 10s;
constexpr std::size_t kChangeIds = 4096;  // the client names changes modulo this

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

std::uint64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

struct ProcStat {
  std::string comm;
  pid_t ppid = 0;
  std::uint64_t cpu_ns = 0;  // user + system
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat s;
  s.comm = text.substr(open + 1, close - open - 1);
  std::stringstream ss(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && ss >> field; ++i) {
    if (i == 4) s.ppid = static_cast<pid_t>(std::stol(field));
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  s.cpu_ns = (utime + stime) * (1'000'000'000u / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)));
  return s;
}

// The first process named `comm` among `parent`'s children.
std::optional<pid_t> child_named(pid_t parent, const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto s = proc_stat(pid); s && s->ppid == parent && s->comm == comm) return pid;
  }
  return std::nullopt;
}

// The nearest ancestor of this process named `comm`.
std::optional<pid_t> ancestor_named(const std::string& comm) {
  for (pid_t pid = getppid(); pid > 1;) {
    auto s = proc_stat(pid);
    if (!s) return std::nullopt;
    if (s->comm == comm) return pid;
    pid = s->ppid;
  }
  return std::nullopt;
}

// CPU time so far of this process's threads named `comm`, in nanoseconds (schedstat).
std::uint64_t threads_cpu_ns(const std::string& comm) {
  std::uint64_t sum = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::uint64_t ns = 0;
    std::ifstream(entry.path() / "comm") >> name;
    std::ifstream(entry.path() / "schedstat") >> ns;
    if (name == comm) sum += ns;
  }
  return sum;
}

std::uint64_t cpu_of(std::optional<pid_t> pid) {
  if (!pid) return 0;
  auto s = proc_stat(*pid);
  return s ? s->cpu_ns : 0;
}

// The drawing client (changing_window.py) in a process of its own; records when each change was
// drawn. Ends when destroyed (its standard input closes; SIGKILL after a bound).
class ChangingWindow {
 public:
  explicit ChangingWindow(std::vector<std::string> env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", ONDIX_CHANGING_WINDOW_SCRIPT,
                                     std::to_string(kWidth), std::to_string(kHeight),
                                     std::to_string(kChangesPerSecond)};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    if (spawned != 0) {
      close(out[0]);
      close(to_);
      throw std::runtime_error("posix_spawn python3");
    }
    from_ = fdopen(out[0], "r");
    reader_ = std::thread([this] { read(); });
  }
  ~ChangingWindow() {
    close(to_);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    fclose(from_);
  }
  pid_t pid() const { return pid_; }
  // When change `id` was last drawn (steady clock ns), or 0.
  std::int64_t drawn_at(std::size_t id) {
    std::lock_guard lock(mutex_);
    return drawn_[id % kChangeIds];
  }
  std::uint64_t changes() const { return changes_; }

 private:
  void read() {
    unsigned long id = 0;
    long long t = 0;
    while (std::fscanf(from_, " changed %lu %lld", &id, &t) == 2) {
      std::lock_guard lock(mutex_);
      drawn_[id % kChangeIds] = t;
      ++changes_;
    }
  }
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::array<std::int64_t, kChangeIds> drawn_{};
  std::atomic<std::uint64_t> changes_{0};
};

// Which change a frame shows: the pixel at (100, 100), away from the pointer.
std::size_t change_shown(const capture::CapturedFrame& f) {
  const std::uint8_t* p = f.data.data() + std::size_t{100} * f.stride + 100 * 4;
  return static_cast<std::size_t>((p[2] >> 4) | ((p[1] >> 4) << 4) | ((p[0] >> 4) << 8));
}

// Each fresh frame's change and the moment the capture handed it to the video thread.
struct Captured {
  std::int64_t at_ns;
  std::size_t change;
};

class WatchedCapture final : public capture::ScreenCapture {
 public:
  WatchedCapture(std::unique_ptr<capture::ScreenCapture> inner,
                 std::shared_ptr<std::pair<std::mutex, std::deque<Captured>>> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  ondix::Result<std::vector<capture::Display>, capture::CaptureError> list_displays() override {
    return inner_->list_displays();
  }
  ondix::Result<void, capture::CaptureError> start_duplication(
      capture::DisplayId display) override {
    return inner_->start_duplication(display);
  }
  ondix::Result<std::optional<capture::CapturedFrame>, capture::CaptureError> next_frame(
      std::chrono::nanoseconds timeout) override {
    auto out = inner_->next_frame(timeout);
    if (out && *out && (*out)->width > 100 && (*out)->height > 100) {
      const std::size_t change = change_shown(**out);
      std::lock_guard lock(log_->first);
      log_->second.push_back({now_ns(), change});
    }
    return out;
  }
  void stop_duplication() override { inner_->stop_duplication(); }
  void set_compose_cursor(bool on) override { inner_->set_compose_cursor(on); }
  std::optional<capture::CursorState> cursor_state() override { return inner_->cursor_state(); }

 private:
  std::unique_ptr<capture::ScreenCapture> inner_;
  std::shared_ptr<std::pair<std::mutex, std::deque<Captured>>> log_;
};

struct Road {
  std::function<ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError>()>
      make_capture;
  std::vector<std::string> client_env;
  std::optional<pid_t> server, pipewire;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(entry);
  }
  return out;
}

void measure(benchmark::State& state, Road road) {
  ChangingWindow client(road.client_env);
  auto log = std::make_shared<std::pair<std::mutex, std::deque<Captured>>>();
  rt::Runtime runtime{1, 1};
  auto ex = runtime.executor();
  app::host::VideoSourceDeps deps;
  deps.make_capture =
      [&road,
       log]() -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
    auto made = road.make_capture();
    if (!made) return ondix::err(made.error());
    return std::unique_ptr<capture::ScreenCapture>(
        std::make_unique<WatchedCapture>(std::move(*made), log));
  };
  for (auto _ : state) {
    auto control = app::host::new_video_control(ex, true, 30);
    auto started = boost::asio::co_spawn(ex,
                                         app::host::start_video_thread(ex, app::host::Fonte::tela,
                                                                       std::nullopt, control, deps),
                                         boost::asio::use_future)
                       .get();
    if (!started.started) {
      state.SkipWithError(started.error.c_str());
      break;
    }
    auto frames = std::move(started.started->frames);
    const auto from = Clock::now() + kWarmUp, to = from + kMeasure;
    std::vector<double> latencies_ms, captured_ms;
    std::uint64_t out_frames = 0;
    std::size_t last_change = kChangeIds;
    // The frame sender's side: every frame as it comes out of the queue.
    auto drain = [&]() -> rt::Task<void> {
      for (;;) {
        auto f = co_await frames.receive();
        if (!f) co_return;
        const auto out_ns = now_ns();
        if (Clock::now() < from || Clock::now() >= to) continue;
        ++out_frames;
        std::optional<Captured> change;
        {
          std::lock_guard lock(log->first);
          auto& captured = log->second;
          const auto at = f->captured_at.time_since_epoch().count();
          while (captured.size() > 1 && captured[1].at_ns <= at) captured.pop_front();
          if (!captured.empty() && captured.front().at_ns <= at) change = captured.front();
        }
        if (!change || change->change == last_change) continue;
        last_change = change->change;
        const auto drawn = client.drawn_at(change->change);
        if (drawn == 0 || drawn > change->at_ns || out_ns - drawn > 2'000'000'000) continue;
        latencies_ms.push_back(static_cast<double>(out_ns - drawn) / 1e6);
        captured_ms.push_back(static_cast<double>(change->at_ns - drawn) / 1e6);
      }
    };
    auto done = boost::asio::co_spawn(ex, drain(), boost::asio::use_future);
    std::this_thread::sleep_until(from);
    const auto cpu0 = process_cpu_ns(), video0 = threads_cpu_ns("ondix-video"),
               pw_thread0 = threads_cpu_ns("ondix-captura"), server0 = cpu_of(road.server),
               pipewire0 = cpu_of(road.pipewire), client0 = cpu_of(client.pid());
    const auto changes0 = client.changes();
    if (changes0 == 0) {
      started.started->stop->store(true);
      done.wait();
      state.SkipWithError("the drawing client drew nothing (see its error above)");
      break;
    }
    const auto wall0 = Clock::now();
    std::this_thread::sleep_until(to);
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const auto pct = [wall](std::uint64_t a, std::uint64_t b) {
      return static_cast<double>(b - a) / 1e9 / wall * 100.0;
    };
    state.counters["cpu_pct"] = pct(cpu0, process_cpu_ns());
    state.counters["video_thread_pct"] = pct(video0, threads_cpu_ns("ondix-video"));
    if (road.pipewire)
      state.counters["pw_thread_pct"] = pct(pw_thread0, threads_cpu_ns("ondix-captura"));
    state.counters["server_pct"] = pct(server0, cpu_of(road.server));
    if (road.pipewire) state.counters["pipewire_pct"] = pct(pipewire0, cpu_of(road.pipewire));
    state.counters["client_pct"] = pct(client0, cpu_of(client.pid()));
    const double changes = static_cast<double>(client.changes() - changes0);
    started.started->stop->store(true);
    done.wait();
    state.counters["changes_per_s"] = changes / wall;
    state.counters["frames_per_s"] = static_cast<double>(out_frames) / wall;
    state.counters["shown_pct"] =
        changes > 0 ? static_cast<double>(latencies_ms.size()) / changes * 100.0 : 0;
    state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
    state.counters["p95_ms"] = percentile(latencies_ms, 0.95);
    state.counters["captured_p50_ms"] = percentile(captured_ms, 0.50);
    state.counters["captured_p95_ms"] = percentile(captured_ms, 0.95);
  }
  runtime.stop();
  runtime.join();
}

void BM_ChangeToFrameX11(benchmark::State& state) {
  auto x = testing::Xvfb::start(kWidth, kHeight);
  Road road;
  road.make_capture = [name = x->display_name()] { return capture::create_screen_capture(name); };
  road.client_env = environment_without({"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"});
  road.client_env.push_back("DISPLAY=" + x->display_name());
  road.client_env.push_back("GDK_BACKEND=x11");
  road.server = child_named(getpid(), "Xvfb");
  measure(state, std::move(road));
}
BENCHMARK(BM_ChangeToFrameX11)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ChangeToFrameWayland(benchmark::State& state) {
  if (!std::getenv("WAYLAND_DISPLAY")) {
    state.SkipWithError("no Wayland session: run inside tests/wayland/gnome_session.py");
    return;
  }
  Road road;
  road.make_capture =
      []() -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
    auto session = capture::open_remote_desktop_session({});
    if (!session) return ondix::err(session.error());
    return capture::create_screen_capture_wayland(*session);
  };
  road.client_env = environment_without({"GDK_BACKEND"});
  road.client_env.push_back("GDK_BACKEND=wayland");
  road.server = ancestor_named("mutter");
  if (road.server)
    if (auto s = proc_stat(*road.server)) road.pipewire = child_named(s->ppid, "pipewire");
  measure(state, std::move(road));
}
BENCHMARK(BM_ChangeToFrameWayland)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
