/*
 * Chooses an H.264 encoder for a configuration and words the errors met on the way. Hardware
 * backends are tried in list order and the first that succeeds is used; otherwise OpenH264 is
 * created and the hardware error survives only in the log. The two text forms of an error serve
 * different readers: message gives the display text, debug a structural form with escaped strings.
 */
#include "encode/video_encoder.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "encode/hardware_encoder.h"
#include "encode/openh264_encoder.h"

namespace ondix::encode {
namespace {

std::string tuple(FrameSize size) { return fmt::format("({}, {})", size.first, size.second); }

// A text in double quotes with quotes, backslashes and control characters escaped, the way the
// structural forms print texts.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied through unchanged.
  for (unsigned char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string EncoderConfig::debug() const {
  return fmt::format("EncoderConfig {{ width: {}, height: {}, fps: {}, bitrate_kbps: {} }}", width,
                     height, fps, bitrate_kbps);
}

std::string EncodeError::message() const {
  switch (kind_) {
    case Kind::NoEncoder:
      return "nenhum encoder H.264 disponível";
    case Kind::SizeMismatch:
      return fmt::format("dimensões do quadro mudaram: esperado {}, recebido {}", tuple(expected_),
                         tuple(got_));
    case Kind::Encoder:
      return "erro do encoder: " + text_;
  }
  return {};
}

std::string EncodeError::debug() const {
  switch (kind_) {
    case Kind::NoEncoder:
      return "NoEncoder";
    case Kind::SizeMismatch:
      return fmt::format("SizeMismatch {{ expected: {}, got: {} }}", tuple(expected_), tuple(got_));
    case Kind::Encoder:
      return "Encoder(" + quoted(text_) + ")";
  }
  return {};
}

// With an empty list, the one-argument create_video_encoder goes to OpenH264.
std::span<const HardwareBackend> platform_hardware_backends() { return {}; }

EncodeResult<std::unique_ptr<VideoEncoder>> new_hardware_encoder(
    const EncoderConfig& config, std::span<const HardwareBackend> backends) {
  // Sizes are rounded down to even numbers, so a side of 1 would become 0. This test precedes the
  // one for an empty list, so a bad configuration is reported as such even without backends.
  if (config.width < 2 || config.height < 2 || config.fps == 0) {
    return EncodeError::encoder("configuração inválida: " + config.debug());
  }
  if (backends.empty()) return EncodeError::no_encoder();
  static auto& log = ondix::log::get("ondix_encode");
  std::optional<EncodeError> last;
  for (const HardwareBackend& backend : backends) {
    auto made = backend.create(config);
    if (made.ok()) return made;
    log.warn("encoder de hardware rejeitado encoder={} error={}", backend.name,
             made.error().message());
    // Only the latest refusal is kept for the caller; earlier ones are in the log.
    last = made.error();
  }
  // Set by now: the list is not empty and each backend that did not return has stored its error.
  return *last;
}

EncodeResult<std::unique_ptr<VideoEncoder>> create_video_encoder(
    const EncoderConfig& config, std::span<const HardwareBackend> backends) {
  auto hardware = new_hardware_encoder(config, backends);
  if (hardware.ok()) return hardware;
  static auto& log = ondix::log::get("ondix_encode");
  // Without any hardware encoder on this machine the software one is the ordinary choice, not a
  // failure; a hardware encoder that exists and refused is worth a warning.
  if (backends.empty())
    log.info("sem encoder H.264 de hardware; usando openh264");
  else
    log.warn("encoder H.264 de hardware indisponível, usando openh264 error={}",
             hardware.error().message());
  auto software = new_openh264_encoder(config);
  // If both paths fail, the caller gets the software error.
  if (!software.ok()) return software.error();
  return std::unique_ptr<VideoEncoder>(std::move(*software));
}

EncodeResult<std::unique_ptr<VideoEncoder>> create_video_encoder(const EncoderConfig& config) {
  return create_video_encoder(config, platform_hardware_backends());
}

}  // namespace ondix::encode
