// Test helpers: small fragmented MP4 files built box by box, so each rule of the reader and the
// writer can be shown on the fewest bytes; and running the media tools the tests compare with.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/gravacao/mp4_escritor.h"
#include "core/base/spawn.h"

namespace ondix::app::gravacao::teste {

// Big-endian: 0x01020304 is appended as 01 02 03 04. The counter is signed because its last step,
// from 0 to -8, is what ends the loop.
inline void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, std::uint32_t(v >> 32));
  put32(b, std::uint32_t(v));
}
// Packs four characters, the first one highest: "moof" gives 0x6D6F6F66. The uint8_t cast comes
// first because a plain char above 0x7F may be negative and spread its sign upwards.
inline std::uint32_t type_of(const char* t) {
  return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
         (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}
inline Bytes box(const char* t, const Bytes& payload) { return make_box(type_of(t), payload); }
inline Bytes full(const char* t, std::uint8_t v, std::uint32_t flags, const Bytes& payload) {
  return make_full_box(type_of(t), v, flags, payload);
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct TrackSpec {
  std::uint32_t id = 1;
  std::uint32_t timescale = 1000;
  bool video = true;
  std::optional<TrackDefaults> trex;  // none: no trex for the track
};

// A version-0 timed header: times 0, the middle, duration 0, `rest_len` zero bytes.
inline Bytes timed(const Bytes& middle, std::size_t rest_len) {
  // full() puts the version and flags in front of this. For the tkhd of trak(), the payload is 8 +
  // 8 (`middle`) + 4 + 60 = 80 bytes.
  Bytes p(8, 0);
  p.insert(p.end(), middle.begin(), middle.end());
  put32(p, 0);
  p.resize(p.size() + rest_len, 0);
  return p;
}

inline Bytes trak(const TrackSpec& t) {
  Bytes tk_mid, md_mid, hd(4, 0);
  put32(tk_mid, t.id);
  put32(tk_mid, 0);
  put32(md_mid, t.timescale);
  const char* handler = t.video ? "vide" : "soun";
  // After the four zero bytes come the handler type and 13 zeros: 12 reserved bytes and the
  // terminator of an empty name.
  hd.insert(hd.end(), handler, handler + 4);
  hd.resize(hd.size() + 13, 0);
  Bytes stsd;
  put32(stsd, 0);  // entry_count 0: the rewrite copies it as it is
  return box("trak",
             cat({full("tkhd", 0, 3, timed(tk_mid, 60)),
                  box("mdia", cat({full("mdhd", 0, 0, timed(md_mid, 4)), full("hdlr", 0, 0, hd),
                                   box("minf", box("stbl", full("stsd", 0, 0, stsd)))}))}));
}

inline Bytes moov(const std::vector<TrackSpec>& tracks, std::uint32_t movie_scale = 1000,
                  const Bytes& extra = {}) {
  Bytes mv_mid;
  put32(mv_mid, movie_scale);
  Bytes kids = full("mvhd", 0, 0, timed(mv_mid, 80));
  Bytes mvex;
  for (const auto& t : tracks) {
    kids = cat({kids, trak(t)});
    if (t.trex) {
      Bytes p;
      for (std::uint32_t v :
           {t.id, t.trex->sample_description_index, t.trex->duration, t.trex->size, t.trex->flags})
        put32(p, v);
      mvex = cat({mvex, full("trex", 0, 0, p)});
    }
  }
  // When no track has a trex, mvex is left out altogether rather than written empty.
  if (!mvex.empty()) kids = cat({kids, box("mvex", mvex)});
  return box("moov", cat({kids, extra}));
}

inline Bytes ftyp() {
  const auto f = progressive_ftyp();
  return Bytes(f.begin(), f.end());
}

struct Sample {
  std::uint32_t duration = 0;
  // Also the bytes the sample takes in the mdat, even when the run's `fields` leave out 0x200; the
  // default size a reader falls back on must then match it.
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::int64_t cts = 0;
};
struct Trun {
  std::uint8_t version = 0;
  std::uint32_t fields = 0x300;  // per-sample fields present (0x100 … 0x800)
  std::vector<Sample> samples;
  std::optional<std::uint32_t> first_flags;
  bool data_offset = true;  // flag 0x1, pointing at this run's bytes in the mdat
};
inline Trun trun(std::uint8_t version, std::uint32_t fields, std::vector<Sample> samples,
                 std::optional<std::uint32_t> first_flags = std::nullopt, bool data_offset = true) {
  Trun t;
  t.version = version;
  t.fields = fields;
  t.samples = std::move(samples);
  t.first_flags = first_flags;
  t.data_offset = data_offset;
  return t;
}
struct Traf {
  std::uint32_t track = 1;
  std::optional<std::uint64_t> tfdt;
  std::optional<TrackDefaults> tfhd_defaults;  // flags 0x2, 0x8, 0x10, 0x20 when given
  std::vector<Trun> runs;
};

// One moof + mdat; each run's bytes come one after another in the mdat, counted from the moof's
// start; every sample byte holds the sample's index in the fragment.
inline Bytes fragment(const std::vector<Traf>& trafs) {
  // Built twice, because a run's data offset depends on the size of the moof around it. The first
  // pass only measures; offsets are fixed 32-bit fields, so the second moof has the same size.
  auto build = [&](std::uint64_t moof_size) {
    // The 8 skips the mdat header. With a moof of 100 bytes the first run starts at 108; if its
    // samples have 5 and 6 bytes, the next run starts at 119.
    std::uint64_t data = moof_size + 8;
    Bytes kids = full("mfhd", 0, 0, Bytes(4, 0));
    Bytes mdat;
    std::uint8_t index = 0;
    for (const auto& tf : trafs) {
      Bytes h;
      std::uint32_t hf = 0x20000;
      put32(h, tf.track);
      if (tf.tfhd_defaults) {
        // 0x2 | 0x8 | 0x10 | 0x20: the four defaults go in together, in ascending flag order as
        // tfhd lays them out.
        hf |= 0x3A;
        put32(h, tf.tfhd_defaults->sample_description_index);
        put32(h, tf.tfhd_defaults->duration);
        put32(h, tf.tfhd_defaults->size);
        put32(h, tf.tfhd_defaults->flags);
      }
      Bytes traf = full("tfhd", 0, hf, h);
      if (tf.tfdt) {
        Bytes t;
        put64(t, *tf.tfdt);
        traf = cat({traf, full("tfdt", 1, 0, t)});
      }
      for (const auto& r : tf.runs) {
        Bytes p;
        put32(p, static_cast<std::uint32_t>(r.samples.size()));
        std::uint32_t flags = r.fields;
        if (r.data_offset) flags |= 0x1, put32(p, static_cast<std::uint32_t>(data));
        if (r.first_flags) flags |= 0x4, put32(p, *r.first_flags);
        for (const auto& s : r.samples) {
          if (r.fields & 0x100) put32(p, s.duration);
          if (r.fields & 0x200) put32(p, s.size);
          if (r.fields & 0x400) put32(p, s.flags);
          // A negative offset keeps its low 32 bits: -2 is written as 0xFFFFFFFE, which reads back
          // as -2 only in a version 1 run.
          if (r.fields & 0x800) put32(p, static_cast<std::uint32_t>(s.cts));
          // The index runs on across runs and tracks and, having 8 bits, returns to 0 after 255.
          mdat.insert(mdat.end(), s.size, index++);
          data += s.size;
        }
        traf = cat({traf, full("trun", r.version, flags, p)});
      }
      kids = cat({kids, box("traf", traf)});
    }
    return std::pair(box("moof", kids), box("mdat", mdat));
  };
  const auto first = build(0);
  const auto second = build(first.first.size());
  return cat({second.first, second.second});
}

// A program's exit status and standard output.
struct Ran {
  int status = -1;
  std::string out;
};
inline Ran run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  proc::ChildStdio io;
  io.out = fds[1];
  io.err = proc::ChildStdio::kNull;
  // The parent's write end is closed right after this; while it stayed open, read() would never
  // report the end of the output.
  auto pid = proc::spawn_program(argv, io);
  ::close(fds[1]);
  Ran r;
  if (!pid) {
    ::close(fds[0]);
    return r;
  }
  char buf[65536];
  // Drained to the end before waitpid: a program that writes more than the pipe holds would block,
  // and waiting first would never return.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace ondix::app::gravacao::teste
