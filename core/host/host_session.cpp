/*
 * Holds the parts of the session that need no peer connection: sorting controller input from other
 * control messages, naming channels, wording errors and stepping the video clock. None keeps state
 * of its own; the clock works on the origin and tick count its caller passes in, so calls sharing
 * that pair must not overlap.
 */
#include "core/host/host_session.h"

#include <fmt/format.h>

namespace ondix::host {

bool is_controller_input(const protocol::ControlMessage& m) {
  return std::holds_alternative<protocol::Key>(m) ||
         std::holds_alternative<protocol::MouseButton>(m) ||
         std::holds_alternative<protocol::MouseWheel>(m);
}

std::string_view channel_label(DataChannelKind kind) {
  switch (kind) {
    case DataChannelKind::Control:
      return "control";
    case DataChannelKind::Pointer:
      return "pointer";
    case DataChannelKind::File:
      return "file";
  }
  // Reached only by a value outside the enum, as after the switch in `text()`.
  return "?";
}

std::string HostSessionError::text() const {
  using K = Kind;
  switch (kind) {
    case K::WebRtc:
      return fmt::format("webrtc: {}", detail);
    case K::NoRuntime:
      return "webrtc sem runtime assíncrono (o recurso de runtime da compilação está desligado?)";
    case K::InvalidIceUrl:
      return fmt::format("URL de servidor ICE inválida: {}", detail);
    case K::TurnTls:
      return fmt::format("configuração TLS do TURN: {}", detail);
    case K::ChannelNotOpen:
      return fmt::format("canal `{}` não está aberto", detail);
    case K::VideoNotNegotiated:
      return "vídeo ainda não negociado (chame set_answer antes)";
    case K::OfferNotCreated:
      return "oferta ainda não criada";
    case K::Json:
      return fmt::format("serialização JSON: {}", detail);
    case K::Io:
      return fmt::format("E/S: {}", detail);
    case K::SessionClosed:
      return "sessão encerrada";
    case K::FrameDropped:
      return "quadro descartado: fila do vídeo cheia";
  }
  return detail;
}

ClockStep step_video_clock(std::optional<std::chrono::steady_clock::time_point>& origin,
                           std::uint64_t& ticks_sent,
                           std::chrono::steady_clock::time_point captured_at) {
  if (!origin) {
    origin = captured_at;
    ticks_sent = 0;
    return {0, 0};
  }
  // A frame captured before the origin counts as zero elapsed time.
  const auto elapsed =
      captured_at > *origin ? captured_at - *origin : std::chrono::steady_clock::duration::zero();
  // In 64 bits the product with 90000 would overflow after about 57 hours of session.
  const auto ns = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // Ticks are taken from the origin, not from the previous frame, so rounding does not build up:
  // frames at 33,333,333 ns and 50,000,000 ns give 2999 and 4500, a gap of 1501.
  const auto t = static_cast<std::uint64_t>(ns * 90000u / 1000000000u);
  // A frame older than the last one adds nothing and repeats its tick count.
  const std::uint64_t gap = t >= ticks_sent ? t - ticks_sent : 0;
  ticks_sent += gap;
  return {gap, ticks_sent};
}

}  // namespace ondix::host
