#include "app/host/video_thread.h"

#include "capture/fake_screen_capture.h"
#include "encode/fake_video_encoder.h"
#include "encode/testing/h264_probe.h"
#include "tests/xvfb/xvfb.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace ondix::app::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T run_sync(rt::Runtime& runtime, rt::Task<T> task) {
  auto f = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task hung");
  return f.get();
}

TEST(VideoControl, ClampsTheRequestedRateAndStartsAtTheDefaultBitrate) {
  rt::Runtime runtime(1, 1);
  struct Case {
    std::uint32_t requested, fps;
  } cases[] = {{30, 30}, {5, 15}, {90, 60}, {15, 15}, {60, 60}};
  for (auto c : cases) {
    auto control = new_video_control(runtime.executor(), true, c.requested);
    EXPECT_EQ(control->fps.load(), c.fps) << c.requested;
    EXPECT_EQ(control->bitrate_kbps.load(), 12000u);
    EXPECT_TRUE(control->keyframe_request.load());
    EXPECT_FALSE(control->cursor_local.load());
  }
  EXPECT_EQ(frame_interval(0), 66'666'666ns);
  EXPECT_EQ(frame_interval(60), 16'666'666ns);
  EXPECT_EQ(parse_fonte("padrao"), Fonte::padrao);
  EXPECT_EQ(parse_fonte("tela"), Fonte::tela);
  EXPECT_EQ(parse_fonte("Tela"), std::nullopt);
}

TEST(VideoControl, EncoderInfoSerialisesFourKeysInOrder) {
  EncoderInfo info{"openh264 (software)",
                   {{capture::DisplayId{1}, 10, 10, 1.0f, true}},
                   capture::DisplayId{1},
                   1280,
                   720,
                   false};
  const std::string expected =
      R"j({"encoder":"openh264 (software)","hardware":false,"width":1280,"height":720})j";
  EXPECT_EQ(serialize_encoder_info(info).dump(), expected);
}

TEST(FrameQueue, DropsTheNewestWhenFullAndEndsAfterTheSenderIsGone) {
  rt::Runtime runtime(1, 1);
  auto control = new_video_control(runtime.executor(), true, 0);
  auto [tx, rx] = make_frame_queue(runtime.executor());
  const auto t0 = Clock::now();
  control->keyframe_request = false;
  for (std::uint8_t i = 1; i <= 2; ++i)
    EXPECT_TRUE(send_encoded_frame(tx, *control, encode::EncodedFrame{{i}, {}, false}, t0));
  EXPECT_FALSE(control->keyframe_request.load());
  EXPECT_TRUE(send_encoded_frame(tx, *control, encode::EncodedFrame{{3}, {}, false}, t0));
  EXPECT_EQ(control->dropped_frames.load(), 1u);
  // The receiver cannot decode past the discarded frame: the next one is a key frame.
  EXPECT_TRUE(control->keyframe_request.load());

  auto first = run_sync(runtime, rx.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data->at(0), 1);
  EXPECT_EQ(first->duration, 66'666'666ns);
  EXPECT_EQ(first->captured_at, t0);
  EXPECT_GE(first->encoded_at, t0);
  // A place came free: the next frame is queued behind the second.
  EXPECT_TRUE(send_encoded_frame(tx, *control, encode::EncodedFrame{{4}, {}, false}, t0));
  EXPECT_EQ(control->dropped_frames.load(), 1u);
  { FrameSender gone = std::move(tx); }
  EXPECT_EQ(run_sync(runtime, rx.receive())->data->at(0), 2);
  EXPECT_EQ(run_sync(runtime, rx.receive())->data->at(0), 4);
  EXPECT_FALSE(run_sync(runtime, rx.receive()));
  EXPECT_FALSE(run_sync(runtime, rx.receive()));
}

TEST(FrameQueue, ASenderLearnsThatTheReceiverIsGone) {
  rt::Runtime runtime(1, 1);
  auto control = new_video_control(runtime.executor(), true, 30);
  auto [tx, rx] = make_frame_queue(runtime.executor());
  { FrameReceiver gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(
      send_encoded_frame(tx, *control, encode::EncodedFrame{{1}, {}, false}, Clock::now()));
  EXPECT_EQ(control->dropped_frames.load(), 0u);
}

// The screen source run on the test's thread with a scripted capture and encoder.
struct ScreenRun {
  rt::Runtime runtime{1, 1};
  capture::FakeScreenCapture* capture = nullptr;
  encode::FakeVideoEncoder* encoder = nullptr;
  std::function<void(ScreenRun&)> on_encode;
  // Long by default, so a scripted run never sees a refresh unless it asks for one.
  std::chrono::nanoseconds still_refresh = std::chrono::hours(1);
  std::chrono::nanoseconds idle_request_after = std::chrono::hours(1);
  // Called as each `next_frame` call begins.
  std::function<void(ScreenRun&)> on_next_frame;
  VideoControl control = new_video_control(runtime.executor(), true, 60);
  std::shared_ptr<ReportChannel> report = std::make_shared<ReportChannel>(runtime.executor(), 2);
  std::pair<FrameSender, FrameReceiver> queue = make_frame_queue(runtime.executor());

  struct HookedEncoder : encode::FakeVideoEncoder {
    ScreenRun* run;
    explicit HookedEncoder(ScreenRun* r) : run(r) {}
    encode::EncodeResult<std::optional<encode::EncodedFrame>> encode(const encode::FrameView& f,
                                                                     bool key) override {
      auto out = FakeVideoEncoder::encode(f, key);
      if (run->on_encode) run->on_encode(*run);
      return out;
    }
  };

  std::unique_ptr<capture::FakeScreenCapture> owned_capture =
      std::make_unique<capture::FakeScreenCapture>();
  std::unique_ptr<HookedEncoder> owned_encoder = std::make_unique<HookedEncoder>(this);

  ScreenRun() {
    capture = owned_capture.get();
    encoder = owned_encoder.get();
    capture->displays = {{capture::DisplayId{0}, 64, 32, 1.0f, true},
                         {capture::DisplayId{1}, 32, 32, 1.0f, false}};
  }

  static capture::CapturedFrame frame(std::uint32_t w, std::uint32_t h) {
    return {std::vector<std::uint8_t>(w * h * 4, 0x80), {}, w, h, w * 4};
  }

  // Runs the source to its end; the capture and encoder stay readable (they are kept alive here).
  std::optional<std::string> run(std::optional<capture::DisplayId> display = std::nullopt) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    VideoThreadInputs in{display,     std::move(queue.first), control, stop, ReportSender(report),
                         Fonte::tela, VideoSourceDeps{}};
    in.deps.still_refresh = still_refresh;
    in.deps.idle_request_after = idle_request_after;
    auto* cap = owned_capture.release();
    auto* enc = owned_encoder.release();
    kept_capture.reset(cap);
    kept_encoder.reset(enc);
    // The source owns what it is given; hand it non-owning wrappers so the test can read them.
    in.deps.make_capture =
        [cap,
         this]() -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
      return std::unique_ptr<capture::ScreenCapture>(
          new Borrowed<capture::ScreenCapture>(cap, [this] {
            if (on_next_frame) on_next_frame(*this);
          }));
    };
    in.deps.make_screen_encoder = [enc](const encode::EncoderConfig&)
        -> encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> {
      return std::unique_ptr<encode::VideoEncoder>(new BorrowedEncoder(enc));
    };
    return run_screen_source(in);
  }

  template <class I>
  struct Borrowed : I {
    Borrowed(I* i, std::function<void()> before_next) : inner(i), before(std::move(before_next)) {}
    I* inner;
    std::function<void()> before;
    ondix::Result<std::vector<capture::Display>, capture::CaptureError> list_displays() override {
      return inner->list_displays();
    }
    ondix::Result<void, capture::CaptureError> start_duplication(capture::DisplayId d) override {
      return inner->start_duplication(d);
    }
    ondix::Result<std::optional<capture::CapturedFrame>, capture::CaptureError> next_frame(
        std::chrono::nanoseconds t) override {
      if (before) before();
      return inner->next_frame(t);
    }
    void stop_duplication() override { inner->stop_duplication(); }
    void set_compose_cursor(bool on) override { inner->set_compose_cursor(on); }
    std::optional<capture::CursorState> cursor_state() override { return inner->cursor_state(); }
  };
  struct BorrowedEncoder : encode::VideoEncoder {
    explicit BorrowedEncoder(encode::VideoEncoder* e) : inner(e) {}
    encode::VideoEncoder* inner;
    encode::EncodeResult<std::optional<encode::EncodedFrame>> encode(const encode::FrameView& f,
                                                                     bool k) override {
      return inner->encode(f, k);
    }
    encode::EncodeStatus set_bitrate(std::uint32_t kbps) override {
      return inner->set_bitrate(kbps);
    }
    std::string name() const override { return inner->name(); }
    bool is_hardware() const override { return inner->is_hardware(); }
  };

  std::optional<StartReport> take_report() {
    std::optional<StartReport> out;
    report->try_receive([&](boost::system::error_code ec, std::optional<StartReport> r) {
      if (!ec && r) out = std::move(*r);
    });
    return out;
  }

  std::unique_ptr<capture::FakeScreenCapture> kept_capture;
  std::unique_ptr<HookedEncoder> kept_encoder;
};

TEST(ScreenSource, FailsToStartWithATextThatBecomesTheReport) {
  struct Case {
    const char* name;
    std::function<void(capture::FakeScreenCapture&)> setup;
    std::optional<capture::DisplayId> display;
    std::string error;
  } cases[] = {
      {"no primary display", [](auto& c) { c.displays[0].primary = false; }, std::nullopt,
       "monitor não encontrado"},
      {"unknown display", [](auto&) {}, capture::DisplayId{7}, "monitor não encontrado"},
      {"listing fails",
       [](auto& c) { c.list_error = capture::CaptureError::os("XRRGetMonitors: falhou"); },
       std::nullopt, capture::CaptureError::os("XRRGetMonitors: falhou").message()},
  };
  for (auto& c : cases) {
    ScreenRun run;
    c.setup(*run.capture);
    auto error = run.run(c.display);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, c.error) << c.name;
    // The thread body reports the error when the source had not reported yet.
    EXPECT_FALSE(run.take_report()) << c.name;
  }
}

TEST(ScreenSource, AKeyFrameRequestOnAStillScreenReencodesTheHeldPictureAtOnce) {
  ScreenRun run;
  run.capture->frames.push_back(std::optional<capture::CapturedFrame>(ScreenRun::frame(64, 32)));
  run.capture->frames.push_back(std::optional<capture::CapturedFrame>{});  // nothing new
  run.capture->frames.push_back(std::optional<capture::CapturedFrame>{});  // nothing new
  run.capture->frames.push_back(ondix::err(capture::CaptureError::access_lost()));
  int encodes = 0;
  run.on_encode = [&](ScreenRun& r) {
    if (++encodes == 1) r.control->keyframe_request = true;
  };
  auto error = run.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, capture::CaptureError::access_lost().message());

  auto report = run.take_report();
  ASSERT_TRUE(report);
  auto& info = std::get<EncoderInfo>(*report);
  EXPECT_EQ(info.encoder, "fake");
  EXPECT_EQ(info.display, capture::DisplayId{0});
  EXPECT_EQ(info.width, 64u);
  EXPECT_EQ(info.displays.size(), 2u);

  ASSERT_EQ(run.kept_encoder->calls.size(), 2u);
  EXPECT_TRUE(run.kept_encoder->calls[0].force_key);
  EXPECT_TRUE(run.kept_encoder->calls[1].force_key);
  EXPECT_FALSE(run.control->keyframe_request.load());
  // First wait 50 ms (nothing held), then 0 for the request, then 50 ms again: the still screen
  // is not encoded again without a request.
  std::vector<std::chrono::nanoseconds> expected{50ms, 0ns, 50ms, 50ms};
  EXPECT_EQ(run.kept_capture->timeouts, expected);
  EXPECT_EQ(run.kept_capture->stops, 1);
  EXPECT_EQ(run.control->dropped_frames.load(), 0u);
}

TEST(ScreenSource, AStillScreenIsSentAgainOnceAsAKeyFrameThenCostsNothing) {
  const std::optional<capture::CapturedFrame> none;
  const std::optional<capture::CapturedFrame> picture(ScreenRun::frame(64, 32));
  struct Case {
    const char* name;
    std::chrono::nanoseconds refresh;
    std::vector<std::optional<capture::CapturedFrame>> frames;
    std::vector<bool> keys;  // force_key of each encode
  } cases[] = {
      // Past a zero interval at once: one refresh, then nothing however long it stays still.
      {"interval passed", 0ns, {picture, none, none, none, none}, {true, true}},
      // A change ends the still period; the next one gets its own single refresh.
      {"still, change, still",
       0ns,
       {picture, none, none, picture, none, none},
       {true, true, false, true}},
      // Within the interval a still screen encodes nothing after its first picture.
      {"interval not reached", 1h, {picture, none, none}, {true}},
  };
  for (const auto& c : cases) {
    ScreenRun run;
    run.still_refresh = c.refresh;
    // Plays the frame sender: every frame handed off is taken before the next encode, so no frame
    // is dropped (a drop would itself ask for a key frame).
    run.on_encode = [encodes = 0, taken = 0](ScreenRun& r) mutable {
      for (++encodes; taken < encodes - 1; ++taken) run_sync(r.runtime, r.queue.second.receive());
    };
    for (const auto& f : c.frames) run.capture->frames.push_back(f);
    run.capture->frames.push_back(ondix::err(capture::CaptureError::access_lost()));
    run.run();
    std::vector<bool> keys;
    for (const auto& call : run.kept_encoder->calls) keys.push_back(call.force_key);
    EXPECT_EQ(keys, c.keys) << c.name;
    // A refresh never waits with timeout 0: it comes from the ordinary 50 ms wait.
    for (auto t : run.kept_capture->timeouts) EXPECT_EQ(t, 50ms) << c.name;
  }
}

// A picture the encoder's rate control skips is offered again at once, whether the screen then
// stays still or keeps changing. A key frame asked for with it goes with it.
TEST(ScreenSource, APictureTheEncoderSkippedIsEncodedAgain) {
  const std::optional<capture::CapturedFrame> none;
  const std::optional<capture::CapturedFrame> picture(ScreenRun::frame(64, 32));
  struct Case {
    const char* name;
    std::vector<std::optional<capture::CapturedFrame>> frames;
    bool key_request;  // a key frame is asked for as the third capture begins
    std::vector<bool> keys;
    std::vector<int> captures;  // captures made before each encode
  } cases[] = {
      {"a change after a still period",
       {picture, none, picture, none, none},
       false,
       {true, false, false},
       {1, 3, 3}},
      {"with a key-frame request",
       {picture, none, picture, none, none},
       true,
       {true, true, true},
       {1, 3, 3}},
      {"a screen that keeps changing",
       {picture, picture, none, none},
       false,
       {true, false, false},
       {1, 2, 2}},
  };
  for (const auto& c : cases) {
    ScreenRun run;
    for (const auto& f : c.frames) run.capture->frames.push_back(f);
    run.capture->frames.push_back(ondix::err(capture::CaptureError::access_lost()));
    // The first picture goes; the second encoding is skipped.
    run.encoder->results.push_back(std::optional<encode::EncodedFrame>(
        encode::EncodedFrame{{0x00, 0x00, 0x01, 0x65}, {}, true}));
    run.encoder->results.push_back(std::optional<encode::EncodedFrame>{});
    int captures = 0;
    std::vector<int> seen;
    run.on_next_frame = [&](ScreenRun& r) {
      if (++captures == 3 && c.key_request) r.control->keyframe_request = true;
    };
    // Two frames leave, which the queue holds without a drop.
    run.on_encode = [&](ScreenRun&) { seen.push_back(captures); };
    run.run();
    std::vector<bool> keys;
    for (const auto& call : run.kept_encoder->calls) keys.push_back(call.force_key);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(seen, c.captures) << c.name;
    EXPECT_FALSE(run.control->keyframe_request.load()) << c.name;
  }
}

// A viewer that waits in vain for a frame on a still screen asks for key frames again and again;
// long after the last frame, only the first such request of a still period is answered.
TEST(ScreenSource, AnIdleViewersRepeatedRequestsAreAnsweredOncePerStillPeriod) {
  const std::optional<capture::CapturedFrame> none;
  const std::optional<capture::CapturedFrame> picture(ScreenRun::frame(64, 32));
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;
    std::vector<std::optional<capture::CapturedFrame>> frames;
    std::vector<bool> request;  // a key-frame request arrives before each capture
    std::vector<bool> keys;     // force_key of each encode
  } cases[] = {
      {"repeated idle requests",
       0ns,
       {picture, none, none, none},
       {false, true, true, true},
       {true, true}},
      {"a change starts a new still period",
       0ns,
       {picture, none, picture, none, none},
       {false, true, false, true, true},
       {true, true, false, true}},
      {"requests soon after a frame",
       1h,
       {picture, none, none, none},
       {false, true, true, true},
       {true, true, true, true}},
  };
  for (const auto& c : cases) {
    ScreenRun run;
    run.idle_request_after = c.after;
    run.on_next_frame = [&c, call = std::size_t{0}](ScreenRun& r) mutable {
      if (call < c.request.size() && c.request[call]) r.control->keyframe_request = true;
      ++call;
    };
    run.on_encode = [encodes = 0, taken = 0](ScreenRun& r) mutable {
      for (++encodes; taken < encodes - 1; ++taken) run_sync(r.runtime, r.queue.second.receive());
    };
    for (const auto& f : c.frames) run.capture->frames.push_back(f);
    run.capture->frames.push_back(ondix::err(capture::CaptureError::access_lost()));
    run.run();
    std::vector<bool> keys;
    for (const auto& call : run.kept_encoder->calls) keys.push_back(call.force_key);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_FALSE(run.control->keyframe_request.load()) << c.name;
  }
}

// A change the frame budget holds back is not a still screen: a viewer's requests while it waits,
// however long after the last frame, stay owed and go with it.
TEST(ScreenSource, RequestsWhileTheBudgetHoldsAChangeStayOwed) {
  const std::optional<capture::CapturedFrame> none;
  const std::optional<capture::CapturedFrame> picture(ScreenRun::frame(64, 32));
  ScreenRun run;
  run.idle_request_after = 0ns;
  run.control->bitrate_kbps = 1000;
  // 1 MB is 8 s at 1 Mbit/s: the next change waits past the end of the run.
  run.encoder->results.push_back(std::optional<encode::EncodedFrame>(
      encode::EncodedFrame{std::vector<std::uint8_t>(1'000'000, 0x65), {}, true}));
  run.on_next_frame = [call = 0](ScreenRun& r) mutable {
    if (++call == 3 || call == 4) r.control->keyframe_request = true;
  };
  for (const auto& f : {picture, picture, none, none, none}) run.capture->frames.push_back(f);
  run.capture->frames.push_back(ondix::err(capture::CaptureError::access_lost()));
  run.run();
  EXPECT_EQ(run.kept_encoder->calls.size(), 1u);
  EXPECT_TRUE(run.control->keyframe_request.load());
}

TEST(ScreenSource, ARefusedBitrateIsTriedOnceAndThePointerIsPublishedOnChange) {
  ScreenRun run;
  run.kept_encoder = nullptr;
  run.owned_encoder->bitrate_error = encode::EncodeError::encoder("sem propriedades");
  run.control->bitrate_kbps = 8000;
  run.control->cursor_local = true;
  auto shape = capture::new_cursor_image(1, 1, 0, 0, {1, 2, 3, 4});
  run.capture->cursor = capture::CursorState{shape, 32, 8, true};
  for (int i = 0; i < 3; ++i)
    run.capture->frames.push_back(std::optional<capture::CapturedFrame>{});
  run.capture->frames.push_back(ondix::err(capture::CaptureError::access_lost()));
  auto watch = run.control->cursor_watch.subscribe();
  run.run(capture::DisplayId{0});

  EXPECT_EQ(run.kept_encoder->bitrates, std::vector<std::uint32_t>{8000});
  EXPECT_TRUE(run.kept_encoder->calls.empty());  // nothing held: nothing encoded
  for (bool compose : run.kept_capture->compose_calls) EXPECT_FALSE(compose);
  auto sample = watch.borrow_and_mark();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->shape, shape);
  EXPECT_FLOAT_EQ(sample->x, 0.5f);
  EXPECT_FLOAT_EQ(sample->y, 0.25f);
  EXPECT_TRUE(sample->visible);
}

TEST(TestPattern, DrawsTheMovingBarAndTheSecondsBand) {
  std::vector<std::uint8_t> pic;
  auto white_columns = [&](std::uint32_t row) {
    std::vector<std::uint32_t> cols;
    for (std::uint32_t c = 0; c < 1280; ++c) {
      const auto* p = &pic[row * 5120 + c * 4];
      if (p[0] == 255 && p[1] == 255 && p[2] == 255) cols.push_back(c);
    }
    return cols;
  };
  struct Case {
    std::uint64_t n;
    std::uint32_t first, last;
  } cases[] = {{0, 0, 5}, {1, 3, 13}, {160, 0, 5}, {100, 795, 805}};
  for (auto c : cases) {
    draw_test_pattern(pic, c.n, 0s);
    for (std::uint32_t row : {0u, 680u}) {
      auto cols = white_columns(row);
      ASSERT_FALSE(cols.empty());
      EXPECT_EQ(cols.front(), c.first) << c.n;
      EXPECT_EQ(cols.back(), c.last) << c.n;
      EXPECT_EQ(cols.size(), c.last - c.first + 1) << c.n;
    }
  }
  draw_test_pattern(pic, 0, 5s + 400ms);
  for (std::uint32_t b = 0; b < 16; ++b) {
    const auto* p = &pic[700 * 5120 + (b * 80 + 40) * 4];
    const bool lit = b == 13 || b == 15;
    EXPECT_EQ(p[0], lit ? 255 : 32) << b;
    EXPECT_EQ(p[3], 255);
  }
  const auto* bar4 = &pic[100 * 5120 + 4 * 750];  // ⌊7 × 750 / 1280⌋ = 4
  EXPECT_EQ(bar4[0], 0x5A);
  EXPECT_EQ(bar4[1], 0xB8);
  EXPECT_EQ(bar4[2], 0xFF);
}

// Frames of a running thread until `count` decoded pictures, checking their size.
rt::Task<int> decode_frames(FrameReceiver& frames, int count, std::uint32_t w, std::uint32_t h) {
  encode::testing::H264Decoder decoder;
  int decoded = 0;
  while (decoded < count) {
    auto f = co_await frames.receive();
    if (!f) break;
    if (auto pic = decoder.decode(*f->data)) {
      EXPECT_EQ(pic->width, w);
      EXPECT_EQ(pic->height, h);
      ++decoded;
    }
  }
  co_return decoded;
}

TEST(VideoThread, ThePatternSourceStreamsDecodablePicturesUntilStopped) {
  rt::Runtime runtime(1, 1);
  auto control = new_video_control(runtime.executor(), true, 30);
  auto result = run_sync(
      runtime, start_video_thread(runtime.executor(), Fonte::padrao, std::nullopt, control));
  ASSERT_TRUE(result.started) << result.error;
  const std::string expected =
      R"j({"encoder":"openh264 (software)","hardware":false,"width":1280,"height":720})j";
  EXPECT_EQ(serialize_encoder_info(result.started->info).dump(), expected);
  EXPECT_EQ(run_sync(runtime, decode_frames(result.started->frames, 3, 1280, 720)), 3);
  result.started->stop->store(true);
  // The thread ends and the queue closes for the receiver after what is left: at most the two
  // queued frames and the one being encoded when the stop was asked.
  auto drain = [](FrameReceiver& rx) -> rt::Task<int> {
    int n = 0;
    while (co_await rx.receive()) ++n;
    co_return n;
  };
  EXPECT_LE(run_sync(runtime, drain(result.started->frames)), 3);
  EXPECT_EQ(result.ended.wait_for(10s), std::future_status::ready);
}

TEST(VideoThread, AScreenSourceCapturesTheChosenDisplayOfAnXServer) {
  auto server = testing::Xvfb::start(1600, 900);
  server->set_monitors({{0, 0, 1000, 900}, {1000, 0, 600, 400}});
  rt::Runtime runtime(1, 1);
  auto control = new_video_control(runtime.executor(), true, 30);
  VideoSourceDeps deps;
  deps.x_display = server->display_name();
  auto result = run_sync(runtime, start_video_thread(runtime.executor(), Fonte::tela,
                                                     capture::DisplayId{1}, control, deps));
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.started->info.display, capture::DisplayId{1});
  EXPECT_EQ(result.started->info.width, 600u);
  EXPECT_EQ(result.started->info.height, 400u);
  EXPECT_EQ(result.started->info.displays.size(), 2u);
  EXPECT_EQ(run_sync(runtime, decode_frames(result.started->frames, 1, 600, 400)), 1);
  // A key-frame request on the still screen yields a further decodable frame at once.
  control->keyframe_request = true;
  EXPECT_EQ(run_sync(runtime, decode_frames(result.started->frames, 1, 600, 400)), 1);
  // With no request and nothing changing, the still screen is sent again as a key frame: a
  // decoder that starts only now gets a picture.
  EXPECT_EQ(run_sync(runtime, decode_frames(result.started->frames, 1, 600, 400)), 1);
  result.started->stop->store(true);
  EXPECT_EQ(result.ended.wait_for(10s), std::future_status::ready);
}

TEST(VideoThread, StartFailuresCarryTheirText) {
  rt::Runtime runtime(1, 1);
  // A source that ends before it reports.
  {
    VideoSourceDeps deps;
    deps.make_capture =
        []() -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
      return ondix::err(capture::CaptureError::permission_denied());
    };
    auto r = run_sync(runtime,
                      start_video_thread(runtime.executor(), Fonte::tela, std::nullopt,
                                         new_video_control(runtime.executor(), true, 30), deps));
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, capture::CaptureError::permission_denied().message());
    EXPECT_EQ(r.ended.wait_for(10s), std::future_status::ready);
  }
  // A source that does not report within the bound.
  {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    VideoSourceDeps deps;
    deps.make_capture = [released]()
        -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
      released.wait();
      return ondix::err(capture::CaptureError::permission_denied());
    };
    auto r = run_sync(
        runtime, start_video_thread(runtime.executor(), Fonte::tela, std::nullopt,
                                    new_video_control(runtime.executor(), true, 30), deps, 100ms));
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, "fonte de vídeo não respondeu");
    release->set_value();
    EXPECT_EQ(r.ended.wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace ondix::app::host
