#include "app/host/video_thread.h"

#include "app/host/frame_budget.h"

#include "core/base/log.h"
#include "encode/openh264_encoder.h"

#include <pthread.h>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace ondix::app::host {

namespace {

spdlog::logger& video_thread_log() { return ondix::log::get("ondix_viewer::app::video"); }

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFrameWait{50};
constexpr std::uint32_t kPatternWidth = 1280, kPatternHeight = 720;

void sleep_until(Clock::time_point t) {
  if (Clock::now() < t) std::this_thread::sleep_until(t);
}

// The capture and encoder of a running screen source; stops the duplication before releasing
// the encoder and the capture, on every way out.
struct ScreenResources {
  std::unique_ptr<capture::ScreenCapture> capture;
  std::unique_ptr<encode::VideoEncoder> encoder;
  bool duplicating = false;
  ~ScreenResources() {
    if (duplicating) capture->stop_duplication();
    encoder.reset();
    capture.reset();
  }
};

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

bool same_sample(const CursorSample& a, const CursorSample& b) {
  auto id = [](const CursorSample& s) { return s.shape ? s.shape->id() : 0u; };
  return a.visible == b.visible && id(a) == id(b) && a.x == b.x && a.y == b.y;
}

}  // namespace

ReportSender::~ReportSender() {
  if (channel_ && !sent_) channel_->close();
}

void ReportSender::send(StartReport report) {
  if (sent_ || !channel_) return;
  sent_ = true;
  channel_->try_send(boost::system::error_code{}, std::optional<StartReport>(std::move(report)));
}

// How many times in a row a picture the encoder skipped is offered again at once.
constexpr int kSkipRetries = 8;

bool send_encoded_frame(FrameSender& frames, VideoCells& cells, encode::EncodedFrame frame,
                        Clock::time_point captured_at) {
  OutgoingFrame out;
  out.duration = frame_interval(cells.fps.load());
  out.encoded_at = Clock::now();
  out.captured_at = captured_at;
  out.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.data));
  switch (frames.try_send(std::move(out))) {
    case FrameSender::Sent::receiver_gone:
      return false;
    case FrameSender::Sent::full:
      // The discarded frame leaves a gap the receiver cannot decode past: the next one is a key
      // frame.
      cells.dropped_frames.fetch_add(1);
      cells.keyframe_request.store(true);
      return true;
    case FrameSender::Sent::queued:
      return true;
  }
  return true;
}

std::optional<std::string> run_screen_source(VideoThreadInputs& in) {
  auto& cells = *in.control;
  ScreenResources res;
  {
    auto made = in.deps.make_capture ? in.deps.make_capture()
                                     : capture::create_screen_capture(in.deps.x_display);
    if (!made) return made.error().message();
    res.capture = std::move(*made);
  }
  auto listed = res.capture->list_displays();
  if (!listed) return listed.error().message();
  const std::vector<capture::Display> displays = std::move(*listed);
  const capture::Display* chosen = nullptr;
  for (const auto& d : displays) {
    if (in.display ? d.id == *in.display : d.primary) {
      chosen = &d;
      break;
    }
  }
  if (!chosen) return std::string("monitor não encontrado");
  if (auto started = res.capture->start_duplication(chosen->id); !started)
    return started.error().message();
  res.duplicating = true;

  const encode::EncoderConfig config{chosen->width, chosen->height, 60, 12000};
  {
    auto made = in.deps.make_screen_encoder ? in.deps.make_screen_encoder(config)
                                            : encode::create_video_encoder(config);
    if (!made) return made.error().message();
    res.encoder = std::move(made.value());
  }
  in.report.send(EncoderInfo{res.encoder->name(), displays, chosen->id, chosen->width,
                             chosen->height, res.encoder->is_hardware()});

  std::optional<capture::CapturedFrame> held;
  std::optional<CursorSample> last_sample;
  std::uint32_t current_kbps = 12000;
  auto deadline = Clock::now();
  auto last_sent = Clock::now();
  bool refreshed = false;      // the still picture was already sent again once
  bool idle_answered = false;  // an idle viewer's request was answered in this still period
  bool pending = false;        // a changed picture that the budget or the encoder held back
  FrameBudget budget;
  const float w = static_cast<float>(std::max<std::uint32_t>(chosen->width, 1));
  const float h = static_cast<float>(std::max<std::uint32_t>(chosen->height, 1));

  for (;;) {
    if (in.stop->load()) return std::nullopt;
    sleep_until(deadline);
    res.capture->set_compose_cursor(!cells.cursor_local.load());
    const auto timeout = (held && cells.keyframe_request.load())
                             ? std::chrono::nanoseconds(0)
                             : std::chrono::nanoseconds(kFrameWait);
    auto next = res.capture->next_frame(timeout);
    if (!next) return next.error().message();
    bool fresh = false;
    if (*next) {
      held = std::move(**next);
      fresh = true;
      refreshed = false;
      idle_answered = false;
    }
    const auto captured_at = Clock::now();

    if (auto state = res.capture->cursor_state()) {
      CursorSample sample{state->shape, clamp01(static_cast<float>(state->x) / w),
                          clamp01(static_cast<float>(state->y) / h), state->visible};
      if (!last_sample || !same_sample(*last_sample, sample)) {
        cells.cursor_watch.send(sample);
        last_sample = std::move(sample);
      }
    }

    const auto kbps = cells.bitrate_kbps.load();
    if (kbps != current_kbps) {
      if (auto err = res.encoder->set_bitrate(kbps))
        video_thread_log().warn("falha ao trocar a taxa de bits error={} kbps={}", err->message(),
                                kbps);
      else
        video_thread_log().debug("taxa de bits do vídeo kbps={}", kbps);
      current_kbps = kbps;
    }

    // A picture the budget holds is a change on its way, not a still screen: a request made while
    // it waits goes with it (on a narrow path a large frame can hold the next one for seconds).
    if (held && !fresh && !pending && captured_at - last_sent >= in.deps.idle_request_after &&
        cells.keyframe_request.load()) {
      if (idle_answered) {
        cells.keyframe_request.store(false);
        video_thread_log().debug("pedido de quadro-chave de visualizador ocioso ignorado");
      }
      idle_answered = true;
    }
    const bool refresh =
        held && !fresh && !refreshed && captured_at - last_sent >= in.deps.still_refresh;
    if (!held || (!fresh && !pending && !refresh && !cells.keyframe_request.load())) {
      if (in.frames.receiver_gone()) return std::nullopt;
      continue;
    }
    if (!budget.may_encode(captured_at, kbps)) {
      // The newest picture goes once the frames before it have left; a request waits with it.
      pending = true;
      if (in.frames.receiver_gone()) return std::nullopt;
      deadline = captured_at + frame_interval(cells.fps.load());
      continue;
    }
    pending = false;
    const bool force_key = cells.keyframe_request.exchange(false) || refresh;
    if (refresh) refreshed = true;
    auto encoded = res.encoder->encode(encode::frame_view(*held), force_key);
    // The encoder's rate control counts what a large frame overspent against the pictures that
    // follow it, whenever they come, not against the time that has passed, and skips them until it
    // is paid. After a pause the path has long carried that frame, yet the first change would be
    // skipped frame after frame; while the screen keeps changing, the next picture it codes is
    // several changes away from the last one (a page scrolled by several lines, coded almost anew)
    // and as large again, so that a scrolling page stayed at a few frames a second. A skipped
    // picture is offered again at once, a few times (each offer pays a frame's share); spacing
    // the frames on a narrow path is the frame budget's, by time.
    for (int tries = 1; encoded && !*encoded && tries < kSkipRetries; ++tries)
      encoded = res.encoder->encode(encode::frame_view(*held), force_key);
    if (!encoded) return encoded.error().message();
    if (*encoded) {
      budget.spent(captured_at, (*encoded)->data.size());
      if (!send_encoded_frame(in.frames, cells, std::move(**encoded), captured_at))
        return std::nullopt;
      last_sent = captured_at;
    } else {
      // The encoder's rate control skipped the picture. On a screen that has stopped changing no
      // later picture would carry the change (after a burst of large frames it is the first
      // change of the calm that gets skipped): the picture goes again at the next frame
      // interval, and a key frame asked for with it is still owed.
      pending = true;
      if (force_key) cells.keyframe_request.store(true);
    }
    deadline = captured_at + frame_interval(cells.fps.load());
  }
}

void draw_test_pattern(std::vector<std::uint8_t>& out, std::uint64_t n,
                       std::chrono::nanoseconds elapsed) {
  static constexpr std::uint8_t kBars[7][3] = {
      {0xC4, 0x7F, 0x02}, {0xED, 0x8D, 0x00}, {0xCF, 0xBF, 0x00}, {0xA4, 0xE1, 0x00},
      {0x5A, 0xB8, 0xFF}, {0x44, 0x44, 0xEF}, {0x66, 0x3E, 0x03}};
  const std::size_t stride = kPatternWidth * 4;
  out.resize(stride * kPatternHeight);
  const std::int64_t x = static_cast<std::int64_t>((8 * n) % kPatternWidth);
  // Rows 0..680 are all alike: draw one and copy it.
  std::uint8_t* row = out.data();
  for (std::uint32_t c = 0; c < kPatternWidth; ++c) {
    std::uint8_t* p = row + 4 * c;
    const std::int64_t dist = static_cast<std::int64_t>(c) - x;
    if (dist >= -5 && dist <= 5) {
      p[0] = p[1] = p[2] = 255;
    } else {
      const auto& bar = kBars[(7 * c) / kPatternWidth];
      p[0] = bar[0], p[1] = bar[1], p[2] = bar[2];
    }
    p[3] = 255;
  }
  for (std::uint32_t r = 1; r <= 680; ++r) std::memcpy(out.data() + r * stride, row, stride);
  const auto secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  std::uint8_t* band = out.data() + 681 * stride;
  for (std::uint32_t c = 0; c < kPatternWidth; ++c) {
    const std::uint32_t b = c / 80;
    const std::uint8_t v = ((secs >> (15 - b)) & 1) ? 255 : 32;
    std::uint8_t* p = band + 4 * c;
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  }
  for (std::uint32_t r = 682; r < kPatternHeight; ++r)
    std::memcpy(out.data() + r * stride, band, stride);
}

std::optional<std::string> run_test_pattern_source(VideoThreadInputs& in) {
  auto& cells = *in.control;
  const encode::EncoderConfig config{kPatternWidth, kPatternHeight, 60, 5000};
  std::unique_ptr<encode::VideoEncoder> encoder;
  {
    auto made = in.deps.make_pattern_encoder
                    ? in.deps.make_pattern_encoder(config)
                    : [&]() -> encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> {
      auto e = encode::new_openh264_encoder(config);
      if (!e) return e.error();
      return std::unique_ptr<encode::VideoEncoder>(std::move(e.value()));
    }();
    if (!made) return made.error().message();
    encoder = std::move(made.value());
  }
  in.report.send(
      EncoderInfo{"openh264 (software)", {}, std::nullopt, kPatternWidth, kPatternHeight, false});

  const auto start = Clock::now();
  auto next = start;
  std::vector<std::uint8_t> picture;
  for (std::uint64_t n = 0;; ++n) {
    if (in.stop->load()) return std::nullopt;
    const auto elapsed = Clock::now() - start;
    draw_test_pattern(picture, n, elapsed);
    const encode::FrameView view{picture, kPatternWidth, kPatternHeight, kPatternWidth * 4,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
    const auto captured_at = Clock::now();
    const bool force_key = cells.keyframe_request.exchange(false);
    auto encoded = encoder->encode(view, force_key);
    if (!encoded) return encoded.error().message();
    if (*encoded) {
      if (!send_encoded_frame(in.frames, cells, std::move(**encoded), captured_at))
        return std::nullopt;
    } else if (in.frames.receiver_gone()) {
      return std::nullopt;
    }
    next += frame_interval(cells.fps.load());
    const auto now = Clock::now();
    if (next > now)
      std::this_thread::sleep_until(next);
    else
      next = now;
  }
}

void video_thread_main(VideoThreadInputs inputs) {
  auto error =
      inputs.source == Fonte::tela ? run_screen_source(inputs) : run_test_pattern_source(inputs);
  if (error) {
    video_thread_log().error("fonte de vídeo parou error={}", *error);
    inputs.report.send(*error);
  }
  // Leaving releases the inputs: the frame queue ends for its receiver once it is empty.
}

rt::Task<VideoStartResult> start_video_thread(boost::asio::any_io_executor ex, Fonte source,
                                              std::optional<capture::DisplayId> display,
                                              VideoControl control, VideoSourceDeps deps,
                                              std::chrono::nanoseconds bound) {
  // The report and the timeout meet in one queue, so the first of them wins without cancelling
  // a wait.
  auto report = std::make_shared<ReportChannel>(ex, 2);
  auto [tx, rx] = make_frame_queue(ex);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> ended;
  VideoStartResult result;
  result.ended = ended.get_future().share();
  try {
    VideoThreadInputs inputs{display,        std::move(tx),        std::move(control),
                             stop,           ReportSender(report), source,
                             std::move(deps)};
    std::thread thread([inputs = std::move(inputs), ended = std::move(ended)]() mutable {
      pthread_setname_np(pthread_self(), "ondix-video");
      video_thread_main(std::move(inputs));
      ended.set_value();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    result.error = e.what();
    co_return result;
  }

  auto timer = std::make_shared<boost::asio::steady_timer>(ex, bound);
  timer->async_wait([report](boost::system::error_code ec) {
    if (!ec) report->try_send(boost::system::error_code{}, std::optional<StartReport>());
  });
  auto item = co_await rt::receive(*report);
  timer->cancel();
  report->close();

  if (!item) {
    result.error = "fonte de vídeo encerrou";
  } else if (!*item) {
    result.error = "fonte de vídeo não respondeu";
  } else if (auto* info = std::get_if<EncoderInfo>(&**item)) {
    result.started = VideoStarted{std::move(*info), std::move(rx), stop};
    co_return result;
  } else {
    result.error = std::get<std::string>(std::move(**item));
  }
  stop->store(true);
  co_return result;
}

}  // namespace ondix::app::host
