/*
 * Scans a fragmented MP4 once from start to end and gathers what a progressive file needs: the
 * moov's parts, per-track sample tables and the list of byte ranges to copy. The moov has to come
 * first and creates the tracks; a moof is then parsed into runs that wait until the next mdat,
 * where they are checked against its bounds and added to the tables. Because tables change only at
 * that point, a recording cut in mid-fragment loses its last fragment and keeps the earlier ones.
 * Sample bytes are not read here, just box headers and the moov and moof payloads.
 */
#include "app/gravacao/mp4_leitor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/base/log.h"

namespace ondix::app::gravacao {

namespace {

spdlog::logger& mp4_leitor_log() { return log::get("ondix_viewer::app::gravacao::remux"); }

RemuxError bad(const char* text) { return RemuxError::invalid(text); }

constexpr std::uint32_t kMoov = fourcc("moov"), kMoof = fourcc("moof"), kMdat = fourcc("mdat"),
                        kMvex = fourcc("mvex"), kTrex = fourcc("trex"), kMvhd = fourcc("mvhd"),
                        kTrak = fourcc("trak"), kTkhd = fourcc("tkhd"), kMdia = fourcc("mdia"),
                        kMdhd = fourcc("mdhd"), kHdlr = fourcc("hdlr"), kMinf = fourcc("minf"),
                        kStbl = fourcc("stbl"), kStsd = fourcc("stsd"), kTraf = fourcc("traf"),
                        kTfhd = fourcc("tfhd"), kTfdt = fourcc("tfdt"), kTrun = fourcc("trun"),
                        kVide = fourcc("vide");

// A sample with its defaults already filled in. The offset is 64 bits wide because it may come
// from an unsigned or a signed 32-bit field.
struct FragmentSample {
  std::int64_t composition_offset;
  std::uint32_t duration;
  std::uint32_t size;
  bool sync;
};

// One trun, which becomes one chunk of the output if it has samples. `track` is an index into the
// movie's tracks, not a track ID, and `data_start` is a position in the input file.
struct FragmentRun {
  bool has_tfdt = false;
  std::uint64_t tfdt = 0;
  std::vector<FragmentSample> samples;
  std::uint32_t track = 0;
  std::uint64_t data_start = 0;
  std::uint64_t data_length = 0;
  std::uint32_t sample_description_index = 1;
  bool has_offsets = false;
};

// File positions of a top-level box; `header` is 8 or 16 bytes and `end` is one past the last
// byte.
struct TopBox {
  std::uint64_t start;
  std::uint64_t header;
  std::uint64_t end;
};

template <class T>
using R = Result<T, RemuxError>;

R<std::vector<std::uint8_t>> read_box_payload(ByteSource& in, const TopBox& box) {
  const std::uint64_t len = box.end - box.start - box.header;
  // The size comes from the file, so it is limited before the buffer is allocated. The subtraction
  // above cannot wrap because the scan has already refused boxes smaller than their header.
  if (len > kMaxBoxPayload) return err(bad("caixa grande demais"));
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
  if (auto e = in.read_exact(box.start + box.header, buf)) return err(std::move(*e));
  return buf;
}

// The movie being gathered, with what the scan needs to find tracks by ID.
struct Scan {
  FragmentedMovie movie;
  // Total of the sample counts announced by the truns parsed so far, including those of a fragment
  // whose mdat is never reached.
  std::uint64_t samples_declared = 0;
  std::optional<std::size_t> track_index(std::uint32_t track_id) const {
    for (std::size_t i = 0; i < movie.tracks.size(); ++i)
      if (movie.tracks[i].track_id == track_id) return i;
    return std::nullopt;
  }
};

// Held aside while the moov is read, since the mvex may come before or after the traks it
// describes.
struct Trex {
  std::uint32_t track_id;
  TrackDefaults defaults;
};

std::optional<RemuxError> read_mvex(std::span<const std::uint8_t> payload, std::vector<Trex>& out) {
  auto kids = parse_child_boxes(payload);
  if (!kids) return std::move(kids).error();
  for (const auto& b : *kids) {
    if (b.type != kTrex) continue;
    // Version and flags plus five 32-bit fields: track ID, description index, duration, size and
    // flags.
    if (b.payload.size() < 24) return bad("caixa curta");
    const auto* p = b.payload.data();
    out.push_back({be32(p + 4), {be32(p + 8), be32(p + 12), be32(p + 16), be32(p + 20)}});
  }
  return std::nullopt;
}

// Finds a required child, turning its absence into `missing`.
R<BoxRef> need(std::span<const std::uint8_t> range, std::uint32_t type, const char* missing) {
  auto b = find_child_box(range, type);
  if (!b) return err(std::move(b).error());
  // A damaged parent has already returned its own error above; `missing` is for a well-formed one
  // that lacks the child.
  if (!*b) return err(bad(missing));
  return **b;
}

// Checks that the trak has the boxes the rewrite relies on and adds the track with empty tables.
// The track is pushed after the last check, so a refused trak leaves nothing behind in the scan.
std::optional<RemuxError> read_trak(Scan& scan, const BoxRef& trak) {
  auto tkhd = need(trak.payload, kTkhd, "sem tkhd");
  if (!tkhd) return std::move(tkhd).error();
  // The 8 bytes between the times and the duration are the track ID and a reserved word; in mdhd
  // and mvhd they are 4 bytes, the timescale.
  auto th = parse_timed_header(tkhd->payload, 8);
  if (!th) return std::move(th).error();
  auto mdia = need(trak.payload, kMdia, "sem mdia");
  if (!mdia) return std::move(mdia).error();
  auto mdhd = need(mdia->payload, kMdhd, "sem mdhd");
  if (!mdhd) return std::move(mdhd).error();
  auto mh = parse_timed_header(mdhd->payload, 4);
  if (!mh) return std::move(mh).error();
  const std::uint32_t timescale = be32(mh->middle.data());
  // Times are later divided by this value to convert them to the movie's timescale.
  if (timescale == 0) return bad("timescale zero");
  auto hdlr = need(mdia->payload, kHdlr, "sem hdlr");
  if (!hdlr) return std::move(hdlr).error();
  // Version and flags and one more word come before the handler type, which ends at byte 12.
  if (hdlr->payload.size() < 12) return bad("caixa curta");
  auto minf = need(mdia->payload, kMinf, "sem minf");
  if (!minf) return std::move(minf).error();
  auto stbl = need(minf->payload, kStbl, "sem stbl");
  if (!stbl) return std::move(stbl).error();
  auto stsd = need(stbl->payload, kStsd, "sem stsd");
  if (!stsd) return std::move(stsd).error();
  const std::uint32_t track_id = be32(th->middle.data());
  // Fragments find their track by ID and the lookup stops at the first match, so a second track
  // with the same ID would never receive samples.
  if (scan.track_index(track_id)) return bad("trilha repetida");
  TrackState t;
  // The payload is copied because the box is a view into the moov buffer, which is freed once the
  // moov has been read.
  t.trak_payload.assign(trak.payload.begin(), trak.payload.end());
  t.track_id = track_id;
  t.media_timescale = timescale;
  t.video = be32(hdlr->payload.data() + 8) == kVide;
  scan.movie.tracks.push_back(std::move(t));
  // Records the track's place among the moov's children, so their order is kept.
  scan.movie.moov_children.push_back(
      {MoovChild::Kind::Trak, {}, static_cast<std::uint32_t>(scan.movie.tracks.size() - 1)});
  return std::nullopt;
}

std::optional<RemuxError> read_moov(Scan& scan, std::span<const std::uint8_t> payload) {
  auto kids = parse_child_boxes(payload);
  if (!kids) return std::move(kids).error();
  std::vector<Trex> trex;
  bool have_mvhd = false;
  for (const auto& b : *kids) {
    // The mvex is used up here and gets no entry in moov_children, so it is not among the boxes
    // carried over.
    if (b.type == kMvex) {
      if (auto e = read_mvex(b.payload, trex)) return e;
    } else if (b.type == kMvhd) {
      if (have_mvhd) return bad("mvhd repetido");
      have_mvhd = true;
      scan.movie.mvhd_payload.assign(b.payload.begin(), b.payload.end());
      scan.movie.moov_children.push_back({MoovChild::Kind::Mvhd, {}, 0});
    } else if (b.type == kTrak) {
      if (auto e = read_trak(scan, b)) return e;
    } else {
      // Copied with its header, so the box can be written back as it is.
      scan.movie.moov_children.push_back(
          {MoovChild::Kind::Raw, {b.whole.begin(), b.whole.end()}, 0});
    }
  }
  if (!have_mvhd) return bad("sem mvhd");
  auto mh = parse_timed_header(scan.movie.mvhd_payload, 4);
  if (!mh) return std::move(mh).error();
  scan.movie.movie_timescale = be32(mh->middle.data());
  if (scan.movie.movie_timescale == 0) return bad("timescale zero");
  if (scan.movie.tracks.empty()) return bad("sem trilhas");
  // Runs after the loop so that the order of mvex and trak does not matter. The first trex with
  // the track's ID wins, and a track without one keeps the initial defaults.
  for (auto& t : scan.movie.tracks) {
    for (const auto& x : trex) {
      if (x.track_id == t.track_id) {
        t.defaults = x.defaults;
        break;
      }
    }
  }
  return std::nullopt;
}

// Resolves one trun into `run`. `base` is the origin of its data offset, and `next_start` carries
// the end of one trun to the next. With base 1000, offset 108 and samples of 10 and 20 bytes, the
// run covers 1108 to 1138, and a following trun without an offset starts at 1138.
std::optional<RemuxError> read_trun(Scan& scan, const BoxRef& trun, const TrackDefaults& d,
                                    std::uint64_t base, std::uint64_t& next_start,
                                    FragmentRun& run) {
  const auto p = trun.payload;
  if (p.size() < 8) return bad("caixa curta");
  const std::uint8_t version = p[0];
  const std::uint32_t flags = be32(p.data()) & 0xFFFFFF;
  const std::uint32_t count = be32(p.data() + 4);
  // The count is limited before it is used to reserve memory. This matters most when no per-sample
  // field is present, since the size check below then asks for zero bytes.
  scan.samples_declared += count;
  if (scan.samples_declared > kMaxSamples) return bad("amostras demais");
  std::size_t pos = 8;
  if (flags & 0x1) {
    if (p.size() - pos < 4) return bad("caixa curta");
    const auto rel = static_cast<std::int32_t>(be32(p.data() + pos));
    pos += 4;
    // The offset is widened before it is negated, as the lowest 32-bit value has no positive
    // counterpart in 32 bits. A base of 4 with an offset of -8 would point before the file and is
    // refused.
    if (rel < 0 && base < static_cast<std::uint64_t>(-static_cast<std::int64_t>(rel)))
      return bad("offset inválido");
    if (rel > 0 && base > std::numeric_limits<std::uint64_t>::max() - std::uint64_t(rel))
      return bad("offset inválido");
    run.data_start = rel < 0 ? base - static_cast<std::uint64_t>(-static_cast<std::int64_t>(rel))
                             : base + static_cast<std::uint64_t>(rel);
  } else {
    // Without an offset of its own, the data continues where the previous trun of this traf ended,
    // or at the base for the first one.
    run.data_start = next_start;
  }
  std::uint32_t first_flags = d.flags;
  if (flags & 0x4) {
    if (p.size() - pos < 4) return bad("caixa curta");
    first_flags = be32(p.data() + pos);
    pos += 4;
  }
  const bool f_dur = flags & 0x100, f_size = flags & 0x200, f_flags = flags & 0x400,
             f_cts = flags & 0x800;
  const std::uint64_t fields =
      unsigned(f_dur) + unsigned(f_size) + unsigned(f_flags) + unsigned(f_cts);
  // One check for the whole table lets the loop read without further ones. Three samples with
  // duration and size need 4 × 2 × 3 = 24 bytes; the product is computed in 64 bits and cannot
  // overflow.
  if (p.size() - pos < 4 * fields * count) return bad("trun curto");
  run.has_offsets = f_cts;
  run.samples.reserve(count);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    FragmentSample s{0, d.duration, d.size, false};
    // Flags are settled from weakest to strongest: the track or traf default, the trun's
    // first-sample flags for sample 0, then the sample's own field if present.
    std::uint32_t sflags = i == 0 ? first_flags : d.flags;
    if (f_dur) s.duration = be32(p.data() + pos), pos += 4;
    if (f_size) s.size = be32(p.data() + pos), pos += 4;
    if (f_flags) sflags = be32(p.data() + pos), pos += 4;
    if (f_cts) {
      const std::uint32_t raw = be32(p.data() + pos);
      pos += 4;
      // The same bits mean different offsets: 0xFFFFFC18 is 4294966296 in version 0 and -1000 from
      // version 1 on.
      s.composition_offset = version >= 1 ? std::int64_t(std::int32_t(raw)) : std::int64_t(raw);
    }
    // Bit 0x10000 marks a sample that is not a sync sample, so a clear bit means sync.
    s.sync = (sflags & 0x10000) == 0;
    if (total > std::numeric_limits<std::uint64_t>::max() - s.size)
      return bad("trun grande demais");
    total += s.size;
    run.samples.push_back(s);
  }
  run.data_length = total;
  if (run.data_start > std::numeric_limits<std::uint64_t>::max() - total)
    return bad("offset inválido");
  next_start = run.data_start + total;
  return std::nullopt;
}

// Turns the moof's trafs into runs in file order without touching the track tables, so the result
// can still be dropped if the mdat never arrives.
std::optional<RemuxError> read_moof(Scan& scan, std::span<const std::uint8_t> payload,
                                    std::uint64_t moof_start, std::vector<FragmentRun>& runs) {
  auto kids = parse_child_boxes(payload);
  if (!kids) return std::move(kids).error();
  for (const auto& traf : *kids) {
    if (traf.type != kTraf) continue;
    auto tfhd = find_child_box(traf.payload, kTfhd);
    if (!tfhd) return std::move(tfhd).error();
    if (!*tfhd) return bad("traf sem tfhd");
    const auto h = (*tfhd)->payload;
    if (h.size() < 8) return bad("caixa curta");
    const std::uint32_t hflags = be32(h.data()) & 0xFFFFFF;
    auto index = scan.track_index(be32(h.data() + 4));
    if (!index) return bad("traf de trilha desconhecida");
    // A copy, so that the overrides of this tfhd last for this traf and do not leak into later
    // fragments.
    TrackDefaults d = scan.movie.tracks[*index].defaults;
    // Offsets count from the start of the moof unless the tfhd gives an explicit base.
    std::uint64_t base = moof_start;
    std::size_t pos = 8;
    // Reads the next optional field and moves past it. Absent fields take no space, so the calls
    // below have to stay in the order in which the fields are stored.
    auto field32 = [&](std::uint32_t& out) -> bool {
      if (h.size() - pos < 4) return false;
      out = be32(h.data() + pos);
      pos += 4;
      return true;
    };
    if (hflags & 0x1) {
      if (h.size() - pos < 8) return bad("caixa curta");
      base = be64(h.data() + pos);
      pos += 8;
    }
    if ((hflags & 0x2) && !field32(d.sample_description_index)) return bad("caixa curta");
    if ((hflags & 0x8) && !field32(d.duration)) return bad("caixa curta");
    if ((hflags & 0x10) && !field32(d.size)) return bad("caixa curta");
    if ((hflags & 0x20) && !field32(d.flags)) return bad("caixa curta");

    auto parts = parse_child_boxes(traf.payload);
    if (!parts) return std::move(parts).error();
    bool has_tfdt = false;
    std::uint64_t tfdt = 0;
    // The tfdt is looked up in a pass of its own, so it applies even when it is stored after the
    // truns. The first one counts.
    for (const auto& b : *parts) {
      if (b.type != kTfdt) continue;
      if (b.payload.size() < 4) return bad("caixa curta");
      // Version 1 stores a 64-bit decode time, other versions are read as 32 bits.
      if (b.payload[0] == 1) {
        if (b.payload.size() < 12) return bad("caixa curta");
        tfdt = be64(b.payload.data() + 4);
      } else {
        if (b.payload.size() < 8) return bad("caixa curta");
        tfdt = be32(b.payload.data() + 4);
      }
      has_tfdt = true;
      break;
    }
    std::uint64_t next_start = base;
    for (const auto& b : *parts) {
      if (b.type != kTrun) continue;
      FragmentRun run;
      run.track = static_cast<std::uint32_t>(*index);
      run.sample_description_index = d.sample_description_index;
      // Later truns of the traf continue from the decode end instead. If the second one carried
      // the same time again, it would look like a jump backwards and shorten the sample before it.
      run.has_tfdt = has_tfdt;
      run.tfdt = tfdt;
      has_tfdt = false;  // the tfdt belongs to the traf's first trun only
      if (auto e = read_trun(scan, b, d, base, next_start, run)) return e;
      runs.push_back(std::move(run));
    }
  }
  return std::nullopt;
}

// Run-length coding: durations 1000, 1000, 500 become {2, 1000} and {1, 500}. A full 32-bit count
// starts a new entry instead of wrapping.
void append_duration(TrackState& t, std::uint32_t d) {
  if (!t.durations.empty() && t.durations.back().delta == d &&
      t.durations.back().count < std::numeric_limits<std::uint32_t>::max())
    ++t.durations.back().count;
  else
    t.durations.push_back({1, d});
}

// Same coding for offsets, with `n` samples at once. Zero samples add nothing, so no entry with an
// empty count appears.
void append_offset(TrackState& t, std::int64_t o, std::uint32_t n = 1) {
  if (n == 0) return;
  if (!t.composition_offsets.empty() && t.composition_offsets.back().offset == o)
    t.composition_offsets.back().count += n;
  else
    t.composition_offsets.push_back({n, o});
}

// Replaces the duration of the track's last sample.
void set_last_duration(TrackState& t, std::uint32_t d) {
  // The track must already have a sample. With {3, 1000} and a new duration of 1500, the entries
  // become {2, 1000} and {1, 1500}.
  auto& last = t.durations.back();
  if (last.count == 1) {
    last.delta = d;
  } else {
    // Must come before the push_back, which may move the entries and leave `last` dangling.
    --last.count;
    t.durations.push_back({1, d});
  }
}

// Adds the waiting runs to their tracks' tables, in the order the moof listed them. Decode times
// are kept continuous by stretching or shortening the sample before a gap or an overlap, since the
// tables store durations and not start times.
std::optional<RemuxError> apply_runs(Scan& scan, std::vector<FragmentRun>& runs,
                                     const TopBox& mdat) {
  const std::uint64_t payload_start = mdat.start + mdat.header;
  for (auto& run : runs) {
    // The whole run has to lie inside this mdat's payload. The middle test catches a sum that
    // wraps, which would otherwise pass the comparison with the end.
    if (run.data_start < payload_start || run.data_start + run.data_length < run.data_start ||
        run.data_start + run.data_length > mdat.end)
      return bad("amostra fora do mdat");
    // A run without samples makes no chunk and leaves the track's clock alone.
    if (run.samples.empty()) continue;
    TrackState& t = scan.movie.tracks[run.track];
    if (run.has_tfdt) {
      if (t.sizes.empty()) {
        // The track begins at its first decode time: a track that starts after the others keeps
        // that distance (the writer turns it into an edit list).
        t.start = t.decode_end = run.tfdt;
      } else if (run.tfdt > t.decode_end) {
        // A gap is absorbed by the last sample: with a last duration of 1000, a decode end of 2000
        // and a new start of 2500, it grows to 1500. The result has to fit the 32-bit duration
        // field.
        const std::uint64_t grown =
            std::uint64_t(t.durations.back().delta) + (run.tfdt - t.decode_end);
        if (grown > std::numeric_limits<std::uint32_t>::max())
          return bad("intervalo grande demais");
        set_last_duration(t, static_cast<std::uint32_t>(grown));
        t.decode_end = run.tfdt;
      } else if (run.tfdt < t.decode_end) {
        const std::uint32_t d = t.durations.back().delta;
        // An overlap shortens the last sample but leaves it at least one tick. With duration 1000
        // and decode end 3000, a start of 2600 cuts 400; a start of 1500 cuts just 999, and the
        // run then begins at 2001. A duration of 0 is handled apart because d - 1 would wrap.
        const std::uint64_t cut =
            d == 0 ? 0 : std::min<std::uint64_t>(t.decode_end - run.tfdt, d - 1);
        if (cut > 0) {
          set_last_duration(t, static_cast<std::uint32_t>(d - cut));
          t.decode_end -= cut;
        }
      }
    }
    // Offsets are recorded from the first run that has them, and the samples already stored are
    // filled in with zeros to keep the table aligned. After five samples without offsets, the
    // table starts with {5, 0}.
    if (run.has_offsets && !t.offsets_recorded) {
      t.offsets_recorded = true;
      append_offset(t, 0, static_cast<std::uint32_t>(t.sizes.size()));
    }
    for (const auto& s : run.samples) {
      append_duration(t, s.duration);
      t.sizes.push_back(s.size);
      // Once recording has begun, a run without offsets still adds its zeros.
      if (t.offsets_recorded) append_offset(t, s.composition_offset);
      // The size was pushed just before, so the count is this sample's number starting from 1.
      if (s.sync) t.sync_samples.push_back(static_cast<std::uint32_t>(t.sizes.size()));
      if (t.decode_end > std::numeric_limits<std::uint64_t>::max() - s.duration)
        return bad("duração grande demais");
      t.decode_end += s.duration;
    }
    // Raised before use, so chunk numbers in the table below start at 1.
    ++t.chunk_count;
    const auto n = static_cast<std::uint32_t>(run.samples.size());
    // A new entry is needed only when the chunk layout changes: chunks of 30, 30 and 12 samples
    // give entries for chunks 1 and 3.
    if (t.sample_to_chunk.empty() || t.sample_to_chunk.back().samples_per_chunk != n ||
        t.sample_to_chunk.back().sample_description_index != run.sample_description_index)
      t.sample_to_chunk.push_back({t.chunk_count, n, run.sample_description_index});
    if (scan.movie.mdat_bytes > std::numeric_limits<std::uint64_t>::max() - run.data_length)
      return bad("mdat grande demais");
    scan.movie.mdat_bytes += run.data_length;
    // One list shared by the tracks, so it preserves how their data was interleaved.
    scan.movie.chunks.push_back({run.track, run.data_start, run.data_length});
  }
  return std::nullopt;
}

}  // namespace

RemuxError RemuxError::io(int e) { return {Kind::Io, e, std::strerror(e)}; }
RemuxError RemuxError::io_text(std::string text) { return {Kind::Io, 0, std::move(text)}; }

std::string remux_error_fmt(const RemuxError& e) {
  switch (e.kind) {
    case RemuxError::Kind::Io:
      return "erro de disco: " + e.text;
    case RemuxError::Kind::Invalid:
      return "MP4 inválido: " + e.text;
    case RemuxError::Kind::Empty:
      return "MP4 sem amostras";
  }
  return {};
}

// pread may return fewer bytes than asked or be interrupted by a signal, so it repeats until the
// span is full. End of file before that is an error. The descriptor's own position does not move.
std::optional<RemuxError> FdSource::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return RemuxError::io(errno);
    }
    if (n == 0) return RemuxError::io_text("fim do arquivo antes do esperado");
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<RemuxError> MemorySource::read_exact(std::uint64_t offset,
                                                   std::span<std::uint8_t> out) {
  // Written as a subtraction so that a huge offset cannot wrap the sum and pass the check.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
    return RemuxError::io_text("fim do arquivo antes do esperado");
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return std::nullopt;
}

// Splits a range into consecutive boxes that must fill it exactly; an empty range gives an empty
// list. The results are views and remain valid only as long as the bytes behind `range`.
Result<std::vector<BoxRef>, RemuxError> parse_child_boxes(std::span<const std::uint8_t> range) {
  std::vector<BoxRef> out;
  std::size_t off = 0;
  while (off < range.size()) {
    const std::size_t left = range.size() - off;
    if (left < 8) return err(bad("caixa curta"));
    const std::uint8_t* p = range.data() + off;
    std::uint64_t size = be32(p);
    std::size_t header = 8;
    // A size of 0 means the box extends to the end of the range, and 1 means the real size follows
    // in 64 bits.
    if (size == 0) {
      size = left;
    } else if (size == 1) {
      if (left < 16) return err(bad("caixa curta"));
      size = be64(p + 8);
      header = 16;
    }
    // A smaller size would make the payload start beyond the end of the box, and a 64-bit size of
    // 0 would keep the loop at the same offset.
    if (size < header) return err(bad("caixa menor que o cabeçalho"));
    if (size > left) return err(bad("caixa além do fim"));
    const auto whole = range.subspan(off, static_cast<std::size_t>(size));
    out.push_back({whole, whole.subspan(header), be32(p + 4)});
    off += static_cast<std::size_t>(size);
  }
  return out;
}

// Keeps a damaged range (error) apart from a missing box (empty optional). The whole range is
// parsed first, so damage after the wanted box also fails the lookup.
Result<std::optional<BoxRef>, RemuxError> find_child_box(std::span<const std::uint8_t> range,
                                                         std::uint32_t type) {
  auto kids = parse_child_boxes(range);
  if (!kids) return err(std::move(kids).error());
  for (const auto& b : *kids)
    if (b.type == type) return std::optional<BoxRef>(b);
  return std::optional<BoxRef>();
}

// Splits a header whose layout is version and flags, two times, `middle_len` bytes, duration,
// rest. The input's duration is skipped and not returned, since the rewrite computes its own.
Result<TimedHeader, RemuxError> parse_timed_header(std::span<const std::uint8_t> p,
                                                   std::size_t middle_len) {
  if (p.size() < 4) return err(bad("caixa curta"));
  TimedHeader h;
  h.version = p[0];
  h.flags = be32(p.data()) & 0xFFFFFF;
  std::size_t times = 0, duration = 0;
  if (h.version == 0) {
    times = 4, duration = 4;
  } else if (h.version == 1) {
    times = 8, duration = 8;
  } else {
    return err(bad("versão desconhecida"));
  }
  // With a 4-byte middle this asks for 20 bytes in version 0 and 32 in version 1, which covers the
  // reads below.
  if (p.size() < 4 + 2 * times + middle_len + duration) return err(bad("caixa curta"));
  const std::uint8_t* q = p.data() + 4;
  h.creation_time = times == 4 ? be32(q) : be64(q);
  h.modification_time = times == 4 ? be32(q + times) : be64(q + times);
  const std::size_t mid = 4 + 2 * times;
  h.middle.assign(p.begin() + mid, p.begin() + mid + middle_len);
  h.rest.assign(p.begin() + mid + middle_len + duration, p.end());
  return h;
}

Result<FragmentedMovie, RemuxError> read_fragmented_mp4(ByteSource& in, std::uint64_t length) {
  Scan scan;
  bool have_moov = false;
  // Runs of the last moof while it waits for its mdat. Being set matters in itself: a moof without
  // runs is still waiting.
  std::optional<std::vector<FragmentRun>> pending;
  std::uint64_t completed = 0;
  std::uint64_t off = 0;
  // Decides what a cut end means: an error before the first complete fragment, otherwise an empty
  // result that tells the caller to stop and keep what it has.
  auto truncated = [&]() -> std::optional<RemuxError> {
    if (!have_moov || completed == 0) return bad("caixa além do fim");
    mp4_leitor_log().debug("MP4 com o fim cortado; últimos dados ignorados");
    return std::nullopt;
  };
  while (true) {
    if (off == length) {
      if (pending) {
        // A closing moof is treated like a cut: its runs are dropped if an earlier fragment was
        // completed.
        if (completed == 0) return err(bad("moof sem mdat"));
        mp4_leitor_log().debug("MP4 terminando em moof sem mdat; ignorado");
      }
      break;
    }
    const std::uint64_t left = length - off;
    if (left < 8) {
      if (auto e = truncated()) return err(std::move(*e));
      break;
    }
    std::uint8_t head[16];
    // Takes the long header in one read when enough bytes remain.
    const std::size_t head_len = left >= 16 ? 16 : 8;
    if (auto e = in.read_exact(off, {head, head_len})) return err(std::move(*e));
    std::uint64_t size = be32(head);
    std::uint64_t header = 8;
    const std::uint32_t type = be32(head + 4);
    bool cut = false;
    if (size == 0) {
      size = left;
    } else if (size == 1) {
      if (left < 16) {
        // The file ends inside the long header, so the size is unknown.
        cut = true;
      } else {
        size = be64(head + 8);
        header = 16;
      }
    }
    // A size that cannot hold its own header is damage and not a cut, so it fails even after
    // complete fragments.
    if (!cut && size < header) return err(bad("caixa menor que o cabeçalho"));
    if (cut || size > left) {
      if (auto e = truncated()) return err(std::move(*e));
      break;
    }
    // The size is at most what is left, so the end cannot pass `length` or overflow.
    const TopBox box{off, header, off + size};
    if (type == kMoov) {
      if (have_moov) return err(bad("moov repetido"));
      auto payload = read_box_payload(in, box);
      if (!payload) return err(std::move(payload).error());
      if (auto e = read_moov(scan, *payload)) return err(std::move(*e));
      have_moov = true;
    } else if (type == kMoof) {
      if (!have_moov) return err(bad("moof antes do moov"));
      // The runs of a moof are matched with the next mdat, so a second moof before it is refused.
      if (pending) return err(bad("moof sem mdat"));
      auto payload = read_box_payload(in, box);
      if (!payload) return err(std::move(payload).error());
      std::vector<FragmentRun> runs;
      if (auto e = read_moof(scan, *payload, box.start, runs)) return err(std::move(*e));
      pending = std::move(runs);
    } else if (type == kMdat && pending) {
      if (auto e = apply_runs(scan, *pending, box)) return err(std::move(*e));
      ++completed;
      pending.reset();
    }
    off = box.end;
  }
  if (!have_moov) return err(bad("sem moov"));
  // A moov without fragments is still a success here and gives a movie with no chunks.
  return std::move(scan.movie);
}

}  // namespace ondix::app::gravacao
