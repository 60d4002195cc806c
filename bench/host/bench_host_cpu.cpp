// Host CPU per second of 1080p30, for a still screen and for a busy one, in percent of one core
// and split by stage:
// - capture: the X11 capture's `next_frame` on the video thread (shared-memory copy, damage);
// - convert: BGRA → I420, timed on its own on the same picture before each encode;
// - encode: the encoder's call minus that conversion, plus OpenH264's worker threads;
// - loop: the rest of the video thread (cursor, frame queue, pacing);
// - send: every other thread of the process (frame sender, payloader, SRTP, ICE, RTCP);
// - x_server: the Xvfb process, for reference (in the busy case it also draws the pictures).
// The receiving peer and the painter run in a child process (this program with --receiver), so
// none of their work is counted. Run under `xvfb-run -s "-screen 0 1920x1080x24"`.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/host/video_thread.h"
#include "capture/screen_capture.h"
#include "core/base/runtime.h"
#include "core/host/host_peer.h"
#include "encode/testing/desktop_scene.h"
#include "encode/yuv_convert.h"
#include "tests/host_peer/host_fixture.h"

// Last: Xlib defines macros that clash with the program's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Measures where a running host session spends processor time, by taking two snapshots of
// cumulative counters ten seconds apart and comparing them. The same executable plays two parts:
// the parent runs the host peer and its video thread, and the child answers a small line protocol
// over its stdin and stdout. Wrappers around the capture and the encoder add their thread time to
// one shared StageTimes, which the benchmark thread reads while the video thread runs. Stages that
// cannot be timed directly come out by subtraction from the thread and process totals. The peers
// must be connected before the video source starts, and shutdown runs from the video thread back
// to the runtime.
extern char** environ;

using namespace ondix;
using namespace std::chrono_literals;

namespace {

// Counts the calling thread alone, so both readings of a difference must be taken on the same
// thread. Time spent blocked adds nothing: a capture call that waits for a change costs just the
// work around the wait.
std::uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// Covers the whole process, including threads that have already ended and so no longer appear in
// thread_times().
std::uint64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

struct ThreadTime {
  std::string name;
  std::uint64_t ns = 0;
};

// Every thread of this process: name and time on a processor so far (schedstat, nanoseconds).
std::map<pid_t, ThreadTime> thread_times() {
  std::map<pid_t, ThreadTime> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ThreadTime t;
    // Extraction stops at white space, so a thread name with a space in it is kept up to its first
    // word.
    std::ifstream(entry.path() / "comm") >> t.name;
    // The first schedstat field is the time spent on a processor. If the thread ended after the
    // directory was listed, the read fails and ns stays 0.
    std::ifstream(entry.path() / "schedstat") >> t.ns;
    out[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = t;
  }
  return out;
}

// The Xvfb process serving $DISPLAY, found by its display argument.
std::optional<pid_t> x_server_pid() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return std::nullopt;
  std::string want(display);
  // Drops the screen number, since the server's own argument names the display alone: ":99.0"
  // becomes ":99". Searching from the colon keeps dots in a host name out of it.
  if (auto dot = want.find('.', want.find(':')); dot != std::string::npos) want.resize(dot);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Process directories have purely numeric names; other entries of /proc are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::stringstream ss(all);
    // The kernel separates the arguments in cmdline with NUL bytes, so NUL is the delimiter here.
    for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
    // Kernel threads have an empty cmdline. Comparing the ending accepts both a bare name and a
    // full path.
    if (args.empty() || !args[0].ends_with("Xvfb")) continue;
    for (const auto& a : args)
      if (a == want) return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
}

// User plus system time of a process, in nanoseconds.
std::uint64_t process_time_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so counting fields is reliable only after the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream ss(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // Fields are numbered from 1 as in the proc format, and the text now begins at field 3. Fields
  // 14 and 15 are user and system time in clock ticks; a short line leaves the missing ones at 0.
  for (int i = 3; i <= 15 && ss >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Turns ticks into nanoseconds: at 100 ticks a second one tick is 10,000,000 ns, so 250 ticks
  // give 2.5 s. That also sets the resolution of this reading, far coarser than the thread clocks.
  return (utime + stime) * (1'000'000'000u / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)));
}

// ---------------------------------------------------------------------------------------------
// Child: the receiving peer and the painter.

// Paints a changing synthetic desktop (scrolling terminal, typing, a 360-pixel "video") over the
// whole root window about 30 times a second.
class Painter {
 public:
  Painter() : thread_([this] { run(); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    Display* d = XOpenDisplay(nullptr);
    // Without a display the thread just ends; the receiver keeps working and the screen stays
    // still.
    if (!d) return;
    const int s = DefaultScreen(d);
    const auto w = static_cast<std::uint32_t>(DisplayWidth(d, s));
    const auto h = static_cast<std::uint32_t>(DisplayHeight(d, s));
    Window root = RootWindow(d, s);
    GC gc = XCreateGC(d, root, 0, nullptr);
    encode::testing::DesktopScene scene(w, h);
    // The image wraps the scene's own buffer instead of copying it, so each step() shows up in the
    // next XPutImage. This relies on the buffer staying at the same address for the life of the
    // image.
    XImage* image =
        XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(const_cast<std::uint8_t*>(scene.pixels().data())), w,
                     h, 32, static_cast<int>(scene.stride()));
    auto next = std::chrono::steady_clock::now();
    while (!stop_ && image) {
      scene.step(4, 360);
      XPutImage(d, root, gc, image, 0, 0, 0, 0, w, h);
      // Waits until the server has handled the picture, so requests cannot pile up in the
      // connection when the server is slow.
      XSync(d, False);
      // The deadline moves on from the previous deadline, not from the current time, so drawing
      // time does not stretch the 33 ms period. After a late frame the sleep returns at once until
      // the schedule is caught up.
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
    if (image) {
      image->data = nullptr;  // the scene owns the pixels
      XDestroyImage(image);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  // Declared before thread_ so that it is initialised before run() can read it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Commands on stdin, one a line: "OFFER <n>" followed by n bytes of SDP (answered on stdout by
// "ANSWER <n>" and the answer), "CAND <mline> <candidate>", "PAINT", "FRAMES" (answered by the
// count of decoded frames). Ends at the end of input.
int receiver_main() {
  host::testing::ReceivingPeer peer;
  std::unique_ptr<Painter> painter;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("OFFER ")) {
      // The byte count is needed because an SDP spans several lines and could not be read by
      // getline.
      std::string sdp(std::stoul(line.substr(6)), '\0');
      std::cin.read(sdp.data(), static_cast<std::streamsize>(sdp.size()));
      const std::string answer = peer.answer(sdp);
      // Stdout is a pipe here and would hold the reply back in its buffer; without the flush the
      // parent would block waiting for it.
      std::cout << "ANSWER " << answer.size() << "\n" << answer << std::flush;
    } else if (line.starts_with("CAND ")) {
      std::istringstream in(line.substr(5));
      std::uint32_t mline = 0;
      in >> mline;
      std::string candidate;
      // A candidate contains spaces, so the whole rest of the line is taken once the blank after
      // the index is skipped.
      std::getline(in >> std::ws, candidate);
      peer.add_candidate(mline, candidate);
    } else if (line == "PAINT") {
      painter = std::make_unique<Painter>();
    } else if (line == "FRAMES") {
      std::cout << peer.frames_decoded() << "\n" << std::flush;
    }
  }
  painter.reset();
  return 0;
}

// The child process as the parent sees it.
class Receiver {
 public:
  Receiver() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the child kept this copy of the write end, its stdin would never reach end of input, and
    // the wait in the destructor would hang.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Starts the very binary that is running, whatever the working directory or the name it was
    // called by.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    char flag[] = "--receiver";
    char* argv[] = {self.data(), flag, nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends of the pipes. With out[1] closed here, a child that exits
    // gives end of file on from_ instead of a read that never returns.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Receiver() {
    // Closing the pipe comes first because it is what ends the child's command loop; waiting
    // before it would block forever.
    fclose(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    fclose(from_);
  }

  // Holds the lock from the request to the end of the reply, so a candidate sent from another
  // thread cannot land inside the SDP text. Returns an empty string when the reply is missing or
  // short.
  std::string answer(const std::string& offer) {
    std::lock_guard lock(mutex_);
    std::fprintf(to_, "OFFER %zu\n%s", offer.size(), offer.c_str());
    std::fflush(to_);
    std::size_t n = 0;
    if (std::fscanf(from_, "ANSWER %zu\n", &n) != 1) return {};
    std::string answer(n, '\0');
    if (std::fread(answer.data(), 1, n, from_) != n) return {};
    return answer;
  }
  void add_candidate(std::uint32_t mline, const std::string& candidate) {
    command("CAND " + std::to_string(mline) + " " + candidate);
  }
  void paint() { command("PAINT"); }
  std::uint64_t frames_decoded() {
    std::lock_guard lock(mutex_);
    std::fputs("FRAMES\n", to_);
    std::fflush(to_);
    unsigned long long n = 0;
    // The conversion skips the newline left over from an earlier reply. A failed read counts as 0
    // frames.
    return std::fscanf(from_, "%llu", &n) == 1 ? n : 0;
  }

 private:
  // Takes the mutex itself, so a caller must not already hold it.
  void command(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
  }
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::mutex mutex_;
};

// ---------------------------------------------------------------------------------------------
// Parent: the host with stage timers around the real capture and encoder.

struct StageTimes {
  // Running totals in nanoseconds, apart from frames; they are never reset, so a measurement is
  // the difference of two reads. They are atomic because the benchmark thread reads them during
  // the run.
  std::atomic<std::uint64_t> capture{0}, convert{0}, encode_call{0}, frames{0};
  std::atomic<pid_t> video_tid{0};
};

class TimedCapture final : public capture::ScreenCapture {
 public:
  TimedCapture(std::unique_ptr<capture::ScreenCapture> inner, std::shared_ptr<StageTimes> t)
      : inner_(std::move(inner)), t_(std::move(t)) {}
  ondix::Result<std::vector<capture::Display>, capture::CaptureError> list_displays() override {
    return inner_->list_displays();
  }
  ondix::Result<void, capture::CaptureError> start_duplication(
      capture::DisplayId display) override {
    // Records which thread drives the capture; the report later picks out the video thread by this
    // id. It holds as long as duplication is started on the thread that also calls next_frame.
    t_->video_tid = gettid();
    return inner_->start_duplication(display);
  }
  ondix::Result<std::optional<capture::CapturedFrame>, capture::CaptureError> next_frame(
      std::chrono::nanoseconds timeout) override {
    const auto start = thread_cpu_ns();
    auto out = inner_->next_frame(timeout);
    t_->capture += thread_cpu_ns() - start;
    return out;
  }
  void stop_duplication() override { inner_->stop_duplication(); }
  void set_compose_cursor(bool on) override { inner_->set_compose_cursor(on); }
  std::optional<capture::CursorState> cursor_state() override { return inner_->cursor_state(); }

 private:
  std::unique_ptr<capture::ScreenCapture> inner_;
  std::shared_ptr<StageTimes> t_;
};

class TimedEncoder final : public encode::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<encode::VideoEncoder> inner, std::shared_ptr<StageTimes> t)
      : inner_(std::move(inner)), t_(std::move(t)), kernel_(encode::best_kernel()) {}
  encode::EncodeResult<std::optional<encode::EncodedFrame>> encode(const encode::FrameView& f,
                                                                   bool force_key) override {
    // I420 stores colour at half size in both directions, so an odd edge is cut off: 1081 rows
    // become 1080.
    const std::uint32_t w = f.width & ~1u, h = f.height & ~1u;
    // Sizing happens outside both timers, and the buffers are reused while the picture size stays
    // the same.
    y_.resize(std::size_t{w} * h);
    u_.resize(std::size_t{w / 2} * (h / 2));
    v_.resize(u_.size());
    auto start = thread_cpu_ns();
    // The result is thrown away. This run exists to learn what the conversion costs, as the
    // encoder's own conversion is hidden inside its call.
    encode::bgra_to_i420(f.data.data(), w, h, f.stride, {y_.data(), u_.data(), v_.data(), w, w / 2},
                         kernel_);
    t_->convert += thread_cpu_ns() - start;
    start = thread_cpu_ns();
    auto out = inner_->encode(f, force_key);
    t_->encode_call += thread_cpu_ns() - start;
    // Calls that fail or yield no picture still add their time above but do not count as frames.
    if (out.ok() && out->has_value()) ++t_->frames;
    return out;
  }
  encode::EncodeStatus set_bitrate(std::uint32_t kbps) override {
    return inner_->set_bitrate(kbps);
  }
  std::string name() const override { return inner_->name(); }
  bool is_hardware() const override { return inner_->is_hardware(); }

 private:
  std::unique_ptr<encode::VideoEncoder> inner_;
  std::shared_ptr<StageTimes> t_;
  encode::ConvertKernel kernel_;
  std::vector<std::uint8_t> y_, u_, v_;
};

void BM_HostCpu1080p30(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  Receiver receiver;  // first: outlives the runtime whose threads talk to it
  rt::Runtime runtime{2, 1};
  auto ex = runtime.executor();
  host::HostPeerOptions o;
  o.bind_addresses = {"127.0.0.1"};
  auto created = host::testing::sync(ex, host::create_host_peer_connection(ex, o));
  if (!created) {
    state.SkipWithError("host peer");
    return;
  }
  auto session = created->session;
  // Attached before the offer is made, so that local candidates reach the receiver as they turn
  // up.
  host::testing::EventLog log(ex, created->events, [&](const host::HostEvent& e) {
    if (auto* c = std::get_if<host::ev::LocalIceCandidate>(&e))
      receiver.add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
  });
  auto offer = host::testing::sync(ex, session->create_offer());
  (void)host::testing::sync(ex, session->set_answer(receiver.answer(*offer)));
  if (!log.wait_for<host::ev::ChannelOpen>(3, 20s)) {
    state.SkipWithError("not connected");
    return;
  }
  if (busy) receiver.paint();

  // Both factories capture the shared pointer, so the counters live as long as any wrapper that
  // writes to them.
  auto times = std::make_shared<StageTimes>();
  app::host::VideoSourceDeps deps;
  deps.make_capture =
      [times]() -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
    auto made = capture::create_screen_capture();
    if (!made) return ondix::err(made.error());
    return std::unique_ptr<capture::ScreenCapture>(
        std::make_unique<TimedCapture>(std::move(*made), times));
  };
  deps.make_screen_encoder = [times](const encode::EncoderConfig& config)
      -> encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> {
    auto made = encode::create_video_encoder(config);
    if (!made.ok()) return made.error();
    return std::unique_ptr<encode::VideoEncoder>(
        std::make_unique<TimedEncoder>(std::move(*made), times));
  };
  auto control = app::host::new_video_control(ex, true, 30);
  auto started = host::testing::sync(
      ex, app::host::start_video_thread(ex, app::host::Fonte::tela, std::nullopt, control,
                                        std::move(deps)));
  if (!started.started) {
    state.SkipWithError(started.error.c_str());
    return;
  }
  auto& video = *started.started;
  // The frame sender as the session runs it: capture clock → RTP ticks, one write per frame.
  auto sender = boost::asio::co_spawn(
      ex,
      [&, session]() -> rt::Task<void> {
        for (;;) {
          // An empty result means the queue has ended; the coroutine then returns and its future
          // becomes ready, which the shutdown below waits for.
          auto f = co_await video.frames.receive();
          if (!f) co_return;
          const auto step = session->advance_video_clock(f->captured_at);
          (void)session->write_video_frame(*f->data, step.ticks);
        }
      },
      boost::asio::use_future);

  const auto x_server = x_server_pid();
  for (auto _ : state) {
    std::this_thread::sleep_for(3s);  // warm-up: first key frame, rate control settled
    const auto before = thread_times();
    const auto process0 = process_cpu_ns();
    const auto x0 = x_server ? process_time_ns(*x_server) : 0;
    const std::uint64_t capture0 = times->capture, convert0 = times->convert,
                        call0 = times->encode_call, frames0 = times->frames;
    const auto decoded0 = receiver.frames_decoded();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    // Shares are divided by the time really elapsed, as a sleep may last longer than asked.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const auto after = thread_times();
    const auto process1 = process_cpu_ns();
    const auto x1 = x_server ? process_time_ns(*x_server) : 0;

    const pid_t video_tid = times->video_tid;
    std::uint64_t video_thread = 0, workers = 0, main_thread = 0;
    for (const auto& [tid, t] : after) {
      const auto it = before.find(tid);
      // A thread born during the window counts from 0. One that ended in it is absent from this
      // snapshot, so its time falls into the send remainder.
      const std::uint64_t d = t.ns - (it == before.end() ? 0 : it->second.ns);
      // The id is tested before the name because the encoder's workers carry the video thread's
      // name. This benchmark thread is set apart too, to keep its own work out of send.
      if (tid == video_tid)
        video_thread = d;
      else if (t.name == "ondix-video")
        workers += d;  // OpenH264's threads, named after their maker
      else if (tid == gettid())
        main_thread = d;
    }
    const double capture = static_cast<double>(times->capture - capture0);
    const double convert = static_cast<double>(times->convert - convert0);
    const double call = static_cast<double>(times->encode_call - call0);
    const double encode = call - convert + static_cast<double>(workers);
    // The video thread ran the conversion twice, once for timing and once inside the encoder, and
    // both are taken out here. With 1000 ms of video thread, 200 capture, 100 convert and a 500
    // call, loop is 200; with 300 of workers, encode is 700. The four stages sum to 1200, which is
    // 1000 + 300 less the extra 100.
    const double loop = static_cast<double>(video_thread) - capture - convert - call;
    const double send = static_cast<double>(process1 - process0) -
                        static_cast<double>(video_thread + workers + main_thread);
    // Percent of one core: 1.25e9 ns over 10 s gives 12.5. Work spread over several threads can
    // pass 100.
    auto share = [&](double ns) { return 100.0 * ns / 1e9 / wall; };
    state.counters["capture_pct"] = share(capture);
    state.counters["convert_pct"] = share(convert);
    state.counters["encode_pct"] = share(encode);
    state.counters["loop_pct"] = share(loop);
    state.counters["send_pct"] = share(send);
    state.counters["total_pct"] = share(capture + convert + encode + loop + send);
    // -1 tells a server that was not found from one that used no time.
    state.counters["x_server_pct"] = x_server ? share(static_cast<double>(x1 - x0)) : -1;
    state.counters["frames_s"] = static_cast<double>(times->frames - frames0) / wall;
    state.counters["delivered_s"] =
        static_cast<double>(receiver.frames_decoded() - decoded0) / wall;
    state.SetLabel(video.info.encoder + " " + std::to_string(video.info.width) + "x" +
                   std::to_string(video.info.height));
  }
  // The order matters: stopping the video source lets the sender run dry, and the sender uses the
  // session and locals of this function, so it is waited for before the session closes and the
  // runtime stops. The waits are bounded so a stuck stage does not hang the run.
  video.stop->store(true);
  sender.wait_for(10s);
  started.ended.wait_for(5s);
  (void)host::testing::sync(ex, session->close());
  runtime.stop();
  runtime.join();
}
// Each argument repeats the full setup with a fresh child process, 0 for the still screen and 1
// for the painted one.
BENCHMARK(BM_HostCpu1080p30)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library starts, because the child's stdout carries the protocol
  // and other output there would break the parent's parsing.
  if (argc > 1 && std::string(argv[1]) == "--receiver") return receiver_main();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
