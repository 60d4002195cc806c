// The video thread "ondix-video" and its two sources.
//
// The screen source captures one display (capture/), encodes each fresh picture with the encoder
// the selection picks (encode/) and hands the access units to the frame queue; the test-pattern
// source draws a synthetic 1280 × 720 picture and encodes it with OpenH264. Either source runs
// until its stop flag is set, its frame queue's receiver is gone, or an error; a source that ended
// never restarts itself: the owner decides.
#pragma once

#include "app/host/frame_queue.h"
#include "app/host/video_control.h"
#include "capture/screen_capture.h"
#include "core/base/runtime.h"
#include "encode/video_encoder.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ondix::app::host {

// How a source reaches the platform; tests replace the parts they need. Empty members take the
// real ones: the X11 capture on `x_display` ($DISPLAY when empty), the encoder selection, and
// OpenH264 for the test pattern.
struct VideoSourceDeps {
  std::string x_display;
  std::function<ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError>()>
      make_capture;
  std::function<encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>>(
      const encode::EncoderConfig&)>
      make_screen_encoder;
  std::function<encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>>(
      const encode::EncoderConfig&)>
      make_pattern_encoder;
  // A still screen captures nothing new and so sends nothing; but a viewer that missed the last
  // frame (its first key frame came before its decoder was ready, or the frame's tail was lost
  // and no later frame shows the gap) would keep a wrong picture until something changed. So
  // once, this long after the screen went still, the held picture is sent again as a key frame;
  // after that nothing goes out until the screen changes or the viewer asks for a key frame.
  std::chrono::nanoseconds still_refresh = std::chrono::seconds(1);
  // A browser that decodes no frame for about 3 s while packets came within the last 5 s asks
  // for a key frame, and again 3 s after each answer: on a still screen, a full picture every few
  // seconds for as long as nobody touches it. A request that comes this long after the last
  // frame of a still screen is that wait running out, not a loss (a loss is asked for within
  // moments): the first such request of a still period is answered, the later ones are dropped,
  // and the browser stops asking once the stream has been quiet for its 5 s.
  std::chrono::nanoseconds idle_request_after = std::chrono::milliseconds(2500);
};

// The one-shot start report: the encoder's description, or why the source could not start.
using StartReport = std::variant<EncoderInfo, std::string>;
// What the starter waits on: a report, or nothing when its time bound ran out first.
using ReportChannel = rt::Queue<std::optional<StartReport>>;

class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<ReportChannel> channel) : channel_(std::move(channel)) {}
  ReportSender(ReportSender&&) noexcept = default;
  ReportSender& operator=(ReportSender&&) = delete;
  // Without a report sent, the waiting owner learns that the source ended without one.
  ~ReportSender();
  // At most once; later calls (and a report nobody waits for) are ignored.
  void send(StartReport report);
  bool sent() const { return sent_; }

 private:
  std::shared_ptr<ReportChannel> channel_;
  bool sent_ = false;
};

struct VideoThreadInputs {
  std::optional<capture::DisplayId> display;  // screen source: the display asked for
  FrameSender frames;
  VideoControl control;
  std::shared_ptr<std::atomic<bool>> stop;
  ReportSender report;
  Fonte source = Fonte::tela;
  VideoSourceDeps deps;
};

// The thread's body: runs the source; an error is logged and, before any report, reported.
void video_thread_main(VideoThreadInputs inputs);

// Each returns the error's display text, or nothing on a normal end.
std::optional<std::string> run_screen_source(VideoThreadInputs& inputs);
std::optional<std::string> run_test_pattern_source(VideoThreadInputs& inputs);

// Hands one encoded frame to the queue without waiting; a full queue discards it and counts it
// in `dropped_frames`. False when the receiver is gone.
bool send_encoded_frame(FrameSender& frames, VideoCells& cells, encode::EncodedFrame frame,
                        std::chrono::steady_clock::time_point captured_at);

// Draws test-pattern picture `n` (BGRA, 1280 × 720, stride 5120) into `out` at `elapsed`.
void draw_test_pattern(std::vector<std::uint8_t>& out, std::uint64_t n,
                       std::chrono::nanoseconds elapsed);

// A started video thread, as its owner holds it.
struct VideoStarted {
  EncoderInfo info;
  FrameReceiver frames;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct VideoStartResult {
  std::optional<VideoStarted> started;
  std::string error;  // when `started` is empty
  // Ready once the thread has released its capture, encoder and queue and is about to exit (also
  // after a failed start); lets an owner that is going away wait, with a bound, for the thread.
  std::shared_future<void> ended;
};

inline constexpr std::chrono::seconds kVideoStartBound{5};

// Creates the frame queue, the stop flag and the report, starts the detached thread and waits
// at most `bound` for the report. Failures: the report's error text, "fonte de vídeo não
// respondeu" (no report in time; the thread is told to stop), "fonte de vídeo encerrou" (it
// ended without a report), or the thread error's text.
rt::Task<VideoStartResult> start_video_thread(boost::asio::any_io_executor ex, Fonte source,
                                              std::optional<capture::DisplayId> display,
                                              VideoControl control, VideoSourceDeps deps = {},
                                              std::chrono::nanoseconds bound = kVideoStartBound);

}  // namespace ondix::app::host
