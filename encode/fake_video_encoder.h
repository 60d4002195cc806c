// A VideoEncoder for tests of its callers (the video thread): records every call and answers
// with queued results, or by default with a one-byte access unit that is a key frame when asked.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "encode/video_encoder.h"

namespace ondix::encode {

class FakeVideoEncoder : public VideoEncoder {
 public:
  struct Call {
    FrameSize size;
    std::chrono::nanoseconds timestamp;
    bool force_key;
  };

  explicit FakeVideoEncoder(std::string name = "fake", bool hardware = false)
      : name_(std::move(name)), hardware_(hardware) {}

  EncodeResult<std::optional<EncodedFrame>> encode(const FrameView& frame,
                                                   bool force_key) override {
    calls.push_back({{frame.width, frame.height}, frame.timestamp, force_key});
    if (!results.empty()) {
      auto next = std::move(results.front());
      results.pop_front();
      return next;
    }
    return std::optional<EncodedFrame>{
        EncodedFrame{{0x00, 0x00, 0x01, 0x65}, frame.timestamp, force_key || calls.size() == 1}};
  }
  EncodeStatus set_bitrate(std::uint32_t kbps) override {
    bitrates.push_back(kbps);
    return bitrate_error;
  }
  std::string name() const override { return name_; }
  bool is_hardware() const override { return hardware_; }

  std::vector<Call> calls;
  std::vector<std::uint32_t> bitrates;
  // Answers for the next `encode` calls, oldest first.
  std::deque<EncodeResult<std::optional<EncodedFrame>>> results;
  EncodeStatus bitrate_error;

 private:
  std::string name_;
  bool hardware_;
};

}  // namespace ondix::encode
