#include "encode/openh264_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "encode/testing/desktop_scene.h"
#include "encode/testing/h264_probe.h"

namespace ondix::encode {
namespace {

using namespace std::chrono_literals;
using testing::DesktopScene;
using testing::H264Decoder;

std::unique_ptr<OpenH264Encoder> make(EncoderConfig config) {
  auto encoder = new_openh264_encoder(config);
  if (!encoder.ok()) {
    ADD_FAILURE() << encoder.error().message();
    return nullptr;
  }
  return std::move(*encoder);
}

FrameView view(const DesktopScene& scene, std::chrono::nanoseconds at = {}) {
  return {scene.pixels(), scene.width(), scene.height(), scene.stride(), at};
}

// Encodes until the encoder gives output (rate control may skip) and returns it.
EncodedFrame encode_one(OpenH264Encoder& encoder, const FrameView& frame, bool force_key) {
  auto out = encoder.encode(frame, force_key);
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out.ok() && out->has_value()) << "no output";
  if (!out.ok() || !out->has_value()) return {};
  return std::move(**out);
}

std::optional<testing::SpsInfo> sps_of(const EncodedFrame& frame) {
  for (auto nal : testing::split_annexb(frame.data)) {
    if (!nal.empty() && (nal[0] & 0x1F) == 7) return testing::parse_sps(nal);
  }
  return std::nullopt;
}

double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * double(a[i] - b[i]);
  const double mse = se / a.size();
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(OpenH264Workers, ThreadCountFollowsProcessorCount) {
  const std::pair<std::optional<unsigned>, std::uint16_t> cases[] = {
      {std::nullopt, 1}, {0u, 1}, {1u, 1}, {2u, 1}, {3u, 1},
      {4u, 2},           {6u, 3}, {7u, 3}, {8u, 4}, {16u, 4}};
  for (auto [n, want] : cases) EXPECT_EQ(openh264_worker_threads(n), want);
}

TEST(OpenH264Workers, SliceCountFollowsAreaBoundedByWorkers) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t workers, slices;
  };
  const Case cases[] = {
      {1280, 720, 4, 1},  {1920, 1080, 4, 1}, {1920, 1200, 4, 2}, {2560, 1440, 4, 2},
      {2560, 1440, 1, 1}, {3840, 2160, 4, 4}, {2160, 3840, 4, 4}, {3840, 2160, 3, 3},
      {3840, 2160, 0, 1}, {64, 64, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openh264_slice_count(c.w, c.h, c.workers), c.slices)
        << c.w << "x" << c.h << " with " << c.workers;
  }
}

TEST(OpenH264Encoder, RoundTripDecodesAtTheEncodedSize) {
  auto encoder = make({320, 240, 60, 2000});
  ASSERT_TRUE(encoder);
  H264Decoder decoder;
  DesktopScene scene(320, 240);
  for (int i = 0; i < 10; ++i) {
    const EncodedFrame frame = encode_one(*encoder, view(scene, i * 33ms), false);
    ASSERT_FALSE(frame.data.empty());
    EXPECT_EQ(frame.timestamp, i * 33ms);
    EXPECT_EQ(frame.keyframe, i == 0) << i;
    ASSERT_GE(frame.data.size(), 4u);
    EXPECT_TRUE(frame.data[0] == 0 && frame.data[1] == 0 &&
                (frame.data[2] == 1 || (frame.data[2] == 0 && frame.data[3] == 1)));
    auto picture = decoder.decode(frame.data);
    ASSERT_TRUE(picture) << i;
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
    auto ours = bgra_to_yuv420(scene.pixels(), 320, 240, scene.stride());
    ours.resize(320 * 240);
    EXPECT_GT(luma_psnr(picture->y, ours), 30.0) << i;
    scene.step();
  }
}

TEST(OpenH264Encoder, FirstFrameCarriesBaselineParameterSets) {
  auto encoder = make({320, 240, 60, 2000});
  ASSERT_TRUE(encoder);
  DesktopScene scene(320, 240);
  const EncodedFrame frame = encode_one(*encoder, view(scene), false);
  const auto sps = sps_of(frame);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->profile_idc, 66u);
  EXPECT_EQ(sps->width, 320u);
  EXPECT_EQ(sps->height, 240u);
}

TEST(OpenH264Encoder, StreamDeclaresBt709LimitedRange) {
  // The conversion's matrix and range, so that a decoder does not guess another one.
  auto encoder = make({320, 240, 60, 2000});
  ASSERT_TRUE(encoder);
  DesktopScene scene(320, 240);
  const auto sps = sps_of(encode_one(*encoder, view(scene), false));
  ASSERT_TRUE(sps);
  EXPECT_TRUE(sps->video_signal_type);
  EXPECT_FALSE(sps->full_range);
  ASSERT_TRUE(sps->colour_description);
  EXPECT_EQ(sps->colour_primaries, 1u);
  EXPECT_EQ(sps->transfer, 1u);
  EXPECT_EQ(sps->matrix, 1u);
}

// The encoder is built for 60 fps as the screen source builds it, while pictures arrive at the
// pace below; content that asks for more than the budget must still get about the configured
// bitrate, not the share a 60 fps budget would give.
TEST(OpenH264Encoder, DeliversTheConfiguredBitrateAtSlowerPaces) {
  constexpr std::uint32_t kKbps = 400;
  for (std::uint32_t pace : {15u, 30u}) {
    auto encoder = make({320, 240, 60, kKbps});
    ASSERT_TRUE(encoder);
    DesktopScene scene(320, 240);
    const int seconds = 4;
    std::size_t bytes = 0;
    for (std::uint32_t i = 0; i < pace * seconds; ++i) {
      scene.step(8, 160);
      auto out = encoder->encode(view(scene, i * 1'000'000'000ns / pace), false);
      ASSERT_TRUE(out.ok()) << out.error().message();
      if (out->has_value()) bytes += (*out)->data.size();
    }
    const double measured_kbps = bytes * 8.0 / 1000.0 / seconds;
    EXPECT_GT(measured_kbps, 0.75 * kKbps) << pace << " fps";
    EXPECT_LT(measured_kbps, 1.25 * kKbps) << pace << " fps";
  }
}

TEST(OpenH264Encoder, OddConfigEncodesTheEvenSize) {
  auto encoder = make({1367, 769, 60, 12000});
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->width(), 1366u);
  EXPECT_EQ(encoder->height(), 768u);
  H264Decoder decoder;
  DesktopScene odd(1367, 769);
  auto picture = decoder.decode(encode_one(*encoder, view(odd), false).data);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1366u);
  EXPECT_EQ(picture->height, 768u);
  DesktopScene even(1366, 768);
  EXPECT_TRUE(encoder->encode(view(even), false).ok());

  DesktopScene wider(1368, 768);
  auto refused = encoder->encode(view(wider), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EncodeError::size_mismatch({1366, 768}, {1368, 768}));
}

// A picture that hardly compresses, after a calm one has let the quantiser fall, can outgrow the
// bitstream buffer OpenH264 sizes from the picture (1.5 bytes a pixel). The library then tears its
// instance down; the encoder starts it again and the picture still goes, as a key frame, and the
// stream goes on decoding.
TEST(OpenH264Encoder, APictureThatOutgrowsTheBufferStillGoes) {
  auto encoder = make({64, 64, 30, 20000});
  ASSERT_TRUE(encoder);
  H264Decoder decoder;
  const std::vector<std::uint8_t> flat(64 * 64 * 4, 0x80);
  std::vector<std::uint8_t> noise(64 * 64 * 4);
  std::uint32_t x = 12345;
  int keys = 0, frames = 0;
  for (int i = 0; i < 12; ++i) {
    const bool calm = i < 6;
    if (!calm)
      for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    const auto& pixels = calm ? flat : noise;
    auto out = encoder->encode({pixels, 64, 64, 64 * 4, i * 33ms}, false);
    ASSERT_TRUE(out.ok()) << i << ": " << out.error().message();
    if (!out->has_value()) continue;
    ++frames;
    keys += (*out)->keyframe ? 1 : 0;
    EXPECT_TRUE(decoder.decode((*out)->data)) << i;
  }
  EXPECT_GE(frames, 8);
  EXPECT_GE(keys, 2);  // the first picture, and the one sent again
}

TEST(OpenH264Encoder, ForcedKeyFrameOnRequestOnly) {
  auto encoder = make({320, 240, 60, 2000});
  ASSERT_TRUE(encoder);
  H264Decoder decoder;
  DesktopScene scene(320, 240);
  const bool force[] = {false, false, true, false, true};
  const bool key[] = {true, false, true, false, true};
  for (int i = 0; i < 5; ++i) {
    const EncodedFrame frame = encode_one(*encoder, view(scene, i * 33ms), force[i]);
    EXPECT_EQ(frame.keyframe, key[i]) << i;
    EXPECT_TRUE(decoder.decode(frame.data)) << i;
    scene.step();
  }
}

// The rate follows the link while the stream goes on: a change takes effect in the same stream
// (no key frame, every picture still decodes), and the pictures' sizes follow it down and up,
// also above the rate the encoder started with.
TEST(OpenH264Encoder, BitrateChangeKeepsTheStreamAndItsRate) {
  auto encoder = make({320, 240, 30, 1200});
  ASSERT_TRUE(encoder);
  H264Decoder decoder;
  DesktopScene scene(320, 240);
  std::uint32_t n = 0;
  // Bytes a second over `seconds` of busy content at 30 fps.
  auto run = [&](int seconds) {
    std::size_t bytes = 0;
    for (int i = 0; i < 30 * seconds; ++i, ++n) {
      scene.step(8, 160);
      auto out = encoder->encode(view(scene, n * 1'000'000'000ns / 30), false);
      EXPECT_TRUE(out.ok());
      if (!out.ok() || !out->has_value()) continue;
      if (n > 0) EXPECT_FALSE((*out)->keyframe) << n;
      EXPECT_TRUE(decoder.decode((*out)->data)) << n;
      bytes += (*out)->data.size();
    }
    return bytes * 8.0 / 1000.0 / seconds;
  };
  run(1);
  EXPECT_FALSE(encoder->set_bitrate(1200));  // the current value changes nothing
  const double high = run(3);
  EXPECT_FALSE(encoder->set_bitrate(300));
  EXPECT_EQ(encoder->bitrate_kbps(), 300u);
  run(1);  // the rate control settles
  const double low = run(3);
  // Above the rate it started with: the library bounds a layer's target by the layer's own
  // maximum, which the start set.
  EXPECT_FALSE(encoder->set_bitrate(2400));
  EXPECT_EQ(encoder->bitrate_kbps(), 2400u);
  run(1);
  const double again = run(3);
  EXPECT_LT(low, 0.5 * high) << high << " → " << low;
  EXPECT_LT(low, 1.25 * 300);
  EXPECT_GT(again, 2 * low) << low << " → " << again;
}

TEST(OpenH264Encoder, RefusesPicturesBeyond3840By2160) {
  // The checks run before any pixel is converted or encoded, so the large sizes stay cheap.
  struct Case {
    std::uint32_t w, h;
  };
  std::vector<std::uint8_t> pixels(std::size_t{4096} * 2160 * 4, 0);
  for (Case c :
       {Case{3842, 2160}, Case{3840, 2162}, Case{2160, 3842}, Case{2162, 3840}, Case{4096, 2160}}) {
    auto encoder = make({c.w, c.h, 60, 12000});
    ASSERT_TRUE(encoder);
    auto out = encoder->encode({pixels, c.w, c.h, c.w * 4, {}}, false);
    ASSERT_FALSE(out.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(out.error().message(),
              "erro do encoder: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  }
}

TEST(OpenH264Encoder, Accepts3840By2160) {
  auto encoder = make({3840, 2160, 60, 12000});
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> pixels(std::size_t{3840} * 2160 * 4, 0x40);
  const EncodedFrame frame = encode_one(*encoder, {pixels, 3840, 2160, 3840 * 4, {}}, false);
  EXPECT_TRUE(frame.keyframe);
  const auto sps = sps_of(frame);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->width, 3840u);
  EXPECT_EQ(sps->height, 2160u);
}

// Pictures cut into slices on several workers: every access unit holds one coded slice per
// worker, key and predicted pictures alike, and decodes to the whole picture.
TEST(OpenH264Encoder, LargePicturesEncodeAsSeveralSlicesThatDecode) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t workers, slices;
  };
  for (const Case c : {Case{2560, 1440, 4, 2}, Case{3840, 2160, 4, 4}, Case{3840, 2160, 3, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " with " << c.workers);
    auto session = build_openh264_encoder(60, 40000, c.workers);
    ASSERT_TRUE(session.ok()) << session.error().message();
    OpenH264Encoder encoder(std::move(*session), {c.w, c.h, 60, 40000});
    H264Decoder decoder;
    DesktopScene scene(c.w, c.h);
    const bool force[] = {false, false, true};
    for (int i = 0; i < 3; ++i) {
      const EncodedFrame frame = encode_one(encoder, view(scene, i * 33ms), force[i]);
      EXPECT_EQ(frame.keyframe, i != 1) << i;
      std::uint16_t slices = 0;
      for (auto nal : testing::split_annexb(frame.data)) {
        const int type = nal.empty() ? 0 : nal[0] & 0x1F;
        if (type == 1 || type == 5) ++slices;
      }
      EXPECT_EQ(slices, c.slices) << i;
      auto picture = decoder.decode(frame.data);
      ASSERT_TRUE(picture) << i;
      EXPECT_EQ(picture->width, c.w);
      EXPECT_EQ(picture->height, c.h);
      auto ours = bgra_to_yuv420(scene.pixels(), c.w, c.h, scene.stride());
      ours.resize(std::size_t{c.w} * c.h);
      EXPECT_GT(luma_psnr(picture->y, ours), 30.0) << i;
      scene.step();
    }
  }
}

TEST(OpenH264Encoder, BitrateBeyondOpenH264RangeFailsAtInitialisation) {
  auto encoder = make({320, 240, 60, 3'000'000});  // 3·10⁹ bit/s does not fit OpenH264's int
  ASSERT_TRUE(encoder);
  DesktopScene scene(320, 240);
  auto out = encoder->encode(view(scene), false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), EncodeError::Kind::Encoder);
}

TEST(OpenH264Encoder, ShortFrameBufferIsAnErrorNotARead) {
  auto encoder = make({64, 64, 60, 1000});
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> pixels(64 * 4 * 63, 0);
  auto out = encoder->encode({pixels, 64, 64, 64 * 4, {}}, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), EncodeError::Kind::Encoder);
}

}  // namespace
}  // namespace ondix::encode
