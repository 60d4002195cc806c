// What a host session (or the streaming test page) shares with its video thread.
//
// The thread "ondix-video" runs one source (the screen or the test pattern) and talks to its
// owner only through these cells, its stop flag, a one-shot start report and the frame queue
// (frame_queue.h). Every cell is one atomic, read and written with single loads and stores; no
// order between cells is relied on. A restarted video thread receives the same cells.
#pragma once

#include "capture/cursor_image.h"
#include "capture/display.h"
#include "core/base/channels.h"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::app::host {

// The kind of video source; its JSON form is its name.
enum class Fonte { padrao, tela };

std::string_view fonte_name(Fonte fonte);
std::optional<Fonte> parse_fonte(std::string_view name);

// The pointer as the screen source last published it. `x` and `y` are the hotspot divided by the
// display's width and height, clamped to 0..1.
struct CursorSample {
  capture::SharedCursorImage shape;
  float x = 0, y = 0;
  bool visible = false;
};

struct VideoCells {
  VideoCells(boost::asio::any_io_executor ex, bool keyframe, std::uint32_t requested_fps);

  // Set by the session to ask for a key frame; the source clears it when it encodes one.
  std::atomic<bool> keyframe_request;
  // The requested frame rate; the source paces at clamp(fps, 15, 60).
  std::atomic<std::uint32_t> fps;
  // The encoder's target; a host session keeps it at the estimate of the link (host_link.h).
  std::atomic<std::uint32_t> bitrate_kbps{12000};
  // The estimate is still looking for the path's rate (BandwidthEstimator::probing).
  std::atomic<bool> probing_path{false};
  // The viewer draws the pointer itself: the screen source leaves it out of the picture.
  std::atomic<bool> cursor_local{false};
  // Encoded frames discarded because the frame queue was full (cumulative).
  std::atomic<std::uint64_t> dropped_frames{0};
  // The latest pointer sample (none before the first); written by the screen source.
  rt::Watch<std::optional<CursorSample>> cursor_watch;
};
using VideoControl = std::shared_ptr<VideoCells>;

// `requested_fps` clamped to 15..60, bitrate 12000 kbps, pointer drawn into the video.
VideoControl new_video_control(boost::asio::any_io_executor ex, bool keyframe_request,
                               std::uint32_t requested_fps);

// clamp(fps, 15, 60) and the interval between frames at that rate (integer nanoseconds).
std::uint32_t clamp_fps(std::uint32_t fps);
std::chrono::nanoseconds frame_interval(std::uint32_t fps);

// The start report of a source that started.
struct EncoderInfo {
  std::string encoder;
  std::vector<capture::Display> displays;  // screen source: every display listed at start
  std::optional<capture::DisplayId> display;
  std::uint32_t width = 0, height = 0;
  bool hardware = false;
};

// {"encoder", "hardware", "width", "height"} in that order.
nlohmann::ordered_json serialize_encoder_info(const EncoderInfo& info);

// One encoded access unit on its way to the frame sender.
struct OutgoingFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;  // Annex B
  std::chrono::nanoseconds duration{0};                   // the nominal interval at hand-off
  std::chrono::steady_clock::time_point captured_at;
  std::chrono::steady_clock::time_point encoded_at;
};

}  // namespace ondix::app::host
