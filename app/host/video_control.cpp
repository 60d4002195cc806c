/*
 * Small helpers for the video settings: source names, frame rate limits, the shared control cells
 * and the encoder report as JSON.
 */
#include "app/host/video_control.h"

#include <algorithm>

namespace ondix::app::host {

std::string_view fonte_name(Fonte fonte) { return fonte == Fonte::padrao ? "padrao" : "tela"; }

// The match is exact and case-sensitive; other text gives no value, so the caller decides what to
// do.
std::optional<Fonte> parse_fonte(std::string_view name) {
  if (name == "padrao") return Fonte::padrao;
  if (name == "tela") return Fonte::tela;
  return std::nullopt;
}

std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 15, 60); }

// Clamping first rules out a division by zero: 0 counts as 15 and gives 66,666,666 ns, and 60
// gives 16,666,666 ns.
std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
  return std::chrono::nanoseconds(1'000'000'000LL / clamp_fps(fps));
}

// The rate is stored already clamped, and the cursor watch starts without a value.
VideoCells::VideoCells(boost::asio::any_io_executor ex, bool keyframe, std::uint32_t requested_fps)
    : keyframe_request(keyframe), fps(clamp_fps(requested_fps)), cursor_watch(ex, std::nullopt) {}

VideoControl new_video_control(boost::asio::any_io_executor ex, bool keyframe_request,
                               std::uint32_t requested_fps) {
  return std::make_shared<VideoCells>(ex, keyframe_request, requested_fps);
}

// The ordered type keeps the keys in the order they are added here.
nlohmann::ordered_json serialize_encoder_info(const EncoderInfo& info) {
  nlohmann::ordered_json j;
  j["encoder"] = info.encoder;
  j["hardware"] = info.hardware;
  j["width"] = info.width;
  j["height"] = info.height;
  return j;
}

}  // namespace ondix::app::host
