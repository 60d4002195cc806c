/*
 * Builds small fragmented MP4 files in memory, runs them through read_fragmented_mp4 and checks
 * what was gathered: samples, chunks and decode times, or the exact Portuguese error text. Most
 * tests describe tracks and fragments as specs, turn them into bytes with the shared builders, and
 * pass the joined file to read or error_of. The tables in the result are run-length coded, so two
 * helpers expand them to one value per sample before comparing. The last test calls the box and
 * header parsers directly on hand-written bytes.
 */
#include "app/gravacao/mp4_leitor.h"

#include <gtest/gtest.h>

#include "app/gravacao/mp4_teste.h"

namespace ondix::app::gravacao {
namespace {

using namespace teste;

// The source dies on return, and many callers pass a temporary file, so the movie has to own
// whatever the checks read from it afterwards.
Result<FragmentedMovie, RemuxError> read(const Bytes& file) {
  MemorySource src(file);
  return read_fragmented_mp4(src, file.size());
}

// The formatted text carries the "MP4 inválido: " prefix; tests that compare error().text directly
// expect the bare message instead.
std::string error_of(const Bytes& file) {
  auto r = read(file);
  return r ? std::string("ok") : remux_error_fmt(r.error());
}

// Expands (count, delta) entries to one duration per sample, so a test does not depend on how
// entries are merged: {2, 3000} then {1, 3000} compares equal to {3, 3000}.
std::vector<std::uint32_t> durations(const TrackState& t) {
  std::vector<std::uint32_t> out;
  for (const auto& e : t.durations) out.insert(out.end(), e.count, e.delta);
  return out;
}
// 64-bit signed values hold both readings of a 32-bit offset: 4294967295 when unsigned and -1 when
// signed.
std::vector<std::int64_t> offsets(const TrackState& t) {
  std::vector<std::int64_t> out;
  for (const auto& e : t.composition_offsets) out.insert(out.end(), e.count, e.offset);
  return out;
}

// The last default is the sample flags: 0x10000 makes a video sample non-sync unless its run says
// otherwise, while audio's 0 makes every defaulted sample sync. At these timescales a default
// video sample lasts 3000/90000 s, or 1/30 s, and an audio one 960/48000 s, or 20 ms.
const std::vector<TrackSpec> kLeitorAv = {{1, 90000, true, TrackDefaults{1, 3000, 0, 0x10000}},
                                          {2, 48000, false, TrackDefaults{1, 960, 0, 0}}};

// Flags 0x200 store sizes alone, so the duration given in a Sample is not used and the trex
// default of 3000 applies. The 0 after the samples is the first-sample flags, which makes each run
// open with a sync sample.
Traf video(std::vector<Sample> s, std::optional<std::uint64_t> tfdt = std::nullopt) {
  return {1, tfdt, std::nullopt, {trun(0, 0x200, std::move(s), 0, true)}};
}
// Flags 0x300 store both duration and size per sample, so here the durations in the Sample list do
// count.
Traf audio(std::vector<Sample> s, std::optional<std::uint64_t> tfdt = std::nullopt) {
  return {2, tfdt, std::nullopt, {trun(0, 0x300, std::move(s), std::nullopt, true)}};
}

TEST(Mp4Reader, GathersSamplesRunsAndChunksOfCompleteFragments) {
  const Bytes head = cat({ftyp(), moov(kLeitorAv)});
  const Bytes f1 = fragment({video({{0, 10}, {0, 20}}, 0), audio({{960, 5}, {960, 6}}, 0)});
  // The second fragment's times continue the first exactly: two video samples of 3000 end at 6000,
  // two audio samples of 960 at 1920. No duration is therefore adjusted.
  const Bytes f2 = fragment({video({{0, 30}}, 6000), audio({{960, 7}}, 1920)});
  const Bytes file = cat({head, f1, f2});
  auto m = read(file);
  ASSERT_TRUE(m) << remux_error_fmt(m.error());
  ASSERT_EQ(m->tracks.size(), 2u);
  const auto& v = m->tracks[0];
  EXPECT_EQ(v.sizes, (std::vector<std::uint32_t>{10, 20, 30}));
  EXPECT_EQ(durations(v), (std::vector<std::uint32_t>{3000, 3000, 3000}));
  // The first sample's flags are the first-sample flags (0: sync); the others the trex's.
  EXPECT_EQ(v.sync_samples, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_TRUE(v.video);
  EXPECT_EQ(m->tracks[1].sizes, (std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_FALSE(m->tracks[1].video);
  ASSERT_EQ(m->chunks.size(), 4u);
  // Chunks in file order, each pointing at its bytes in the mdat after its moof.
  const std::uint64_t f1_moof = head.size();
  EXPECT_EQ(m->chunks[0].track, 0u);
  EXPECT_EQ(m->chunks[1].track, 1u);
  // The video run before it holds 10 + 20 bytes.
  EXPECT_EQ(m->chunks[1].source_offset, m->chunks[0].source_offset + 30);
  EXPECT_GT(m->chunks[0].source_offset, f1_moof);
  EXPECT_EQ(file[m->chunks[1].source_offset], 2);  // sample index 2 of the fragment
  EXPECT_GT(m->chunks[2].source_offset, head.size() + f1.size());
  EXPECT_EQ(file[m->chunks[2].source_offset], 0);
  // Sample bytes without box headers: 10 + 20 + 5 + 6 in the first fragment and 30 + 7 in the
  // second.
  EXPECT_EQ(m->mdat_bytes, 78u);
  // Two runs of one sample count give one entry; a change of count a new one.
  EXPECT_EQ(v.sample_to_chunk.size(), 2u);
  // first_chunk counts from 1 within the track: this is the second video chunk, although it is the
  // third chunk of the file (chunks[2]).
  EXPECT_EQ(v.sample_to_chunk[1].first_chunk, 2u);
  EXPECT_EQ(v.decode_end, 9000u);
}

// A cut is forgiven once at least one fragment is complete. Cut inside the first fragment, or
// inside the moov, the file is an error and not an empty movie. The offsets follow from the sizes:
// the last mdat is 8 + 40 = 48 bytes and the first 8 + 10 = 18, so removing exactly that many ends
// the file right after a moof.
TEST(Mp4Reader, CutOrUnfinishedEndsKeepCompletedFragmentsOnly) {
  const Bytes head = cat({ftyp(), moov(kLeitorAv)});
  const Bytes f1 = fragment({video({{0, 10}}, 0)});
  const Bytes f2 = fragment({video({{0, 40}}, 3000)});
  const Bytes whole = cat({head, f1, f2});
  struct Case {
    Bytes file;
    std::string expect;  // "ok:<samples>" or the error
  } cases[] = {
      {whole, "ok:2"},
      {Bytes(whole.begin(), whole.end() - 5), "ok:1"},                     // inside the last mdat
      {Bytes(whole.begin(), whole.end() - f2.size() + 3), "ok:1"},         // inside a header
      {Bytes(whole.begin(), whole.end() - 48), "ok:1"},                    // ends after a moof
      {Bytes(whole.begin(), whole.begin() + head.size() + f1.size() - 2),  // inside the first mdat
       "MP4 inválido: caixa além do fim"},
      {Bytes(whole.begin(), whole.begin() + head.size() + f1.size() - 18),  // right after moof 1
       "MP4 inválido: moof sem mdat"},
      {Bytes(whole.begin(), whole.begin() + head.size() - 1), "MP4 inválido: caixa além do fim"},
  };
  for (const auto& c : cases) {
    auto m = read(c.file);
    const std::string got =
        m ? "ok:" + std::to_string(m->tracks[0].sample_count()) : remux_error_fmt(m.error());
    EXPECT_EQ(got, c.expect) << "length " << c.file.size();
  }
}

TEST(Mp4Reader, TopLevelOrderRules) {
  const Bytes mv = moov(kLeitorAv);
  const Bytes frag = fragment({video({{0, 4}}, 0)});
  const Bytes stray_mdat = box("mdat", Bytes(12, 9));
  // An mdat with no moof before it is skipped, both ahead of the moov and after a finished
  // fragment.
  EXPECT_EQ(error_of(cat({ftyp(), stray_mdat, mv, frag, stray_mdat})), "ok");
  EXPECT_EQ(error_of(cat({ftyp(), frag, mv})), "MP4 inválido: moof antes do moov");
  EXPECT_EQ(error_of(cat({ftyp(), mv, mv})), "MP4 inválido: moov repetido");
  EXPECT_EQ(error_of(ftyp()), "MP4 inválido: sem moov");
  // Drops the fragment's mdat, 8 header bytes and 4 sample bytes, leaving the moof alone.
  const Bytes moof_only(frag.begin(), frag.begin() + (frag.size() - 12));
  EXPECT_EQ(error_of(cat({mv, moof_only})), "MP4 inválido: moof sem mdat");
  // A completed fragment does not excuse this one: the unpaired moof is followed by another box,
  // not by the end of the file, so it is a fault and not a cut.
  EXPECT_EQ(error_of(cat({mv, frag, moof_only, moof_only})), "MP4 inválido: moof sem mdat");
  Bytes tiny = cat({ftyp(), mv});
  // A declared size of 4 cannot cover the 8-byte header; accepting it would put the next box
  // inside this one.
  tiny.insert(tiny.end(), {0, 0, 0, 4, 'f', 'r', 'e', 'e'});
  EXPECT_EQ(error_of(tiny), "MP4 inválido: caixa menor que o cabeçalho");
}

TEST(Mp4Reader, MoovRulesRefuseWhatTheRewriteCannotBuildOn) {
  Bytes mv_mid;
  put32(mv_mid, 1000);
  const Bytes mvhd = full("mvhd", 0, 0, timed(mv_mid, 80));
  const Bytes t1 = trak({1, 1000, true, {}});
  Bytes zero_mid;
  put32(zero_mid, 0);
  // The body keeps the layout of version 0, so the version byte is the one thing wrong with it.
  Bytes v2 = full("mvhd", 2, 0, timed(mv_mid, 80));
  struct Case {
    Bytes moov;
    const char* error;
  } cases[] = {
      {box("moov", cat({mvhd, mvhd, t1})), "mvhd repetido"},
      {box("moov", t1), "sem mvhd"},
      {box("moov", mvhd), "sem trilhas"},
      {box("moov", cat({mvhd, t1, t1})), "trilha repetida"},
      {box("moov", cat({full("mvhd", 0, 0, timed(zero_mid, 80)), t1})), "timescale zero"},
      {box("moov", cat({v2, t1})), "versão desconhecida"},
      {box("moov", cat({mvhd, trak({1, 0, true, {}})})), "timescale zero"},
      {box("moov", cat({mvhd, box("trak", Bytes{})})), "sem tkhd"},
      {box("moov", cat({mvhd, box("mvex", full("trex", 0, 0, Bytes(16, 0))), t1})), "caixa curta"},
  };
  // Every case has a single fault and no fragments, so the error must come from reading the moov
  // itself. In the last one the trex has 16 bytes after version and flags, where its five 32-bit
  // fields need 20.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(cat({ftyp(), c.moov})), std::string("MP4 inválido: ") + c.error);
}

TEST(Mp4Reader, SampleFieldsDefaultsAndFlags) {
  // Durations: the trun's field, else the tfhd default, else the trex default, else 0.
  const std::vector<TrackSpec> tracks = {{1, 1000, true, TrackDefaults{1, 40, 0, 0}},
                                         {2, 1000, false, std::nullopt}};
  // The run stores sizes alone, so duration 33, description index 2 and the non-sync flags come
  // from the tfhd, ahead of the trex's 40, 1 and 0. The run's first-sample flags still override
  // the tfhd for sample 1.
  Traf from_tfhd{1, 0, TrackDefaults{2, 33, 0, 0x10000}, {trun(0, 0x200, {{0, 1}, {0, 1}}, 0)}};
  Traf from_trex{1, std::nullopt, std::nullopt, {trun(0, 0x200, {{0, 1}}, std::nullopt)}};
  // Track 2 has no trex and this traf no defaults, so the duration falls to 0 and the description
  // index to 1.
  Traf none{2, 0, std::nullopt, {trun(0, 0x200, {{0, 1}}, std::nullopt)}};
  auto m = read(cat({ftyp(), moov(tracks), fragment({from_tfhd, none}), fragment({from_trex})}));
  ASSERT_TRUE(m) << remux_error_fmt(m.error());
  EXPECT_EQ(durations(m->tracks[0]), (std::vector<std::uint32_t>{33, 33, 40}));
  EXPECT_EQ(durations(m->tracks[1]), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(m->tracks[0].sample_to_chunk[0].sample_description_index, 2u);
  EXPECT_EQ(m->tracks[0].sample_to_chunk[1].sample_description_index, 1u);
  EXPECT_EQ(m->tracks[1].sample_to_chunk[0].sample_description_index, 1u);
  // tfhd flags 0x10000 on every sample but the first (first-sample flags 0) and the trex's
  // flags 0 on the third: sync samples 1 and 3.
  EXPECT_EQ(m->tracks[0].sync_samples, (std::vector<std::uint32_t>{1, 3}));

  // A first sample marked non-sync, the others with default flags 0.
  Traf first_not_sync{2, 0, std::nullopt, {trun(0, 0x300, {{1, 1}, {1, 1}, {1, 1}}, 0x10000)}};
  m = read(cat({ftyp(), moov(tracks), fragment({first_not_sync})}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tracks[1].sync_samples, (std::vector<std::uint32_t>{2, 3}));
}

TEST(Mp4Reader, CompositionOffsetsBySignAndVersion) {
  // No trex is needed, as the runs below store their own durations and sizes.
  const std::vector<TrackSpec> tracks = {{1, 1000, true, std::nullopt}};
  for (std::uint8_t version : {0, 1}) {
    // The first run has no offsets; the second does; the third again none.
    Traf plain{1, 0, std::nullopt, {trun(version, 0x300, {{10, 1}}, std::nullopt)}};
    // 0xB00 adds 0x800, the composition offset, to duration and size. 0xFFFFFFFF has every bit
    // set, so it shows whether the trun's version picks the unsigned (0) or signed (1) reading.
    Traf with{1,
              std::nullopt,
              std::nullopt,
              {trun(version, 0xB00, {{10, 1, 0, 0xFFFFFFFF}, {10, 1, 0, 20}}, std::nullopt)}};
    // Samples without an offset still need a 0 entry, before and after the run that has them, or
    // later offsets would land on the wrong samples. Reusing plain repeats its decode time 0, so
    // the third fragment overlaps the others; that affects durations, which are not checked here.
    auto m =
        read(cat({ftyp(), moov(tracks), fragment({plain}), fragment({with}), fragment({plain})}));
    ASSERT_TRUE(m);
    const std::int64_t all_ones = version == 0 ? 4294967295LL : -1;
    EXPECT_EQ(offsets(m->tracks[0]), (std::vector<std::int64_t>{0, all_ones, 20, 0}));
  }
}

TEST(Mp4Reader, DecodeTimesCloseGapsAndTrimOverlapsButKeepTheTrackStart) {
  const std::vector<TrackSpec> tracks = {{1, 1000, false, std::nullopt},
                                         {2, 1000, false, std::nullopt}};
  // The first fragment has two samples of 100 ticks and the second has one, so without adjustment
  // the second would start at first + 200.
  auto run = [&](std::uint64_t t1, std::uint64_t t2) {
    return read(cat({ftyp(), moov(tracks),
                     fragment({Traf{1, t1, std::nullopt, {trun(0, 0x300, {{100, 1}, {100, 1}})}}}),
                     fragment({Traf{1, t2, std::nullopt, {trun(0, 0x300, {{100, 1}})}}})}));
  };
  struct Case {
    std::uint64_t first, second;
    std::vector<std::uint32_t> durations;
    std::uint64_t start, end;
  } cases[] = {
      {0, 200, {100, 100, 100}, 0, 300},  // continuous
      {0, 300, {100, 200, 100}, 0, 400},  // a gap lengthens the last sample
      {0, 100, {100, 1, 100}, 0, 201},    // an overlap shortens it, to 1 tick at least
      {0, 150, {100, 50, 100}, 0, 250},
      {500, 700, {100, 100, 100}, 500, 800},  // the first tfdt is the track's start
  };
  // The last sample before the second fragment absorbs the difference. For (0, 300) it grows from
  // 100 to 200. For (0, 100) it would shrink to 0 but is held at 1, so the third sample starts at
  // 101 and the end is 201, not 200.
  for (const auto& c : cases) {
    auto m = run(c.first, c.second);
    ASSERT_TRUE(m);
    const auto& t = m->tracks[0];
    EXPECT_EQ(durations(t), c.durations) << c.first << "," << c.second;
    EXPECT_EQ(t.start, c.start);
    EXPECT_EQ(t.decode_end, c.end);
    EXPECT_EQ(t.media_duration(), c.end - c.start);
  }
  // A gap too large for one sample's 32-bit duration.
  auto far = run(0, 200 + (1ULL << 32));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text, "intervalo grande demais");
}

TEST(Mp4Reader, EmptyRunsMakeNoChunkButMustLieInTheMdat) {
  const std::vector<TrackSpec> tracks = {{1, 1000, false, std::nullopt}};
  Traf empty_run{1, 0, std::nullopt, {trun(0, 0x300, {}), trun(0, 0x300, {{10, 3}})}};
  auto m = read(cat({ftyp(), moov(tracks), fragment({empty_run})}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chunks.size(), 1u);
  EXPECT_EQ(m->tracks[0].sample_to_chunk.size(), 1u);
  // Without data offsets a run starts at the moof (the base), which is not in the mdat.
  Traf no_offset{1, 0, std::nullopt, {trun(0, 0x300, {}, std::nullopt, false)}};
  // The run has no samples, yet its position is still checked.
  EXPECT_EQ(error_of(cat({ftyp(), moov(tracks), fragment({no_offset})})),
            "MP4 inválido: amostra fora do mdat");
  // Runs of one traf follow each other: the second, without data offset, after the first.
  Traf chained{1,
               0,
               std::nullopt,
               {trun(0, 0x300, {{10, 3}}), trun(0, 0x300, {{10, 4}}, std::nullopt, false)}};
  m = read(cat({ftyp(), moov(tracks), fragment({chained})}));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->chunks.size(), 2u);
  EXPECT_EQ(m->chunks[1].source_offset, m->chunks[0].source_offset + 3);
}

TEST(Mp4Reader, TrunLimits) {
  const std::vector<TrackSpec> tracks = {{1, 1000, false, std::nullopt}};
  const Bytes head = cat({ftyp(), moov(tracks)});
  // A trun declaring more samples than its fields hold.
  Bytes p;
  put32(p, 3);
  put32(p, 0);
  put32(p, 0);  // one sample's duration and size only, although 3 are declared
  // tfhd flag 0x20000 makes the start of the moof the base for data offsets; the four bytes are
  // the track ID. Three samples of duration and size need 24 bytes, but only 8 follow the count.
  Bytes short_trun = box(
      "moof",
      box("traf", cat({full("tfhd", 0, 0x20000, Bytes{0, 0, 0, 1}), full("trun", 0, 0x300, p)})));
  EXPECT_EQ(error_of(cat({head, short_trun, box("mdat", {})})), "MP4 inválido: trun curto");
  // 10,000,000 samples are allowed; one more is refused (no per-sample fields: 4 bytes each).
  auto declared = [&](std::uint32_t n, std::uint32_t m) {
    Bytes q, r;
    put32(q, n);
    put32(r, m);
    return box("moof", box("traf", cat({full("tfhd", 0, 0x20000, Bytes{0, 0, 0, 1}),
                                        full("trun", 0, 0, q), full("trun", 0, 0, r)})));
  };
  // Exactly 10,000,000 passes the limit, so the read goes on to fail at the next check, the
  // position of the run.
  EXPECT_EQ(error_of(cat({head, declared(9'000'000, 1'000'000), box("mdat", {})})),
            "MP4 inválido: amostra fora do mdat");  // base = moof start
  // Neither trun exceeds the limit alone, so the count has to be summed across truns. Getting this
  // error and not the position one also shows that counting comes before placing runs.
  EXPECT_EQ(error_of(cat({head, declared(9'000'000, 1'000'001), box("mdat", {})})),
            "MP4 inválido: amostras demais");
  // A traf of a track the moov does not have.
  Bytes unknown = box("moof", box("traf", full("tfhd", 0, 0x20000, Bytes{0, 0, 0, 9})));
  EXPECT_EQ(error_of(cat({head, unknown, box("mdat", {})})),
            "MP4 inválido: traf de trilha desconhecida");
  EXPECT_EQ(error_of(cat({head, box("moof", box("traf", {})), box("mdat", {})})),
            "MP4 inválido: traf sem tfhd");
}

TEST(Mp4Reader, MoovPayloadLimitIs64MiB) {
  const std::vector<TrackSpec> tracks = {{1, 1000, false, std::nullopt}};
  const Bytes base = moov(tracks);
  for (std::uint64_t payload : {kMaxBoxPayload, kMaxBoxPayload + 1}) {
    // Takes off the payload the moov already has and the free box's own 8-byte header, so the
    // padded payload hits the target exactly.
    const std::uint64_t pad = payload - (base.size() - 8) - 8;
    Bytes free_box = box("free", Bytes(static_cast<std::size_t>(pad), 0));
    Bytes mv = moov(tracks, 1000, free_box);
    ASSERT_EQ(mv.size() - 8, payload);
    auto m = read(cat({ftyp(), mv}));
    // The limit is inclusive. A moov without a single fragment is also a readable file.
    if (payload == kMaxBoxPayload) {
      ASSERT_TRUE(m) << remux_error_fmt(m.error());
      EXPECT_EQ(m->moov_children.size(), 3u);  // mvhd, trak, free
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text, "caixa grande demais");
    }
  }
}

TEST(Mp4Reader, ChildBoxesAndTimedHeaders) {
  // The three bytes left after a valid box are too few for another header.
  EXPECT_EQ(parse_child_boxes(Bytes{0, 0, 0, 8, 'a', 'b', 'c', 'd', 0, 0, 0}).error().text,
            "caixa curta");
  EXPECT_EQ(parse_child_boxes(Bytes{0, 0, 0, 9, 'a', 'b', 'c', 'd'}).error().text,
            "caixa além do fim");
  // Size 1 means that a 64-bit size follows the type, which makes the header 16 bytes; a size of
  // 15 is less than that.
  EXPECT_EQ(parse_child_boxes(Bytes{0, 0, 0, 1, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0, 0, 15})
                .error()
                .text,
            "caixa menor que o cabeçalho");
  // Size 0 means the box runs to the end of the range. BoxRef views the input, and that temporary
  // is gone by the check below, so just the length is read.
  auto to_end = parse_child_boxes(Bytes{0, 0, 0, 0, 'a', 'b', 'c', 'd', 1, 2});
  ASSERT_TRUE(to_end);
  EXPECT_EQ((*to_end)[0].payload.size(), 2u);
  // find_child_box reports a fault after the wanted child.
  EXPECT_FALSE(find_child_box(Bytes{0, 0, 0, 8, 'a', 'b', 'c', 'd', 0, 0, 0, 9, 'x', 'y', 'z', 'w'},
                              fourcc("abcd")));
  // Version 1 stores the times and the duration in 64 bits. The bytes 0 to 15 fill creation and
  // modification time, so a wrong width or order would show in creation_time.
  Bytes v1{1, 0, 0, 7};
  for (int i = 0; i < 16; ++i) v1.push_back(std::uint8_t(i));
  v1.insert(v1.end(), {0, 0, 0x3C, 0});  // timescale
  // The duration is skipped, not returned; any 0xEE in rest would mean that too few bytes were
  // passed over.
  v1.insert(v1.end(), 8, 0xEE);          // duration
  v1.insert(v1.end(), {0x55, 0xC4});     // language
  auto h = parse_timed_header(v1, 4);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, 7u);
  EXPECT_EQ(h->creation_time, 0x0001020304050607ULL);
  EXPECT_EQ(h->middle, (Bytes{0, 0, 0x3C, 0}));
  EXPECT_EQ(h->rest, (Bytes{0x55, 0xC4}));
  // Everything up to the end of the duration takes 4 + 16 + 4 + 8 = 32 bytes, so 31 is one short.
  EXPECT_EQ(parse_timed_header(Bytes(v1.begin(), v1.begin() + 31), 4).error().text, "caixa curta");
}

}  // namespace
}  // namespace ondix::app::gravacao
