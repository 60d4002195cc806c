// The reading half of the MP4 rewrite: one scan of a fragmented MP4 (an initial moov with empty
// sample tables and an mvex, then moof/mdat pairs) from its first byte to its last, gathering per
// track every sample's duration, size, composition offset and sync flag and the place of every
// run of sample bytes. Only top-level headers and the moov and moof payloads are read; mdat
// payloads never are. Synchronous; all state is the call's own.
//
// A file whose end was cut off (the recorder stopped mid-box) keeps every fragment completed
// before the cut. Each track keeps its first decode time, so a track that starts later than the
// others stays later in the rewritten file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/gravacao/remux_tipos.h"
#include "core/base/result.h"

namespace ondix::app::gravacao {

// The shared result type (the command layer has a Result of its own in ondix::app).
using ondix::Result;

// Limits of the reader: a moov or moof payload is read whole, at most this many bytes; the truns
// of one file declare at most this many samples.
inline constexpr std::uint64_t kMaxBoxPayload = 67'108'864;
inline constexpr std::uint64_t kMaxSamples = 10'000'000;

struct BoxRef {
  std::span<const std::uint8_t> whole;  // header included
  std::span<const std::uint8_t> payload;
  std::uint32_t type;  // the four type bytes, big-endian
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

struct TimedHeader {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t modification_time = 0;
  std::vector<std::uint8_t> middle;  // mvhd/mdhd: timescale; tkhd: track_ID + reserved
  std::vector<std::uint8_t> rest;    // every field after the duration
};

Result<std::vector<BoxRef>, RemuxError> parse_child_boxes(std::span<const std::uint8_t> range);
// The first child of `type`, or none; the whole range is parsed first, so a fault anywhere in it
// is reported.
Result<std::optional<BoxRef>, RemuxError> find_child_box(std::span<const std::uint8_t> range,
                                                         std::uint32_t type);
// `middle_len` is 4 for mvhd and mdhd, 8 for tkhd.
Result<TimedHeader, RemuxError> parse_timed_header(std::span<const std::uint8_t> payload,
                                                   std::size_t middle_len);

Result<FragmentedMovie, RemuxError> read_fragmented_mp4(ByteSource& input, std::uint64_t length);

// Big-endian readers over a payload the caller has checked is long enough.
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}
inline std::uint64_t be64(const std::uint8_t* p) {
  return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}

}  // namespace ondix::app::gravacao
