/*
 * Checks the error texts, the choice between hardware and software encoders, and the frame sizes
 * an encoder accepts. Fake backends that refuse or accept stand for hardware, so the order of
 * attempts can be checked without a GPU, while the software path runs the real OpenH264 encoder. A
 * scoped log capture shows which route was taken, since a hardware failure is not returned to the
 * caller.
 */
#include "encode/video_encoder.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "core/base/log.h"
#include "encode/fake_video_encoder.h"
#include "encode/hardware_encoder.h"
#include "encode/testing/desktop_scene.h"

namespace ondix::encode {
namespace {

// Collects the records of the "ondix_encode" target while a test runs.
class CapturedLog {
 public:
  CapturedLog() : logger_(ondix::log::get("ondix_encode")), sink_(std::make_shared<Sink>()) {
    // The logger is shared and outlives the test, so the destructor takes this same sink out
    // again; otherwise later tests would go on writing into it.
    logger_.sinks().push_back(sink_);
  }
  ~CapturedLog() {
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> warnings() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->warnings;
  }
  std::vector<std::string> infos() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->infos;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // A second lock besides the one in base_sink, which is not accessible from outside; the
    // getters take this one while they copy the lists.
    std::mutex mutex;
    std::vector<std::string> warnings, infos;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mutex);
      // The payload is the bare message without time or level, so tests can compare exact texts.
      // It is copied because the view is valid only during the call. Other levels are dropped.
      if (msg.level == spdlog::level::warn)
        warnings.emplace_back(msg.payload.data(), msg.payload.size());
      else if (msg.level == spdlog::level::info)
        infos.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_;
};

// The lambda holds its own copy of the reason, so the backend stays usable after the arguments are
// gone.
HardwareBackend refusing(std::string name, std::string why) {
  return {name, [why](const EncoderConfig&) -> EncodeResult<std::unique_ptr<VideoEncoder>> {
            return EncodeError::encoder(why);
          }};
}

// Builds a new fake on each call; its name tells a test which backend was chosen.
HardwareBackend accepting(std::string name) {
  return {name, [name](const EncoderConfig&) -> EncodeResult<std::unique_ptr<VideoEncoder>> {
            return std::unique_ptr<VideoEncoder>(std::make_unique<FakeVideoEncoder>(name, true));
          }};
}

const EncoderConfig k1080{1920, 1080, 60, 12000};

TEST(EncodeErrorText, DisplayAndDebugForms) {
  struct Case {
    EncodeError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {EncodeError::no_encoder(), "nenhum encoder H.264 disponível", "NoEncoder"},
      {EncodeError::size_mismatch({1920, 1080}, {1280, 720}),
       "dimensões do quadro mudaram: esperado (1920, 1080), recebido (1280, 720)",
       "SizeMismatch { expected: (1920, 1080), got: (1280, 720) }"},
      {EncodeError::encoder("MFT sem ICodecAPI"), "erro do encoder: MFT sem ICodecAPI",
       "Encoder(\"MFT sem ICodecAPI\")"},
      {EncodeError::encoder("a \"b\"\\\n"), "erro do encoder: a \"b\"\\\n",
       "Encoder(\"a \\\"b\\\"\\\\\\n\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ((EncoderConfig{1, 1, 60, 12000}).debug(),
            "EncoderConfig { width: 1, height: 1, fps: 60, bitrate_kbps: 12000 }");
}

// No hardware encoder on the machine is the ordinary case: said once, at INFO, with no error.
TEST(CreateVideoEncoder, WithoutHardwareUsesOpenH264AndSaysSoWithoutAnError) {
  // Must exist before the encoder is created, since only records written during its lifetime are
  // collected.
  CapturedLog log;
  auto encoder = create_video_encoder(k1080);
  // The streamed text is evaluated only on failure, so error() is not called on a successful
  // result.
  ASSERT_TRUE(encoder.ok()) << encoder.error().message();
  EXPECT_EQ((*encoder)->name(), "openh264 (software)");
  EXPECT_FALSE((*encoder)->is_hardware());
  EXPECT_EQ(log.warnings(), std::vector<std::string>{});
  EXPECT_EQ(log.infos(),
            std::vector<std::string>{"sem encoder H.264 de hardware; usando openh264"});
}

TEST(CreateVideoEncoder, OnePixelConfigIsRefusedByTheHardwarePath) {
  CapturedLog log;
  // The backend would accept anything, so ending up with software shows that the size check comes
  // before any backend is called. That is also why the single warning is the fallback one and no
  // backend is named as rejecting. OpenH264 itself takes the 1 × 1 configuration.
  auto encoder = create_video_encoder({1, 1, 60, 12000}, std::vector{accepting("gpu")});
  ASSERT_TRUE(encoder.ok());
  EXPECT_FALSE((*encoder)->is_hardware());
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"encoder H.264 de hardware indisponível, usando openh264 "
                                     "error=erro do encoder: configuração inválida: EncoderConfig "
                                     "{ width: 1, height: 1, fps: 60, bitrate_kbps: 12000 }"});
}

TEST(CreateVideoEncoder, FirstAcceptingBackendWinsInOrder) {
  CapturedLog log;
  // Both b and c would accept, so the name b proves that the search stops at the first success.
  // The one warning belongs to a; no fallback message follows.
  auto encoder = create_video_encoder(
      k1080, std::vector{refusing("a", "ocupado"), accepting("b"), accepting("c")});
  ASSERT_TRUE(encoder.ok());
  EXPECT_TRUE((*encoder)->is_hardware());
  EXPECT_EQ((*encoder)->name(), "b");
  EXPECT_EQ(log.warnings(), std::vector<std::string>{
                                "encoder de hardware rejeitado encoder=a error=erro do encoder: "
                                "ocupado"});
}

TEST(CreateVideoEncoder, AllBackendsRefusingFallsBackWithTheLastError) {
  CapturedLog log;
  auto encoder =
      create_video_encoder(k1080, std::vector{refusing("a", "primeiro"), refusing("b", "segundo")});
  ASSERT_TRUE(encoder.ok());
  EXPECT_FALSE((*encoder)->is_hardware());
  const auto warnings = log.warnings();
  // One warning for each of the two refusals plus the fallback message, which quotes only the last
  // error.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(
      warnings.back(),
      "encoder H.264 de hardware indisponível, usando openh264 error=erro do encoder: segundo");
}

TEST(CreateVideoEncoder, OddConfigAcceptsBothFrameSizes) {
  auto encoder = create_video_encoder({1367, 769, 60, 12000});
  ASSERT_TRUE(encoder.ok());
  // The same encoder receives both frames: the exact odd size it was configured with, then that
  // size rounded down to even, 1366 × 768.
  for (auto [w, h] : {std::pair{1367u, 769u}, std::pair{1366u, 768u}}) {
    testing::DesktopScene scene(w, h);
    auto out = (*encoder)->encode({scene.pixels(), w, h, scene.stride(), {}}, false);
    EXPECT_TRUE(out.ok()) << w << "x" << h << ": " << out.error().message();
  }
}

TEST(FrameViewOf, CapturedFrameShape) {
  // The members a captured frame carries, in its order.
  struct Captured {
    // The member order differs from FrameView, and width and height are unequal, so values taken
    // by position or swapped would show up below.
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds timestamp;
    std::uint32_t width, height, stride;
  } captured{std::vector<std::uint8_t>(4 * 3 * 2, 7), std::chrono::milliseconds(1500), 3, 2, 12};
  const FrameView view = frame_view(captured);
  // The same address means the view refers to the frame's bytes and has not copied them; 24 is 2
  // rows of 3 pixels at 4 bytes each.
  EXPECT_EQ(view.data.data(), captured.data.data());
  EXPECT_EQ(view.data.size(), 24u);
  EXPECT_EQ(view.width, 3u);
  EXPECT_EQ(view.height, 2u);
  EXPECT_EQ(view.stride, 12u);
  EXPECT_EQ(view.timestamp, std::chrono::milliseconds(1500));
}

TEST(CreateVideoEncoder, FrameOfAnotherSizeIsASizeMismatch) {
  auto encoder = create_video_encoder(k1080);
  ASSERT_TRUE(encoder.ok());
  testing::DesktopScene scene(1280, 720);
  auto out = (*encoder)->encode({scene.pixels(), 1280, 720, scene.stride(), {}}, false);
  ASSERT_FALSE(out.ok());
  // Equality covers kind, both sizes and text, so this also fixes which size is the expected one:
  // the configured size comes first.
  EXPECT_EQ(out.error(), EncodeError::size_mismatch({1920, 1080}, {1280, 720}));
  EXPECT_EQ(out.error().message(),
            "dimensões do quadro mudaram: esperado (1920, 1080), recebido (1280, 720)");
}

}  // namespace
}  // namespace ondix::encode
