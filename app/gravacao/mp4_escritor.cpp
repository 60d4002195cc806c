/*
 * Rewrites a fragmented MP4 as a progressive one, with a single index ahead of all the media data.
 * The input is parsed into tracks and chunks, a new moov is built from them in memory, and the
 * output is written as ftyp, moov and one mdat whose chunks are copied from the input. The index
 * holds absolute file positions that depend on its own length, so it is built twice, and its
 * length must not vary with those positions. Errors travel as return values; a half-built buffer
 * is dropped and a half-written file deleted.
 */
#include "app/gravacao/mp4_escritor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "core/base/log.h"

namespace ondix::app::gravacao {

namespace {

spdlog::logger& mp4_escritor_log() { return log::get("ondix_viewer::app::gravacao::remux"); }

template <class T>
using R = Result<T, RemuxError>;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// MP4 integers are big-endian, so the highest byte goes first: 0x00010203 becomes 00 01 02 03.
void put32(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 24));
  b.push_back(std::uint8_t(v >> 16));
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void put64(Bytes& b, std::uint64_t v) {
  put32(b, std::uint32_t(v >> 32));
  put32(b, std::uint32_t(v));
}
void append(Bytes& b, std::span<const std::uint8_t> more) {
  b.insert(b.end(), more.begin(), more.end());
}

RemuxError too_big_table() { return RemuxError::invalid("tabela grande demais"); }

// The table writers: a full box (version 0, flags 0) with optional prefix bytes before the
// entry_count.
template <class E, class Put>
R<Bytes> write_table_box(std::uint32_t type, std::span<const std::uint8_t> prefix,
                         std::span<const E> entries, Put put) {
  // Checked before the cast below, which would otherwise cut the count to 32 bits and leave it at
  // odds with the entries.
  if (entries.size() > kU32Max) return err(too_big_table());
  Bytes p;
  // Twelve bytes is the largest entry written through here (stsc, three words); the other tables
  // use 4 or 8, so the buffer does not have to grow.
  p.reserve(prefix.size() + 4 + entries.size() * 12);
  append(p, prefix);
  put32(p, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) put(p, e);
  return make_full_box(type, 0, 0, p);
}

// The per-track numbers the moov needs in the movie timescale.
struct TrackTimes {
  std::uint64_t offset = 0;    // empty edit before the track (0: no edit list)
  std::uint64_t duration = 0;  // the media's own duration
};

// Places the tracks relative to the earliest one, in movie time: starts of 500 and 700 give
// offsets 0 and 200. The common lead of 500 disappears, so playback begins at once while the
// tracks stay in step.
R<std::vector<TrackTimes>> track_times(const FragmentedMovie& m) {
  std::vector<TrackTimes> out(m.tracks.size());
  std::vector<std::uint64_t> starts(m.tracks.size(), 0);
  std::optional<std::uint64_t> earliest;
  for (std::size_t i = 0; i < m.tracks.size(); ++i) {
    const auto& t = m.tracks[i];
    auto d = to_movie_time(t.media_duration(), t.media_timescale, m.movie_timescale);
    if (!d) return err(std::move(d).error());
    out[i].duration = *d;
    // A track without samples has no start worth comparing; it keeps offset 0 and must not pull
    // `earliest` down.
    if (t.sample_count() == 0) continue;
    auto s = to_movie_time(t.start, t.media_timescale, m.movie_timescale);
    if (!s) return err(std::move(s).error());
    starts[i] = *s;
    earliest = std::min(earliest.value_or(*s), *s);
  }
  // A second pass, because the earliest start is known only after all tracks have been seen.
  for (std::size_t i = 0; i < m.tracks.size(); ++i) {
    if (m.tracks[i].sample_count() == 0) continue;
    out[i].offset = starts[i] - *earliest;
    // Guarantees that offset + duration fits 64 bits; the callers add the two without checking
    // again. The subtraction keeps the test itself from overflowing.
    if (out[i].offset > std::numeric_limits<std::uint64_t>::max() - out[i].duration)
      return err(RemuxError::invalid("duração grande demais"));
  }
  return out;
}

// edts with an empty edit of `offset` and then the whole media from its time 0.
Bytes write_edts(const TrackTimes& tt) {
  // Both entries share one box version, so a single value beyond 32 bits widens both.
  const bool wide = tt.offset > kU32Max || tt.duration > kU32Max;
  Bytes p;
  put32(p, 2);
  for (int i = 0; i < 2; ++i) {
    // Entry 0 is the empty edit, marked by media time -1; entry 1 plays the media from 0. An
    // offset of 200 and a duration of 5000 give (200, -1) and (5000, 0).
    const std::uint64_t segment = i == 0 ? tt.offset : tt.duration;
    const std::int64_t media_time = i == 0 ? -1 : 0;
    if (wide) {
      put64(p, segment);
      put64(p, static_cast<std::uint64_t>(media_time));
    } else {
      put32(p, static_cast<std::uint32_t>(segment));
      put32(p, static_cast<std::uint32_t>(media_time));
    }
    put32(p, 0x00010000);  // media_rate 1.0
  }
  return make_box(fourcc("edts"), make_full_box(fourcc("elst"), wide ? 1 : 0, 0, p));
}

// Boxes written straight into one growing buffer: a box's header is reserved when it opens and
// its size filled in when it closes, so a container never copies what its children wrote (the
// sample-size table of a long recording is the bulk of the moov).
class Sink {
 public:
  explicit Sink(Bytes& out) : b_(out) {}
  // Returns a position, not a pointer, since the buffer may move as it grows. The size stays 0
  // until close is called with this position.
  std::size_t open(std::uint32_t type) {
    const std::size_t at = b_.size();
    put32(b_, 0);
    put32(b_, type);
    return at;
  }
  std::size_t open_full(std::uint32_t type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t at = open(type);
    put32(b_, (std::uint32_t(version) << 24) | (flags & 0xFFFFFF));
    return at;
  }
  // The same framing as make_box: a payload of 4,294,967,288 bytes or more takes a largesize.
  void close(std::size_t at) {
    // Everything appended since open counts as payload, so a box must be closed after its children
    // and before anything that follows it.
    const std::uint64_t payload = b_.size() - at - 8;
    // The size field counts the 8 header bytes too: 4,294,967,287 + 8 is the largest 32-bit value,
    // and one byte more no longer fits.
    if (payload < 4'294'967'288ULL) {
      const auto n = static_cast<std::uint32_t>(payload + 8);
      for (int i = 0; i < 4; ++i) b_[at + i] = std::uint8_t(n >> (24 - 8 * i));
      return;
    }
    Bytes large;
    put64(large, payload + 16);
    // The 8 inserted bytes go after the type and push the payload back. Positions of enclosing
    // boxes lie earlier and stay valid, and their sizes, worked out later, include the insertion.
    b_.insert(b_.begin() + static_cast<std::ptrdiff_t>(at + 8), large.begin(), large.end());
    for (int i = 0; i < 4; ++i) b_[at + i] = i == 3 ? 1 : 0;
  }
  Bytes& bytes() { return b_; }

 private:
  Bytes& b_;
};

// Builds a fresh sample table, taking only the sample descriptions (stsd) from the input's. On an
// error the box is left open in the buffer, so the caller must abandon the whole buffer, as
// write_moov does.
std::optional<RemuxError> write_stbl(Sink& out, const TrackState& t,
                                     std::span<const std::uint8_t> stbl_payload,
                                     const std::vector<std::uint64_t>& offsets) {
  auto stsd = find_child_box(stbl_payload, fourcc("stsd"));
  if (!stsd) return std::move(stsd).error();
  // Two separate failures: the outer result says the children could not be parsed, the inner one
  // that they hold no stsd.
  if (!*stsd) return RemuxError::invalid("sem stsd");
  const std::size_t stbl = out.open(fourcc("stbl"));
  append(out.bytes(), (*stsd)->whole);
  auto stts = write_stts(t.durations);
  if (!stts) return std::move(stts).error();
  append(out.bytes(), *stts);
  // With every offset at zero the table would say nothing, since a missing ctts already means that
  // composition and decoding times agree.
  const bool any_offset = std::any_of(t.composition_offsets.begin(), t.composition_offsets.end(),
                                      [](const CttsEntry& e) { return e.offset != 0; });
  if (t.offsets_recorded && any_offset) {
    auto ctts = write_ctts(t.composition_offsets);
    if (!ctts) return std::move(ctts).error();
    append(out.bytes(), make_full_box(fourcc("ctts"), ctts->first, 0, ctts->second));
  }
  // Without an stss every sample counts as a sync sample, so it is written only when some are not.
  // With 300 samples and 10 sync samples it lists those 10; with 300 of 300 it is left out.
  if (t.video && t.sync_samples.size() < t.sample_count()) {
    auto stss = write_table_box<std::uint32_t>(fourcc("stss"), {}, t.sync_samples, put32);
    if (!stss) return std::move(stss).error();
    append(out.bytes(), *stss);
  }
  // This table bypasses write_table_box, so it needs its own check of the count.
  if (t.sizes.size() > kU32Max) return too_big_table();
  const std::size_t stsz = out.open_full(fourcc("stsz"), 0, 0);
  // Two header words plus one word per sample: 100,000 samples reserve 400,008 bytes in one step.
  out.bytes().reserve(out.bytes().size() + 8 + 4 * t.sizes.size());
  // A common sample size of 0 tells readers that each sample has its own size in the list that
  // follows.
  put32(out.bytes(), 0);
  put32(out.bytes(), static_cast<std::uint32_t>(t.sizes.size()));
  for (std::uint32_t size : t.sizes) put32(out.bytes(), size);
  out.close(stsz);
  auto stsc = write_table_box<StscEntry>(fourcc("stsc"), {}, t.sample_to_chunk,
                                         [](Bytes& b, const StscEntry& e) {
                                           put32(b, e.first_chunk);
                                           put32(b, e.samples_per_chunk);
                                           put32(b, e.sample_description_index);
                                         });
  if (!stsc) return std::move(stsc).error();
  append(out.bytes(), *stsc);
  // The 64-bit form is used even for small files. Entries of fixed width keep the moov's length
  // independent of the offsets' values, which the two passes in remux_to_progressive depend on.
  auto co64 = write_table_box<std::uint64_t>(fourcc("co64"), {}, offsets, put64);
  if (!co64) return std::move(co64).error();
  append(out.bytes(), *co64);
  out.close(stbl);
  return std::nullopt;
}

// Writes one container: the first child of `target` through `rebuild`, every other child copied,
// in input order.
template <class F>
std::optional<RemuxError> rebuild_children(Sink& out, std::uint32_t type,
                                           std::span<const std::uint8_t> payload,
                                           std::uint32_t target, F rebuild) {
  auto kids = parse_child_boxes(payload);
  if (!kids) return std::move(kids).error();
  const std::size_t at = out.open(type);
  bool done = false;
  for (const auto& b : *kids) {
    // Only the first match is rebuilt; a repeated box of the same type is copied like the rest.
    if (b.type == target && !done) {
      done = true;
      if (auto e = rebuild(b)) return e;
    } else {
      append(out.bytes(), b.whole);
    }
  }
  out.close(at);
  return std::nullopt;
}

// Keeps the input's order of children and replaces only what the new layout changes: the
// durations, the edit list and the sample table. `tt` is in the movie timescale, while the track's
// own durations are in its media timescale.
std::optional<RemuxError> write_trak(Sink& out, const TrackState& t, const TrackTimes& tt,
                                     const std::vector<std::uint64_t>& offsets) {
  auto kids = parse_child_boxes(t.trak_payload);
  if (!kids) return std::move(kids).error();
  const std::size_t trak = out.open(fourcc("trak"));
  bool tkhd_done = false, mdia_done = false;
  for (const auto& b : *kids) {
    if (b.type == fourcc("tkhd") && !tkhd_done) {
      tkhd_done = true;
      // Between the times and the duration, tkhd has 8 bytes (track ID and a reserved word); mdhd
      // and mvhd have 4, the timescale. A wrong count would read the duration from the wrong
      // place.
      auto h = parse_timed_header(b.payload, 8);
      if (!h) return std::move(h).error();
      // The track's duration covers its edits, so the empty lead counts: offset 200 and duration
      // 5000 give 5200.
      append(out.bytes(), write_full_box_v0_v1(*h, b.type, tt.offset + tt.duration));
      if (tt.offset > 0) append(out.bytes(), write_edts(tt));
    } else if (b.type == fourcc("edts")) {
      // The input's edit list is dropped; the track's position comes from `tt` alone, and a second
      // edts beside the new one would contradict it.
      continue;
    } else if (b.type == fourcc("mdia") && !mdia_done) {
      mdia_done = true;
      // mdhd and minf are each the first of their type; the other children are copied.
      auto kids_mdia = parse_child_boxes(b.payload);
      if (!kids_mdia) return std::move(kids_mdia).error();
      const std::size_t mdia = out.open(b.type);
      bool mdhd_done = false, minf_done = false;
      for (const auto& c : *kids_mdia) {
        if (c.type == fourcc("mdhd") && !mdhd_done) {
          mdhd_done = true;
          auto h = parse_timed_header(c.payload, 4);
          if (!h) return std::move(h).error();
          // Here the duration stays in the track's own timescale, unconverted, unlike the one in
          // tkhd.
          append(out.bytes(), write_full_box_v0_v1(*h, c.type, t.media_duration()));
        } else if (c.type == fourcc("minf") && !minf_done) {
          minf_done = true;
          // Only the stbl inside minf is rebuilt; the media header and data references beside it
          // are copied byte for byte.
          auto e = rebuild_children(
              out, c.type, c.payload, fourcc("stbl"),
              [&](const BoxRef& stbl) { return write_stbl(out, t, stbl.payload, offsets); });
          if (e) return e;
        } else {
          append(out.bytes(), c.whole);
        }
      }
      out.close(mdia);
    } else {
      append(out.bytes(), b.whole);
    }
  }
  out.close(trak);
  return std::nullopt;
}

}  // namespace

// The size adds up as 8 bytes of header, 4 of major brand, 4 of minor version and four brands of
// 4, making 32. remux_to_progressive counts this length into the chunk offsets.
std::array<std::uint8_t, 32> progressive_ftyp() {
  return {0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
          'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
}

// The size written includes the header, so a payload of 100 bytes gives 108.
Bytes make_box(std::uint32_t type, std::span<const std::uint8_t> payload) {
  Bytes b;
  const std::uint64_t n = payload.size();
  if (n < 4'294'967'288ULL) {
    b.reserve(n + 8);
    put32(b, static_cast<std::uint32_t>(n + 8));
    put32(b, type);
  } else {
    b.reserve(n + 16);
    // A size of 1 is the format's sign that the 64-bit size follows the type; that size counts the
    // 16-byte header.
    put32(b, 1);
    put32(b, type);
    put64(b, n + 16);
  }
  append(b, payload);
  return b;
}

// Version and flags share one word ahead of the payload, the version in the top byte: version 1
// with flags 7 gives 0x01000007.
Bytes make_full_box(std::uint32_t type, std::uint8_t version, std::uint32_t flags,
                    std::span<const std::uint8_t> payload) {
  Bytes p;
  p.reserve(payload.size() + 4);
  put32(p, (std::uint32_t(version) << 24) | (flags & 0xFFFFFF));
  append(p, payload);
  return make_box(type, p);
}

// Rewrites a header box with a new duration and keeps its other fields. Version 0 has 32-bit times
// and version 1 has 64-bit ones, so a duration of 4,294,967,296 turns a version 0 box into version
// 1. A version 1 input stays version 1 even when its values would fit the smaller form.
Bytes write_full_box_v0_v1(const TimedHeader& h, std::uint32_t type, std::uint64_t duration) {
  const bool v1 = h.version == 1 || duration > kU32Max || h.creation_time > kU32Max ||
                  h.modification_time > kU32Max;
  Bytes p;
  if (v1) {
    put64(p, h.creation_time);
    put64(p, h.modification_time);
  } else {
    put32(p, static_cast<std::uint32_t>(h.creation_time));
    put32(p, static_cast<std::uint32_t>(h.modification_time));
  }
  append(p, h.middle);
  if (v1)
    put64(p, duration);
  else
    put32(p, static_cast<std::uint32_t>(duration));
  append(p, h.rest);
  return make_full_box(type, v1 ? 1 : 0, h.flags, p);
}

// Each entry is a run: (3000, 33) stands for 3000 consecutive samples of 33 units each.
Result<Bytes, RemuxError> write_stts(std::span<const SttsEntry> durations) {
  return write_table_box<SttsEntry>(fourcc("stts"), {}, durations,
                                    [](Bytes& b, const SttsEntry& e) {
                                      put32(b, e.count);
                                      put32(b, e.delta);
                                    });
}

// Returns the version with the payload, because the data decides it: version 0 holds unsigned
// offsets and version 1 signed ones. The caller adds the box framing.
Result<std::pair<std::uint8_t, Bytes>, RemuxError> write_ctts(std::span<const CttsEntry> offsets) {
  if (offsets.size() > kU32Max) return err(too_big_table());
  const bool negative =
      std::any_of(offsets.begin(), offsets.end(), [](const CttsEntry& e) { return e.offset < 0; });
  Bytes p;
  put32(p, static_cast<std::uint32_t>(offsets.size()));
  for (const auto& e : offsets) {
    // One negative offset narrows the range for all entries: 3,000,000,000 is accepted in an
    // unsigned table but refused as soon as another entry is -1.
    const bool fits = negative ? e.offset >= std::numeric_limits<std::int32_t>::min() &&
                                     e.offset <= std::numeric_limits<std::int32_t>::max()
                               : e.offset <= std::int64_t(kU32Max);
    if (!fits) return err(RemuxError::invalid("ctts fora da faixa"));
    put32(p, e.count);
    // The cast keeps the two's complement bits, so -1 is stored as 0xFFFFFFFF and read back as -1
    // under version 1.
    put32(p, static_cast<std::uint32_t>(e.offset));
  }
  return std::pair<std::uint8_t, Bytes>(negative ? 1 : 0, std::move(p));
}

// Converts with rounding to the nearest unit: 2000 at 30000 per second into 1000 per second is
// (2,000,000 + 15,000) / 30,000 = 67, where plain division would give 66. `media_scale` is the
// divisor and must not be zero.
Result<std::uint64_t, RemuxError> to_movie_time(std::uint64_t media, std::uint32_t media_scale,
                                                std::uint32_t movie_scale) {
  // A 64-bit time multiplied by a 32-bit scale can need 96 bits, so the product is formed in 128
  // and only the quotient must fit 64.
  const unsigned __int128 q =
      (static_cast<unsigned __int128>(media) * movie_scale + media_scale / 2) / media_scale;
  if (q > std::numeric_limits<std::uint64_t>::max())
    return err(RemuxError::invalid("duração grande demais"));
  return static_cast<std::uint64_t>(q);
}

// Assumes the chunks lie back to back from `mdat_payload_start` in the order of m.chunks, which is
// how write_progressive_file copies them; changing one order without the other would break the
// index. A start of 1000 with lengths 300 and 200 gives offsets 1000 and 1300.
Result<Bytes, RemuxError> write_moov(const FragmentedMovie& m, std::uint64_t mdat_payload_start) {
  std::vector<std::vector<std::uint64_t>> offsets(m.tracks.size());
  std::uint64_t running = mdat_payload_start;
  for (const auto& c : m.chunks) {
    // Positions advance over all chunks, but each goes to its own track's list, so interleaved
    // tracks come out right.
    offsets[c.track].push_back(running);
    if (running > std::numeric_limits<std::uint64_t>::max() - c.length)
      return err(RemuxError::invalid("mdat grande demais"));
    running += c.length;
  }
  auto times = track_times(m);
  if (!times) return err(std::move(times).error());
  std::uint64_t movie_duration = 0;
  // The movie lasts until its last track ends, not as long as the longest media: a short track
  // that starts late can decide it.
  for (const auto& tt : *times) movie_duration = std::max(movie_duration, tt.offset + tt.duration);
  Bytes bytes;
  Sink out(bytes);
  const std::size_t moov = out.open(fourcc("moov"));
  for (const auto& child : m.moov_children) {
    switch (child.kind) {
      case MoovChild::Kind::Raw:
        append(bytes, child.raw);
        break;
      case MoovChild::Kind::Mvhd: {
        auto h = parse_timed_header(m.mvhd_payload, 4);
        if (!h) return err(std::move(h).error());
        append(bytes, write_full_box_v0_v1(*h, fourcc("mvhd"), movie_duration));
        break;
      }
      case MoovChild::Kind::Trak:
        if (auto e =
                write_trak(out, m.tracks[child.track], (*times)[child.track], offsets[child.track]))
          return err(std::move(*e));
        break;
    }
  }
  out.close(moov);
  return bytes;
}

// Rounds down, unlike to_movie_time: 2500 units at 600 per second give 4166 ms.
Result<std::uint64_t, RemuxError> movie_duration_ms(const FragmentedMovie& m) {
  auto times = track_times(m);
  if (!times) return err(std::move(times).error());
  std::uint64_t longest = 0;
  for (const auto& tt : *times) longest = std::max(longest, tt.offset + tt.duration);
  const unsigned __int128 q = static_cast<unsigned __int128>(longest) * 1000 / m.movie_timescale;
  // A value too large is capped, not refused; the only errors come from track_times.
  if (q > std::numeric_limits<std::uint64_t>::max())
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

namespace {

// write may accept fewer bytes than asked, so the loop advances by what was taken until nothing is
// left.
std::optional<RemuxError> write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // Interrupted by a signal before any byte was written, so the same write is simply repeated.
      if (errno == EINTR) continue;
      return RemuxError::io(errno);
    }
    // Zero bytes written would leave the loop without progress, so it counts as an I/O error.
    if (w == 0) return RemuxError::io(EIO);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

}  // namespace

// The descriptor must stand at the start of an empty file, since nothing here seeks and the
// offsets in `moov` count from byte 0. An error may leave part of the file behind; removing it is
// the caller's task.
std::optional<RemuxError> write_progressive_file(int out, ByteSource& in,
                                                 std::span<const std::uint8_t> ftyp,
                                                 std::span<const std::uint8_t> moov,
                                                 const FragmentedMovie& m) {
  if (auto e = write_all(out, ftyp.data(), ftyp.size())) return e;
  if (auto e = write_all(out, moov.data(), moov.size())) return e;
  if (m.mdat_bytes > std::numeric_limits<std::uint64_t>::max() - 16)
    return RemuxError::invalid("mdat grande demais");
  Bytes head;
  // The 16-byte header form is used for any size, so the payload start is known before the data's
  // length matters. The caller adds the same 16 to the offsets.
  put32(head, 1);
  put32(head, fourcc("mdat"));
  // This size is written before the data and not corrected later, so mdat_bytes must equal the sum
  // of the chunk lengths copied below.
  put64(head, m.mdat_bytes + 16);
  if (auto e = write_all(out, head.data(), head.size())) return e;
  auto buffer = std::make_unique<std::uint8_t[]>(kCopyBuffer);
  for (const auto& c : m.chunks) {
    std::uint64_t at = c.source_offset, left = c.length;
    // Long chunks pass through one reused buffer, so memory use does not grow with the recording.
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBuffer));
      if (auto e = in.read_exact(at, {buffer.get(), n})) return e;
      if (auto e = write_all(out, buffer.get(), n)) return e;
      at += n;
      left -= n;
    }
  }
  // Some write errors surface only when the data reaches the disk; syncing reports them here,
  // before success is returned.
  if (::fsync(out) != 0) return RemuxError::io(errno);
  return std::nullopt;
}

// Returns the duration in milliseconds. The input is opened read-only, and nothing is created
// until it has been parsed and the index built, so a bad input leaves no output behind.
Result<std::uint64_t, RemuxError> remux_to_progressive(const std::filesystem::path& input,
                                                       const std::filesystem::path& output,
                                                       ondix::arquivos::Fd* keep_output) {
  ondix::arquivos::Fd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return err(RemuxError::io(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return err(RemuxError::io(errno));
  FdSource source(in.get());
  auto movie = read_fragmented_mp4(source, static_cast<std::uint64_t>(st.st_size));
  if (!movie) return err(std::move(movie).error());
  std::uint64_t samples = 0;
  for (const auto& t : movie->tracks) samples += t.sample_count();
  // Tracks without samples would make a file with nothing to play, so this case gets an error of
  // its own.
  if (samples == 0) return err(RemuxError::empty());
  const auto ftyp = progressive_ftyp();
  std::size_t first_length = 0;
  {
    // A trial build with offsets from 0, made only to learn the length.
    auto first = write_moov(*movie, 0);
    if (!first) return err(std::move(first).error());
    first_length = first->size();
  }  // only its length is kept while the second is built
  // The media begins after ftyp, moov and the 16-byte mdat header: 32 + 5000 + 16 = 5048 for a
  // moov of 5000 bytes.
  auto second = write_moov(*movie, ftyp.size() + first_length + 16);
  if (!second) return err(std::move(second).error());
  // If the length changed, each offset would be off by the difference, so the file is refused
  // before it is created.
  if (second->size() != first_length) return err(RemuxError::invalid("moov mudou de tamanho"));
  const Bytes moov = std::move(*second);
  // O_EXCL makes an existing file an error and leaves it as it was. That is why the check below
  // returns directly: `fail` would delete a file this call did not create.
  ondix::arquivos::Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return err(RemuxError::io(errno));
  // The exit for errors after the file was created: it closes and deletes the output, then passes
  // on the original error. A failed deletion is only logged, so it does not hide the cause.
  auto fail = [&](RemuxError e) -> Result<std::uint64_t, RemuxError> {
    out.reset();
    if (::unlink(output.c_str()) != 0)
      mp4_escritor_log().debug("falha ao apagar o remux incompleto erro={}", std::strerror(errno));
    return err(std::move(e));
  };
  // Held for the file's whole life, so the start-up repair of another instance leaves it alone.
  if (::flock(out.get(), LOCK_EX | LOCK_NB) != 0) return fail(RemuxError::io(errno));
  if (auto e = write_progressive_file(out.get(), source, ftyp, moov, *movie))
    return fail(std::move(*e));
  auto ms = movie_duration_ms(*movie);
  if (!ms) return fail(std::move(ms).error());
  mp4_escritor_log().debug("MP4 desfragmentado trilhas={} amostras={} pedacos={} duracao_ms={}",
                           movie->tracks.size(), samples, movie->chunks.size(), *ms);
  // Moving the descriptor out hands over the lock as well; without `keep_output` it closes on
  // return and the lock ends.
  if (keep_output) *keep_output = std::move(out);
  return *ms;
}

}  // namespace ondix::app::gravacao
