#include "encode/openh264_encoder.h"

#include <fmt/format.h>
#include <sched.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace ondix::encode {
namespace {

constexpr const char* kMaxResolutionText =
    "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

const char* return_name(int code) {
  switch (code) {
    case cmInitParaError:
      return "cmInitParaError";
    case cmUnknownReason:
      return "cmUnknownReason";
    case cmMallocMemeError:
      return "cmMallocMemeError";
    case cmInitExpected:
      return "cmInitExpected";
    case cmUnsupportedData:
      return "cmUnsupportedData";
    default:
      return "código desconhecido";
  }
}

// OpenH264 reports failures as bare return codes; the text names the call and the code.
EncodeError native_error(const char* operation, int code) {
  return EncodeError::encoder(fmt::format("{}: {} ({})", operation, return_name(code), code));
}

}  // namespace

std::uint16_t openh264_worker_threads(std::optional<unsigned> processors) {
  if (!processors || *processors < 2) return 1;
  if (*processors < 8) return static_cast<std::uint16_t>(*processors / 2);
  return 4;
}

std::uint16_t openh264_slice_count(std::uint32_t width, std::uint32_t height,
                                   std::uint16_t worker_threads) {
  constexpr std::uint64_t kAreaPerSlice = 1920 * 1080;
  const std::uint64_t area = static_cast<std::uint64_t>(width) * height;
  const std::uint64_t wanted =
      std::max<std::uint64_t>(1, (area + kAreaPerSlice - 1) / kAreaPerSlice);
  return static_cast<std::uint16_t>(
      std::min<std::uint64_t>(wanted, std::max<std::uint16_t>(worker_threads, 1)));
}

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return n;
  return std::nullopt;
}

class OpenH264Session {
 public:
  OpenH264Session(ISVCEncoder* encoder, std::uint64_t target_bps, std::uint16_t worker_threads)
      : encoder_(encoder), target_bps_(target_bps), worker_threads_(worker_threads) {
    std::memset(&params_, 0, sizeof(params_));
  }
  ~OpenH264Session() {
    if (initialised_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  OpenH264Session(const OpenH264Session&) = delete;
  OpenH264Session& operator=(const OpenH264Session&) = delete;

  ISVCEncoder* encoder() { return encoder_; }
  SEncParamExt& params() { return params_; }

  // A running instance takes the new rate in place (the stream goes on, no new key frame); one
  // not started yet starts with it.
  EncodeStatus set_target(std::uint64_t bps) {
    if (bps > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      return EncodeError::encoder(
          fmt::format("taxa de bits acima do limite do openh264: {} bit/s", bps));
    }
    target_bps_ = bps;
    if (!initialised_) return std::nullopt;
    SBitrateInfo info{SPATIAL_LAYER_ALL, static_cast<int>(bps)};
    // The layer's maximum first when the rate rises, last when it falls: the library refuses a
    // target above the maximum. The maximum is the layer's own: set for all layers, it is the
    // stream's overall maximum, and the layer's stays where it was.
    SBitrateInfo layer_max{SPATIAL_LAYER_0, static_cast<int>(bps)};
    const bool rising = info.iBitrate > params_.sSpatialLayers[0].iMaxSpatialBitrate;
    for (int step = 0; step < 2; ++step) {
      const bool max_now = (step == 0) == rising;
      const auto option = max_now ? ENCODER_OPTION_MAX_BITRATE : ENCODER_OPTION_BITRATE;
      if (int rc = encoder_->SetOption(option, max_now ? &layer_max : &info);
          rc != cmResultSuccess) {
        return native_error(
            max_now ? "SetOption(ENCODER_OPTION_MAX_BITRATE)" : "SetOption(ENCODER_OPTION_BITRATE)",
            rc);
      }
    }
    params_.iTargetBitrate = info.iBitrate;
    params_.sSpatialLayers[0].iSpatialBitrate = info.iBitrate;
    params_.sSpatialLayers[0].iMaxSpatialBitrate = info.iBitrate;
    return std::nullopt;
  }
  bool initialised() const { return initialised_; }
  std::uint16_t worker_threads() const { return worker_threads_; }

  // Sets the picture size and starts the encoder; the first picture's size holds from then on.
  EncodeStatus initialise(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    const std::uint32_t shorter = std::min(width, height);
    if (longer > 3840 || shorter > 2160) return EncodeError::encoder(kMaxResolutionText);
    if (target_bps_ > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      return EncodeError::encoder(
          fmt::format("taxa de bits acima do limite do openh264: {} bit/s", target_bps_));
    }
    const int bps = static_cast<int>(target_bps_);
    params_.iPicWidth = static_cast<int>(width);
    params_.iPicHeight = static_cast<int>(height);
    params_.iTargetBitrate = bps;
    SSpatialLayerConfig& layer = params_.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width);
    layer.iVideoHeight = static_cast<int>(height);
    layer.iSpatialBitrate = bps;
    layer.iMaxSpatialBitrate = bps;
    // The worker count set at build time bounds the slices; with several, one worker per slice.
    const std::uint16_t slices = openh264_slice_count(width, height, worker_threads_);
    if (slices > 1) {
      layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      layer.sSliceArgument.uiSliceNum = slices;
      params_.iMultipleThreadIdc = slices;
    }
    if (int rc = encoder_->InitializeExt(&params_); rc != cmResultSuccess) {
      return native_error("InitializeExt", rc);
    }
    initialised_ = true;
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    int format = videoFormatI420;
    if (int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != cmResultSuccess) {
      return native_error("SetOption(ENCODER_OPTION_DATAFORMAT)", rc);
    }
    return std::nullopt;
  }

 private:
  ISVCEncoder* encoder_;
  SEncParamExt params_;
  std::uint64_t target_bps_;
  std::uint16_t worker_threads_;
  bool initialised_ = false;
};

void OpenH264SessionDeleter::operator()(OpenH264Session* session) const { delete session; }

EncodeResult<OpenH264SessionPtr> build_openh264_encoder(std::uint32_t fps,
                                                        std::uint32_t bitrate_kbps) {
  return build_openh264_encoder(fps, bitrate_kbps, openh264_worker_threads(available_processors()));
}

EncodeResult<OpenH264SessionPtr> build_openh264_encoder(std::uint32_t fps,
                                                        std::uint32_t bitrate_kbps,
                                                        std::uint16_t worker_threads) {
  ISVCEncoder* raw = nullptr;
  if (int rc = WelsCreateSVCEncoder(&raw); rc != 0 || raw == nullptr) {
    return native_error("WelsCreateSVCEncoder", rc != 0 ? rc : cmMallocMemeError);
  }
  // Saturated like the other encoder; OpenH264's signed field refuses more at initialisation.
  const std::uint64_t bps = std::min<std::uint64_t>(static_cast<std::uint64_t>(bitrate_kbps) * 1000,
                                                    std::numeric_limits<std::uint32_t>::max());
  OpenH264SessionPtr session(new OpenH264Session(raw, bps, worker_threads));
  SEncParamExt& p = session->params();
  if (int rc = raw->GetDefaultParams(&p); rc != cmResultSuccess) {
    return native_error("GetDefaultParams", rc);
  }
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.fFrameRate = static_cast<float>(fps);
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // What bgra_to_yuv420 produces. Without it decoders pick a matrix by their own rules, and
  // BT.601 (a common guess) shifts every colour.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_BT709;
  layer.uiColorMatrix = CM_BT709;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = worker_threads;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = false;
  return session;
}

OpenH264Encoder::OpenH264Encoder(OpenH264SessionPtr session, const EncoderConfig& config)
    : session_(std::move(session)),
      width_(config.width & ~1u),
      height_(config.height & ~1u),
      fps_(config.fps),
      bitrate_kbps_(config.bitrate_kbps),
      kernel_(best_kernel()),
      pace_(config.fps) {}

OpenH264Encoder::~OpenH264Encoder() = default;

EncodeResult<std::optional<EncodedFrame>> OpenH264Encoder::encode(const FrameView& frame,
                                                                  bool force_key) {
  if (width_ != (frame.width & ~1u) || height_ != (frame.height & ~1u)) {
    return EncodeError::size_mismatch({width_, height_}, {frame.width, frame.height});
  }
  // The frame's bytes must cover the rows read; a short buffer would be read past its end.
  if (!bgra_layout_ok(frame.data, width_, height_, frame.stride)) {
    return EncodeError::encoder("quadro BGRA menor que largura × altura");
  }

  ISVCEncoder* encoder = session_->encoder();
  const std::optional<float> new_pace = pace_.observe(frame.timestamp);
  if (!session_->initialised()) {
    // Before any pixel work: a refused size costs nothing.
    if (auto error = start_instance()) return *error;
  } else if (new_pace) {
    float rate = *new_pace;
    // A refusal leaves the previous rate; the stream is still valid.
    encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
  }

  // Straight to the planar picture the encoder takes: the same samples as the NV12 picture split
  // into U and V, without the intermediate buffer.
  const std::size_t luma = static_cast<std::size_t>(width_) * height_;
  const std::size_t chroma = static_cast<std::size_t>(width_ / 2) * (height_ / 2);
  y_plane_.resize(luma);
  u_plane_.resize(chroma);
  v_plane_.resize(chroma);
  bgra_to_i420(frame.data.data(), width_, height_, frame.stride,
               {y_plane_.data(), u_plane_.data(), v_plane_.data(), width_, width_ / 2}, kernel_);

  SSourcePicture picture;
  std::memset(&picture, 0, sizeof(picture));
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(width_);
  picture.iPicHeight = static_cast<int>(height_);
  picture.iStride[0] = static_cast<int>(width_);
  picture.iStride[1] = static_cast<int>(width_ / 2);
  picture.iStride[2] = static_cast<int>(width_ / 2);
  picture.pData[0] = y_plane_.data();
  picture.pData[1] = u_plane_.data();
  picture.pData[2] = v_plane_.data();
  // In milliseconds, OpenH264's unit; its time-based bitrate checks need real times.
  picture.uiTimeStamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(frame.timestamp).count();

  if (force_key) encoder->ForceIntraFrame(true);

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  int rc = encoder->EncodeFrame(&picture, &info);
  if (rc == cmMallocMemeError) {
    // The picture outgrew the bitstream buffer OpenH264 sizes from the picture (1.5 bytes a
    // pixel): a screen of noise at the fine quantiser a calm screen leaves behind. The library has
    // torn its instance down. Started again at the present rate, its rate control begins at a
    // quantiser fit for that rate, and the picture goes as the new stream's key frame.
    if (auto error = start_instance()) return *error;
    std::memset(&info, 0, sizeof(info));
    rc = encoder->EncodeFrame(&picture, &info);
  }
  if (rc != cmResultSuccess) return native_error("EncodeFrame", rc);
  switch (info.eFrameType) {
    case videoFrameTypeIDR:
    case videoFrameTypeI:
    case videoFrameTypeP:
    case videoFrameTypeIPMixed:
      break;
    default:  // invalid, skipped by the rate control, or unknown: no output, not an error
      return std::optional<EncodedFrame>{};
  }

  EncodedFrame out;
  out.timestamp = frame.timestamp;
  out.keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  const int layers = std::min(info.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return std::optional<EncodedFrame>{std::move(out)};
}

EncodeStatus OpenH264Encoder::start_instance() {
  if (auto error = session_->initialise(width_, height_)) return error;
  // A rebuilt instance starts at the nominal rate.
  float rate = pace_.applied();
  if (rate != static_cast<float>(fps_))
    session_->encoder()->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
  return std::nullopt;
}

EncodeStatus OpenH264Encoder::set_bitrate(std::uint32_t kbps) {
  if (kbps == bitrate_kbps_) return std::nullopt;
  const std::uint64_t bps = std::min<std::uint64_t>(static_cast<std::uint64_t>(kbps) * 1000,
                                                    std::numeric_limits<std::uint32_t>::max());
  if (auto error = session_->set_target(bps)) return error;
  bitrate_kbps_ = kbps;
  return std::nullopt;
}

EncodeResult<std::unique_ptr<OpenH264Encoder>> new_openh264_encoder(const EncoderConfig& config) {
  auto session = build_openh264_encoder(config.fps, config.bitrate_kbps);
  if (!session.ok()) return session.error();
  return std::make_unique<OpenH264Encoder>(std::move(*session), config);
}

}  // namespace ondix::encode
