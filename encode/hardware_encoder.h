// Hardware H.264 encoders and the selection that prefers them.
//
// A backend is one hardware encoder the platform offers; its `create` sets the encoder up for a
// configuration or says why it cannot. This build registers no backend (there is no hardware
// encoder interface on this platform), so the selection always falls back to OpenH264; tests
// drive the selection with fake backends.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "encode/video_encoder.h"

namespace ondix::encode {

struct HardwareBackend {
  std::string name;
  std::function<EncodeResult<std::unique_ptr<VideoEncoder>>(const EncoderConfig&)> create;
};

// The hardware encoders of this platform, in the platform's order. Empty here.
std::span<const HardwareBackend> platform_hardware_backends();

// Tries every backend in order and returns the first encoder that accepts the whole set-up.
// A configuration below 2 × 2 pixels or at 0 fps is refused before any backend is tried
// (`Encoder` "configuração inválida: <config debug form>"); no backend gives `NoEncoder`; when
// every backend refuses, the last refusal is returned. Each refusal is logged as a warning.
EncodeResult<std::unique_ptr<VideoEncoder>> new_hardware_encoder(
    const EncoderConfig& config, std::span<const HardwareBackend> backends);

// `create_video_encoder` with an explicit list of hardware backends.
EncodeResult<std::unique_ptr<VideoEncoder>> create_video_encoder(
    const EncoderConfig& config, std::span<const HardwareBackend> backends);

}  // namespace ondix::encode
