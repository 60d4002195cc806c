// The rewrite against the media tools: fragmented files made by ffmpeg and one made by
// Chromium's MediaRecorder must come out as progressive MP4s whose packets (count, size, pts,
// dts) and stream contents ffprobe and ffmpeg see unchanged; cut copies of a recording are
// either rewritten from their complete fragments or refused, never more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "app/gravacao/mp4_escritor.h"
#include "app/gravacao/mp4_teste.h"
#include "core/arquivos/files_test_util.h"

namespace ondix::app::gravacao {
namespace {

using namespace teste;
using ondix::arquivos::testing::TempDir;

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Per stream, its packets as "pts,dts,size" in decoding order.
using Packets = std::map<int, std::vector<std::string>>;
Packets packets(const std::string& file) {
  auto r = run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,dts,size",
                "-of", "csv=p=0", file});
  EXPECT_EQ(r.status, 0) << file;
  Packets out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    out[std::stoi(line.substr(0, comma))].push_back(line.substr(comma + 1));
  }
  return out;
}
std::string streamhash(const std::string& file) {
  auto r = run({"ffmpeg", "-v", "error", "-i", file, "-map", "0", "-c", "copy", "-f", "streamhash",
                "-hash", "sha256", "-"});
  EXPECT_EQ(r.status, 0) << file;
  return r.out;
}
std::vector<std::uint32_t> top_types(const Bytes& file) {
  std::vector<std::uint32_t> out;
  auto kids = parse_child_boxes(file);
  if (kids)
    for (const auto& b : *kids) out.push_back(b.type);
  return out;
}

class RemuxWithTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir; }
  static void TearDownTestSuite() { delete dir_; }
  static std::string at(const std::string& name) { return *dir_ / name; }

  // Makes `name` with ffmpeg from test sources: 4 s, fragmented as a browser records (an empty
  // moov, fragments with their base at the moof).
  static std::string make(const std::string& name, std::vector<std::string> codec_args,
                          bool video = true, bool audio = true, const char* audio_delay = nullptr) {
    const std::string path = at(name);
    if (std::filesystem::exists(path)) return path;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    if (video) argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30"});
    if (audio) {
      if (audio_delay) argv.insert(argv.end(), {"-itsoffset", audio_delay});
      argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    }
    argv.insert(argv.end(), {"-t", "4"});
    argv.insert(argv.end(), codec_args.begin(), codec_args.end());
    argv.insert(argv.end(), {"-movflags", "frag_keyframe+empty_moov+default_base_moof",
                             "-frag_duration", "500000", path});
    EXPECT_EQ(run(argv).status, 0) << name;
    return path;
  }

  // Rewrites `input` and checks what the tools see; returns the output path.
  static std::string remux_and_compare(const std::string& input) {
    const std::string out = input + ".progressive.mp4";
    std::filesystem::remove(out);
    auto r = remux_to_progressive(input, out);
    EXPECT_TRUE(r) << (r ? "" : remux_error_fmt(r.error()));
    const Bytes bytes = read_bytes(out);
    EXPECT_EQ(top_types(bytes),
              (std::vector<std::uint32_t>{fourcc("ftyp"), fourcc("moov"), fourcc("mdat")}));
    const Packets before = packets(input), after = packets(out);
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, after) << input;
    EXPECT_EQ(streamhash(input), streamhash(out)) << input;
    return out;
  }

  static TempDir* dir_;
};
TempDir* RemuxWithTools::dir_ = nullptr;

const std::vector<std::string> kH264 = {"-pix_fmt", "yuv420p", "-c:v", "libx264",
                                        "-g",       "30",      "-bf",  "0"};

TEST_F(RemuxWithTools, FfmpegFilesKeepEveryPacketAndByte) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool video;
  } cases[] = {
      {"h264_aac.mp4", {"-c:a", "aac"}, true},
      {"h264_opus.mp4", {"-c:a", "libopus"}, true},
      // B-frames: composition offsets, decoding order unlike presentation order.
      {"bframes.mp4",
       {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "30", "-bf", "2", "-c:a", "aac"},
       true},
      {"audio_only.mp4", {"-c:a", "libopus"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args =
        c.video && std::string(c.name) != "bframes.mp4" ? kH264 : std::vector<std::string>{};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string in = make(c.name, args, c.video);
    const std::string out = remux_and_compare(in);
    if (std::string(c.name) == "bframes.mp4") {
      const Bytes b = read_bytes(out);
      // The composition offsets came through as a ctts.
      auto kids = parse_child_boxes(b);
      ASSERT_TRUE(kids);
      const auto moov = (*kids)[1].payload;
      const auto trak = find_child_box(moov, fourcc("trak"));
      const auto mdia = find_child_box((*trak)->payload, fourcc("mdia"));
      const auto minf = find_child_box((**mdia).payload, fourcc("minf"));
      const auto stbl = find_child_box((**minf).payload, fourcc("stbl"));
      EXPECT_TRUE(find_child_box((**stbl).payload, fourcc("ctts"))->has_value());
    }
  }
}

TEST_F(RemuxWithTools, MediaRecorderFileOfChromium) {
  // Made by tests/gravacao/gravar_mediarecorder.mjs: Opus in MP4, stbl children in the order
  // stsc, stts, stsz, stco, stsd, audio runs without samples, tfdt version 1.
  const std::string in = at("mediarecorder.mp4");
  std::filesystem::copy_file(std::string(ONDIX_GRAVACAO_AMOSTRAS) + "/mediarecorder.mp4", in,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string out = remux_and_compare(in);
  auto r =
      run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out});
  EXPECT_EQ(r.out, "h264\nopus\n");
}

// Shifts every tfdt of track `track_id` by `ticks`, as a recorder whose microphone began later
// than its picture writes it.
void delay_track(Bytes& file, std::uint32_t track_id, std::uint64_t ticks) {
  auto top = parse_child_boxes(file);
  ASSERT_TRUE(top);
  for (const auto& moof : *top) {
    if (moof.type != fourcc("moof")) continue;
    const auto trafs = parse_child_boxes(moof.payload);
    for (const auto& traf : *trafs) {
      if (traf.type != fourcc("traf")) continue;
      auto tfhd = find_child_box(traf.payload, fourcc("tfhd"));
      if (be32((*tfhd)->payload.data() + 4) != track_id) continue;
      auto tfdt = *find_child_box(traf.payload, fourcc("tfdt"));
      ASSERT_TRUE(tfdt);
      ASSERT_EQ(tfdt->payload[0], 1);
      auto* at = const_cast<std::uint8_t*>(tfdt->payload.data() + 4);
      const std::uint64_t v = be64(at) + ticks;
      for (int i = 0; i < 8; ++i) at[i] = std::uint8_t(v >> (56 - 8 * i));
    }
  }
}

TEST_F(RemuxWithTools, LaterAudioStaysLaterThanThePicture) {
  Bytes file = read_bytes(make("offset_base.mp4", [] {
    auto a = kH264;
    a.insert(a.end(), {"-c:a", "libopus"});
    return a;
  }()));
  delay_track(file, 2, 24000);  // 0.5 s at 48 kHz
  const std::string in = at("offset.mp4");
  write_bytes(in, file);
  const Packets before = packets(in);
  ASSERT_EQ(before.size(), 2u);
  const std::string out = remux_and_compare(in);
  const Packets after = packets(out);
  auto first_pts = [](const Packets& p, int s) { return std::stoll(p.at(s).front()); };
  // In seconds: video in 1/15360, audio in 1/48000.
  const double lag_before = first_pts(before, 1) / 48000.0 - first_pts(before, 0) / 15360.0;
  const double lag_after = first_pts(after, 1) / 48000.0 - first_pts(after, 0) / 15360.0;
  EXPECT_NEAR(lag_before, 0.5, 0.001);
  EXPECT_NEAR(lag_after, lag_before, 0.001);
  // Both streams start at the same time after the rewrite as before it.
  EXPECT_EQ(after, before);
}

// Every box edge and a spread of other offsets: a cut copy is rewritten from its complete
// fragments or refused as invalid; the reader never takes bytes that were cut away.
TEST_F(RemuxWithTools, TruncationSweep) {
  const Bytes full = read_bytes(make("sweep.mp4", [] {
    auto a = kH264;
    a.insert(a.end(), {"-c:a", "libopus"});
    return a;
  }()));
  ASSERT_GT(full.size(), 1000u);
  std::set<std::uint64_t> cuts;
  std::uint64_t first_fragment_end = 0;
  std::function<void(std::span<const std::uint8_t>, std::uint64_t, int)> edges =
      [&](std::span<const std::uint8_t> range, std::uint64_t base, int depth) {
        auto kids = parse_child_boxes(range);
        ASSERT_TRUE(kids);
        for (const auto& b : *kids) {
          const std::uint64_t start = base + (b.whole.data() - range.data());
          cuts.insert(start);
          cuts.insert(start + b.whole.size());
          cuts.insert(start + 4);
          cuts.insert(start + 9);
          if (depth == 0 && b.type == fourcc("mdat") && first_fragment_end == 0 && start > 100)
            first_fragment_end = start + b.whole.size();
          for (const char* t : {"moov", "trak", "mdia", "minf", "stbl", "mvex", "moof", "traf"})
            if (b.type == type_of(t))
              edges(b.payload, start + (b.payload.data() - b.whole.data()), depth + 1);
        }
      };
  edges(full, 0, 0);
  std::mt19937_64 rng(20260527);
  for (int i = 0; i < 300; ++i) cuts.insert(rng() % full.size());
  std::uint64_t tolerated = 0, refused = 0, previous_samples = 0;
  for (std::uint64_t cut : cuts) {
    if (cut > full.size()) continue;
    const Bytes part(full.begin(), full.begin() + cut);
    MemorySource src(part);
    auto m = read_fragmented_mp4(src, part.size());
    if (!m) {
      ++refused;
      EXPECT_EQ(m.error().kind, RemuxError::Kind::Invalid) << cut;
      EXPECT_LT(cut, first_fragment_end) << "a cut after a whole fragment must be tolerated";
      continue;
    }
    ++tolerated;
    std::uint64_t samples = 0;
    for (const auto& t : m->tracks) samples += t.sample_count();
    for (const auto& c : m->chunks) EXPECT_LE(c.source_offset + c.length, cut);
    EXPECT_GE(samples, previous_samples) << cut;
    previous_samples = samples;
    auto a = write_moov(*m, 0);
    ASSERT_TRUE(a);
    auto b = write_moov(*m, 48 + a->size());
    ASSERT_TRUE(b);
    EXPECT_EQ(a->size(), b->size());
  }
  EXPECT_GT(tolerated, 0u);
  EXPECT_GT(refused, 0u);
  // A few cut recordings through the whole rewrite: the tools read every packet that was kept.
  int checked = 0;
  for (std::uint64_t cut :
       {first_fragment_end + 7, full.size() - 3, (full.size() + first_fragment_end) / 2}) {
    const std::string path = at("cut" + std::to_string(checked++) + ".mp4");
    write_bytes(path, Bytes(full.begin(), full.begin() + cut));
    const Bytes cut_bytes = read_bytes(path);
    MemorySource src(cut_bytes);
    auto m = read_fragmented_mp4(src, cut);
    ASSERT_TRUE(m);
    std::filesystem::remove(path + ".out.mp4");
    ASSERT_TRUE(remux_to_progressive(path, path + ".out.mp4"));
    std::size_t probed = 0;
    for (const auto& [s, list] : packets(path + ".out.mp4")) probed += list.size();
    std::uint64_t kept = 0;
    for (const auto& t : m->tracks) kept += t.sample_count();
    EXPECT_EQ(probed, kept) << cut;
  }
}

}  // namespace
}  // namespace ondix::app::gravacao
