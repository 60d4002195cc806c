// What the MP4 rewrite passes between its reading half (mp4_leitor) and its writing half
// (mp4_escritor): the error of the whole rewrite, the byte source the reader scans, and the
// movie it gathers from a fragmented MP4.
//
// Memory: per sample the tables hold its size (4 bytes), plus 4 per sync sample; durations and
// composition offsets are kept run-length coded as the stts and ctts will be written, so a long
// recording of steady frame and sample durations adds only sizes. The reader's limit of
// 10,000,000 samples bounds the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondix::app::gravacao {

struct RemuxError {
  enum class Kind { Io, Invalid, Empty };
  Kind kind = Kind::Invalid;
  int os_error = 0;  // Io: the errno value, 0 when the failure had none (a short read)
  std::string text;  // Io: the system's description; Invalid: the fixed text

  static RemuxError io(int err);
  static RemuxError io_text(std::string text);
  static RemuxError invalid(std::string text) { return {Kind::Invalid, 0, std::move(text)}; }
  static RemuxError empty() { return {Kind::Empty, 0, {}}; }
};
// "erro de disco: …", "MP4 inválido: …" or "MP4 sem amostras".
std::string remux_error_fmt(const RemuxError& e);

// Random-access reads of the input. The reader only reads; it never writes, seeks a shared
// position or keeps the source past its call.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` from `offset` completely, or fails with an Io error (a short read included).
  virtual std::optional<RemuxError> read_exact(std::uint64_t offset,
                                               std::span<std::uint8_t> out) = 0;
};

// An open file read with pread; the descriptor stays the caller's.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::optional<RemuxError> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// Bytes in memory (tests, the fuzz target).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<RemuxError> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

struct TrackDefaults {
  std::uint32_t sample_description_index = 1;
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};

struct SttsEntry {
  std::uint32_t count;
  std::uint32_t delta;
};
struct CttsEntry {
  std::uint32_t count;
  std::int64_t offset;
};
struct StscEntry {
  std::uint32_t first_chunk;
  std::uint32_t samples_per_chunk;
  std::uint32_t sample_description_index;
};

struct TrackState {
  std::vector<std::uint8_t> trak_payload;
  std::vector<SttsEntry> durations;  // run-length coded, decoding order
  std::vector<std::uint32_t> sizes;
  // Empty until the first run that carries offsets; from then on it covers every sample.
  std::vector<CttsEntry> composition_offsets;
  bool offsets_recorded = false;
  std::vector<std::uint32_t> sync_samples;  // 1-based, ascending
  std::vector<StscEntry> sample_to_chunk;
  TrackDefaults defaults;
  // Decode times in the media timescale. `start` is the base media decode time of the track's
  // first sample (its first run's tfdt, 0 without one); `decode_end` is where the next sample
  // would start, so the track's media duration is decode_end - start.
  std::uint64_t start = 0;
  std::uint64_t decode_end = 0;
  std::uint32_t track_id = 0;
  std::uint32_t media_timescale = 1;
  std::uint32_t chunk_count = 0;
  bool video = false;

  std::uint64_t sample_count() const { return sizes.size(); }
  std::uint64_t media_duration() const { return decode_end - start; }
};

struct MdatChunk {
  std::uint32_t track;
  std::uint64_t source_offset;
  std::uint64_t length;
};

struct MoovChild {
  enum class Kind { Raw, Mvhd, Trak };
  Kind kind;
  std::vector<std::uint8_t> raw;  // Raw: the whole box, header included
  std::uint32_t track = 0;        // Trak: index into `tracks`
};

struct FragmentedMovie {
  std::vector<std::uint8_t> mvhd_payload;
  std::uint32_t movie_timescale = 1;
  std::vector<MoovChild> moov_children;
  std::vector<TrackState> tracks;
  std::vector<MdatChunk> chunks;
  std::uint64_t mdat_bytes = 0;
};

}  // namespace ondix::app::gravacao
