/*
 * Builds small fragmented MP4 files in memory, runs them through the rewrite in a temporary
 * directory and parses the result back box by box. remux() writes the input, clears the old output
 * and returns either the new file's bytes or the error text; dig(), types() and words() then
 * reduce those bytes to lists that are compared with hand-computed numbers. The spans from dig()
 * point into the bytes they were given, so the object holding the output has to outlive them. The
 * table and header writers are also called directly with values around the limits of their 32-bit
 * forms.
 */
#include "app/gravacao/mp4_escritor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "app/gravacao/mp4_teste.h"
#include "core/arquivos/files_test_util.h"

namespace ondix::app::gravacao {
namespace {

using namespace teste;
using ondix::arquivos::testing::TempDir;

Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary destroyed at the end of the statement, so the data is flushed and the
// file closed before the next line can read it.
void spit(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// The child of `type` inside the boxes of `range`, following a path of types.
std::span<const std::uint8_t> dig(std::span<const std::uint8_t> range,
                                  std::initializer_list<const char*> path, int nth = 0) {
  // Goes one level down per path element by narrowing `range` to the payload of the match. `nth`
  // counts from 0 and applies to the first element alone, deeper levels taking their first match:
  // {"trak", "mdia"} with nth 1 is the mdia of the second trak. A missing box gives an empty span,
  // which the tests also use to show that a box is absent.
  for (const char* t : path) {
    auto kids = parse_child_boxes(range);
    EXPECT_TRUE(kids);
    bool found = false;
    int seen = 0;
    for (const auto& b : *kids) {
      // The increment runs just for boxes of the wanted type, so an mvhd ahead of the traks does
      // not shift the count.
      if (b.type == type_of(t) && seen++ == (t == *path.begin() ? nth : 0)) {
        range = b.payload;
        found = true;
        break;
      }
    }
    if (!found) return {};
  }
  return range;
}
std::vector<std::uint32_t> types(std::span<const std::uint8_t> range) {
  std::vector<std::uint32_t> out;
  const auto kids = parse_child_boxes(range);
  for (const auto& b : *kids) out.push_back(b.type);
  return out;
}
// Reads big-endian 32-bit words after the version and flags of a full box. Callers pass a skip of
// 0 for a payload that starts at its entry count, as write_ctts returns it.
std::vector<std::uint32_t> words(std::span<const std::uint8_t> p, std::size_t skip = 4) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = skip; i + 4 <= p.size(); i += 4) out.push_back(be32(p.data() + i));
  return out;
}

// The video defaults carry the non-sync flag 0x10000, so a video sample is a sync sample here only
// when its run overrides the flags. The audio flags are 0, which makes its samples sync by
// default.
const std::vector<TrackSpec> kEscritorAv = {{1, 90000, true, TrackDefaults{1, 3000, 0, 0x10000}},
                                            {2, 48000, false, TrackDefaults{1, 960, 0, 0}}};

// An empty `error` means success; on failure `out` is empty.
struct Remuxed {
  Bytes out;
  std::string error;
};
Remuxed remux(const TempDir& dir, const Bytes& input) {
  spit(dir / "in.mp4", input);
  // The rewrite refuses an existing output, so the file left by an earlier call in the same
  // directory would make this one fail.
  std::filesystem::remove(dir / "out.mp4");
  auto r = remux_to_progressive(dir / "in.mp4", dir / "out.mp4");
  if (!r) return {{}, remux_error_fmt(r.error())};
  return {slurp(dir / "out.mp4"), {}};
}

TEST(Mp4Writer, ProgressiveLayoutWithTablesAndOffsets) {
  TempDir dir;
  // Three runs become three chunks: video with 10 + 20 bytes, audio with 5 + 6, video with 30. The
  // second video fragment starts at 6000, exactly where two samples of 3000 end, so no duration is
  // adjusted.
  const Bytes in =
      cat({ftyp(), moov(kEscritorAv),
           fragment({Traf{1, 0, std::nullopt, {trun(0, 0x200, {{0, 10}, {0, 20}}, 0)}},
                     Traf{2, 0, std::nullopt, {trun(0, 0x300, {{960, 5}, {480, 6}})}}}),
           fragment({Traf{1, 6000, std::nullopt, {trun(0, 0x200, {{0, 30}}, 0)}}})});
  auto r = remux(dir, in);
  ASSERT_EQ(r.error, "");
  const auto top = parse_child_boxes(r.out);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ(Bytes((*top)[0].whole.begin(), (*top)[0].whole.end()), ftyp());
  EXPECT_EQ((*top)[1].type, fourcc("moov"));
  EXPECT_EQ((*top)[2].type, fourcc("mdat"));
  EXPECT_EQ(be32((*top)[2].whole.data()), 1u);  // always the 64-bit size form
  // Chunk offsets are positions in the output file: 32 bytes of ftyp, the whole moov and the
  // 16-byte mdat header come before the first sample.
  const std::uint64_t mdat_payload = 32 + (*top)[1].whole.size() + 16;
  EXPECT_EQ(types((*top)[1].payload),
            (std::vector<std::uint32_t>{fourcc("mvhd"), fourcc("trak"), fourcc("trak")}));
  const auto stbl = dig(r.out, {"moov", "trak", "mdia", "minf", "stbl"});
  EXPECT_EQ(types(stbl),
            (std::vector<std::uint32_t>{fourcc("stsd"), fourcc("stts"), fourcc("stss"),
                                        fourcc("stsz"), fourcc("stsc"), fourcc("co64")}));
  EXPECT_EQ(words(dig(stbl, {"stts"})), (std::vector<std::uint32_t>{1, 3, 3000}));
  // Two sync samples, numbers 1 and 3 counted from 1: the first sample of each video run.
  EXPECT_EQ(words(dig(stbl, {"stss"})), (std::vector<std::uint32_t>{2, 1, 3}));
  EXPECT_EQ(words(dig(stbl, {"stsz"})), (std::vector<std::uint32_t>{0, 3, 10, 20, 30}));
  // Two entries of first chunk, samples per chunk and description index: (1, 2, 1) and (2, 1, 1).
  EXPECT_EQ(words(dig(stbl, {"stsc"})), (std::vector<std::uint32_t>{2, 1, 2, 1, 2, 1, 1}));
  const auto co64 = dig(stbl, {"co64"});
  // Version and flags, the entry count, then two 64-bit offsets.
  ASSERT_EQ(co64.size(), 4u + 4 + 16);
  EXPECT_EQ(be64(co64.data() + 8), mdat_payload);
  EXPECT_EQ(be64(co64.data() + 16), mdat_payload + 30 + 11);  // after the audio run
  // The audio track: no stss, its own stts entries, its chunk between the video's.
  const auto astbl = dig(dig(r.out, {"moov"}), {"trak", "mdia", "minf", "stbl"}, 1);
  EXPECT_EQ(types(astbl),
            (std::vector<std::uint32_t>{fourcc("stsd"), fourcc("stts"), fourcc("stsz"),
                                        fourcc("stsc"), fourcc("co64")}));
  EXPECT_EQ(words(dig(astbl, {"stts"})), (std::vector<std::uint32_t>{2, 1, 960, 1, 480}));
  EXPECT_EQ(be64(dig(astbl, {"co64"}).data() + 8), mdat_payload + 30);
  // Sample bytes in input order: the fragment's sample indexes 0,1 (video), 2,3 (audio), then 0.
  const auto mdat = (*top)[2].payload;
  ASSERT_EQ(mdat.size(), 71u);
  EXPECT_EQ(mdat[0], 0);
  EXPECT_EQ(mdat[10], 1);
  EXPECT_EQ(mdat[30], 2);
  EXPECT_EQ(mdat[35], 3);
  EXPECT_EQ(mdat[41], 0);
  // Durations: mdhd in the media timescale, tkhd and mvhd in the movie's.
  const auto mdhd = dig(r.out, {"moov", "trak", "mdia", "mdhd"});
  // Three samples of 3000 ticks give 9000, which at 90000 ticks per second is 100 ms. The audio
  // lasts 1440 of 48000 ticks, or 30 ms, so the movie takes the video's 100.
  EXPECT_EQ(be32(mdhd.data() + 16), 9000u);
  const auto tkhd = dig(r.out, {"moov", "trak", "tkhd"});
  // In a version 0 tkhd the duration follows version and flags, two times, the track ID and a
  // reserved word: 20 bytes.
  EXPECT_EQ(be32(tkhd.data() + 20), 100u);
  const auto mvhd = dig(r.out, {"moov", "mvhd"});
  EXPECT_EQ(be32(mvhd.data() + 16), 100u);
}

TEST(Mp4Writer, TableWriters) {
  auto stts = write_stts(std::vector<SttsEntry>{{3, 1000}, {1, 500}});
  ASSERT_TRUE(stts);
  EXPECT_EQ(words(dig(*stts, {"stts"})), (std::vector<std::uint32_t>{2, 3, 1000, 1, 500}));
  auto ctts = write_ctts(std::vector<CttsEntry>{{1, 0}, {1, 2000}, {1, -1000}});
  ASSERT_TRUE(ctts);
  EXPECT_EQ(ctts->first, 1);
  EXPECT_EQ(words(ctts->second, 0),
            (std::vector<std::uint32_t>{3, 1, 0, 1, 2000, 1, static_cast<std::uint32_t>(-1000)}));
  // Version 0 offsets are unsigned, so 2^32 - 1 still fits and 2^32 does not.
  EXPECT_EQ(write_ctts(std::vector<CttsEntry>{{1, 4294967295LL}})->first, 0);
  EXPECT_EQ(write_ctts(std::vector<CttsEntry>{{1, 4294967296LL}}).error().text,
            "ctts fora da faixa");
  // One negative offset makes the whole table signed, and 2^31 is then one more than the largest
  // value it can hold.
  EXPECT_EQ(write_ctts(std::vector<CttsEntry>{{1, -1}, {1, 2147483648LL}}).error().text,
            "ctts fora da faixa");
  EXPECT_EQ(*to_movie_time(900000, 90000, 1000), 10000u);
  EXPECT_EQ(*to_movie_time(1500, 1000, 3), 5u);  // 4.5 rounds up
  EXPECT_EQ(to_movie_time(~0ULL, 1, 2).error().text, "duração grande demais");
}

TEST(Mp4Writer, TimedHeaderWidensOnlyWhenNeeded) {
  TimedHeader h;
  h.flags = 3;
  // The four middle bytes are the timescale, 1000.
  h.middle = {0, 0, 3, 0xE8};
  h.rest = {9, 9};
  auto v0 = write_full_box_v0_v1(h, fourcc("mvhd"), 5);
  EXPECT_EQ(v0.size(), 8u + 4 + 8 + 4 + 4 + 2);
  EXPECT_EQ(v0[8], 0);
  // 2^32 is the first duration that needs 64 bits. Version 1 widens the two times along with the
  // duration, so the box grows by 12 bytes, from 30 to 42.
  auto v1 = write_full_box_v0_v1(h, fourcc("mvhd"), 1ULL << 32);
  EXPECT_EQ(v1[8], 1);
  EXPECT_EQ(v1.size(), 8u + 4 + 16 + 4 + 8 + 2);
  EXPECT_EQ(be64(v1.data() + 8 + 4 + 16 + 4), 1ULL << 32);
  // A header that came in as version 1 stays so even when its duration is small.
  h.version = 1;
  EXPECT_EQ(write_full_box_v0_v1(h, fourcc("mvhd"), 5)[8], 1);
  auto back = parse_timed_header(std::span(v1).subspan(8), 4);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, 3u);
  EXPECT_EQ(back->rest, h.rest);
}

TEST(Mp4Writer, CompositionOffsetsAndSyncTablesOnlyWhenTheyTellSomething) {
  TempDir dir;
  const std::vector<TrackSpec> one = {{1, 1000, true, std::nullopt}};
  // The field mask 0xF00 stores duration, size, flags and offset for each sample, so both inputs
  // do carry offsets. In the first case they are all zero and both samples are sync, so neither
  // table is expected; in the second an offset of 20 calls for ctts and a non-sync sample for
  // stss.
  struct Case {
    std::vector<Sample> samples;
    std::uint32_t fields;
    bool ctts;
    bool stss;
  } cases[] = {
      {{{10, 1, 0, 0}, {10, 1, 0, 0}}, 0xF00, false, false},
      {{{10, 1, 0, 20}, {10, 1, 0x10000, 0}}, 0xF00, true, true},
  };
  for (const auto& c : cases) {
    auto r =
        remux(dir, cat({ftyp(), moov(one),
                        fragment({Traf{1, 0, std::nullopt, {trun(1, c.fields, c.samples)}}})}));
    ASSERT_EQ(r.error, "");
    const auto stbl = dig(r.out, {"moov", "trak", "mdia", "minf", "stbl"});
    EXPECT_EQ(!dig(stbl, {"ctts"}).empty(), c.ctts);
    EXPECT_EQ(!dig(stbl, {"stss"}).empty(), c.stss);
  }
}

TEST(Mp4Writer, LaterTrackKeepsItsDistanceThroughAnEmptyEdit) {
  TempDir dir;
  const std::vector<TrackSpec> tracks = {{1, 1000, true, std::nullopt},
                                         {2, 48000, false, std::nullopt}};
  // Video from 100 ms, audio from 600 ms (28,800 ticks): the audio is 500 ms later.
  Bytes input = cat({ftyp(), moov(tracks),
                     fragment({Traf{1, 100, std::nullopt, {trun(0, 0x300, {{1000, 4}})}},
                               Traf{2, 28800, std::nullopt, {trun(0, 0x300, {{48000, 4}})}}})});
  auto r = remux(dir, input);
  ASSERT_EQ(r.error, "");
  const auto moov_p = dig(r.out, {"moov"});
  EXPECT_TRUE(dig(moov_p, {"trak", "edts"}, 0).empty());  // the earliest track has none
  const auto audio = dig(moov_p, {"trak"}, 1);
  EXPECT_EQ(types(audio),
            (std::vector<std::uint32_t>{fourcc("tkhd"), fourcc("edts"), fourcc("mdia")}));
  const auto elst = dig(audio, {"edts", "elst"});
  // Two entries: empty 500 ms, then the whole media (1 s) from its time 0, at rate 1.
  EXPECT_EQ(words(elst),
            (std::vector<std::uint32_t>{2, 500, 0xFFFFFFFF, 0x10000, 1000, 0, 0x10000}));
  // The track header counts the empty edit, 500 + 1000 = 1500, while mdhd below counts just the
  // media's 48000 ticks.
  EXPECT_EQ(be32(dig(audio, {"tkhd"}).data() + 20), 1500u);
  EXPECT_EQ(be32(dig(audio, {"mdia", "mdhd"}).data() + 16), 48000u);
  EXPECT_EQ(be32(dig(moov_p, {"mvhd"}).data() + 16), 1500u);
  // An edit list of the input is not carried over.
  Bytes with_edts = input;
  // One entry with duration 9, media time 7 and rate 1.
  const Bytes elst_in = full("elst", 0, 0, Bytes{0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0, 1, 0, 0});
  const Bytes trak_in = trak(tracks[0]);
  // The 92 bytes after the trak's own header are its tkhd, so the edts lands between tkhd and
  // mdia.
  const Bytes trak_edts =
      box("trak", cat({Bytes(trak_in.begin() + 8, trak_in.begin() + 8 + 92), box("edts", elst_in),
                       Bytes(trak_in.begin() + 8 + 92, trak_in.end())}));
  Bytes mv_mid;
  put32(mv_mid, 1000);
  Bytes moov_in =
      box("moov", cat({full("mvhd", 0, 0, timed(mv_mid, 80)), trak_edts, trak(tracks[1])}));
  // Both tracks start at 0 this time, so the writer has no distance to record and an edts in the
  // output could only have come from the input.
  r = remux(dir, cat({ftyp(), moov_in,
                      fragment({Traf{1, 0, std::nullopt, {trun(0, 0x300, {{1000, 4}})}},
                                Traf{2, 0, std::nullopt, {trun(0, 0x300, {{48000, 4}})}}})}));
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(dig(r.out, {"moov", "trak", "edts"}).empty());
}

TEST(Mp4Writer, ZeroSizedSamplesStillGiveTheLongMdatHeader) {
  TempDir dir;
  // The video track gets no samples and the single audio sample has no bytes, so the mdat is
  // expected to be its 16-byte header alone.
  auto r = remux(dir, cat({ftyp(), moov(kEscritorAv),
                           fragment({Traf{2, 0, std::nullopt, {trun(0, 0x300, {{960, 0}})}}})}));
  ASSERT_EQ(r.error, "");
  const auto kids = parse_child_boxes(r.out);
  const auto& top = *kids;
  EXPECT_EQ(top[2].whole.size(), 16u);
  EXPECT_EQ(be64(top[2].whole.data() + 8), 16u);
}

TEST(Mp4Writer, FailuresLeaveTheInputAndNoOutput) {
  TempDir dir;
  const Bytes good = cat({ftyp(), moov(kEscritorAv),
                          fragment({Traf{2, 0, std::nullopt, {trun(0, 0x300, {{960, 3000}})}}})});
  // A moov without fragments has no sample.
  auto empty = remux(dir, cat({ftyp(), moov(kEscritorAv)}));
  EXPECT_EQ(empty.error, "MP4 sem amostras");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
  // An existing output is never replaced.
  spit(dir / "in.mp4", good);
  spit(dir / "out.mp4", Bytes{1, 2, 3});
  auto r = remux_to_progressive(dir / "in.mp4", dir / "out.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RemuxError::Kind::Io);
  EXPECT_EQ(slurp(dir / "out.mp4"), (Bytes{1, 2, 3}));
  std::filesystem::remove(dir / "out.mp4");
  // A write that fails in the middle of the mdat (the file-size limit) removes the output.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; when it is ignored, a write past the limit
  // fails with an error that the rewrite can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit is lowered, so it can be raised again afterwards. The one sample has 3000
  // bytes, so an output capped at 2000 cannot be completed.
  small.rlim_cur = 2000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  r = remux_to_progressive(dir / "in.mp4", dir / "out.mp4");
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are put back before the next assertions, because a failing ASSERT leaves the
  // test at once.
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RemuxError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
  EXPECT_EQ(slurp(dir / "in.mp4"), good);
  // The output is the owner's alone.
  ASSERT_TRUE(remux_to_progressive(dir / "in.mp4", dir / "out.mp4"));
  EXPECT_EQ(std::filesystem::status(dir / "out.mp4").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace ondix::app::gravacao
