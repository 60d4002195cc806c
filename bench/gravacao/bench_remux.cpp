// The rewrite of a long recording, against `ffmpeg -c copy -movflags +faststart` of the same
// input, in one run: wall time and peak RSS of each, for each length.
//
//   bench_remux <work folder> [hours ...]          (default: 1 8)
//
// The recording is made as the browser makes one: ffmpeg encodes 10 s of a test picture (640x360,
// 30 frames/s, about 1 Mbit/s H.264) and a tone (Opus, 48 kHz) into 1 s fragments; those
// fragments are then repeated, with their sequence numbers and decode times moved on, until the
// file is as long as asked. Each tool runs in a child process of its own, after one read of the
// input has put it in the page cache; its peak RSS is the child's (wait4).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gravacao/mp4_escritor.h"
#include "core/base/spawn.h"

namespace fs = std::filesystem;
using namespace ondix::app::gravacao;

namespace {

struct Measure {
  double seconds = 0;
  long peak_rss_kib = 0;
  int status = -1;
};

Measure wait_child(pid_t pid, std::chrono::steady_clock::time_point t0) {
  int st = 0;
  struct rusage ru {};
  while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peak_rss_kib = ru.ru_maxrss;
  m.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return m;
}

Measure ours(const fs::path& in, const fs::path& out) {
  const auto t0 = std::chrono::steady_clock::now();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto r = remux_to_progressive(in, out);
    if (!r) std::fprintf(stderr, "%s\n", remux_error_fmt(r.error()).c_str());
    ::_exit(r ? 0 : 1);
  }
  return wait_child(pid, t0);
}

Measure ffmpeg(const fs::path& in, const fs::path& out) {
  const auto t0 = std::chrono::steady_clock::now();
  auto pid =
      ondix::proc::spawn_program({"ffmpeg", "-v", "error", "-y", "-i", in.string(), "-map", "0",
                                  "-c", "copy", "-movflags", "+faststart", out.string()});
  if (!pid) return {};
  return wait_child(*pid, t0);
}

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i));
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

// Repeats the fragments of `base` `copies` times into `out`, moving every tfdt on by the base's
// length of that track and numbering the moofs anew.
bool stretch(const fs::path& base, std::uint64_t copies, const fs::path& out) {
  auto bytes = slurp(base);
  MemorySource src(bytes);
  auto movie = read_fragmented_mp4(src, bytes.size());
  if (!movie) return false;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> span;  // track_ID, media ticks
  for (const auto& t : movie->tracks) span.push_back({t.track_id, t.decode_end});
  auto top = parse_child_boxes(bytes);
  if (!top) return false;
  std::size_t first_moof = bytes.size();
  for (const auto& b : *top)
    if (b.type == fourcc("moof"))
      first_moof = std::min<std::size_t>(first_moof, b.whole.data() - bytes.data());
  std::ofstream o(out, std::ios::binary);
  o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(first_moof));
  std::vector<std::uint8_t> frag(bytes.begin() + first_moof, bytes.end());
  std::uint32_t sequence = 1;
  for (std::uint64_t k = 0; k < copies; ++k) {
    std::vector<std::uint8_t> copy = frag;
    auto boxes = parse_child_boxes(copy);
    for (const auto& b : *boxes) {
      if (b.type != fourcc("moof")) continue;
      auto kids = parse_child_boxes(b.payload);
      for (const auto& c : *kids) {
        if (c.type == fourcc("mfhd"))
          put32(const_cast<std::uint8_t*>(c.payload.data() + 4), sequence++);
        if (c.type != fourcc("traf")) continue;
        auto tfhd = *find_child_box(c.payload, fourcc("tfhd"));
        auto tfdt = *find_child_box(c.payload, fourcc("tfdt"));
        if (!tfhd || !tfdt || tfdt->payload[0] != 1) return false;
        const std::uint32_t id = be32(tfhd->payload.data() + 4);
        for (const auto& [tid, ticks] : span)
          if (tid == id) {
            auto* at = const_cast<std::uint8_t*>(tfdt->payload.data() + 4);
            put64(at, be64(at) + k * ticks);
          }
      }
    }
    o.write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
  }
  return static_cast<bool>(o.flush());
}

void warm(const fs::path& p) {
  std::vector<char> buf(1 << 20);
  std::ifstream in(p, std::ios::binary);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: bench_remux <pasta> [horas ...]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  std::vector<double> hours;
  for (int i = 2; i < argc; ++i) hours.push_back(std::stod(argv[i]));
  if (hours.empty()) hours = {1, 8};
  const fs::path base = dir / "base.mp4";
  auto made = ondix::proc::spawn_program({"ffmpeg",
                                          "-v",
                                          "error",
                                          "-y",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc=size=640x360:rate=30",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine=frequency=440:sample_rate=48000",
                                          "-t",
                                          "10",
                                          "-pix_fmt",
                                          "yuv420p",
                                          "-c:v",
                                          "libx264",
                                          "-b:v",
                                          "1M",
                                          "-g",
                                          "60",
                                          "-bf",
                                          "0",
                                          "-c:a",
                                          "libopus",
                                          "-b:a",
                                          "64k",
                                          "-movflags",
                                          "frag_keyframe+empty_moov+default_base_moof",
                                          "-frag_duration",
                                          "1000000",
                                          base.string()});
  if (!made || wait_child(*made, std::chrono::steady_clock::now()).status != 0) {
    std::fprintf(stderr, "ffmpeg não gerou a base\n");
    return 1;
  }
  std::printf("%-6s %10s %12s %12s %12s %12s\n", "horas", "MiB", "nosso s", "ffmpeg s", "nosso RSS",
              "ffmpeg RSS");
  for (double h : hours) {
    const fs::path in = dir / "entrada.mp4", a = dir / "nosso.mp4", b = dir / "ffmpeg.mp4";
    fs::remove(a), fs::remove(b);
    if (!stretch(base, static_cast<std::uint64_t>(h * 360), in)) return 1;
    warm(in);
    const Measure m1 = ours(in, a);
    fs::remove(a);
    warm(in);
    const Measure m2 = ffmpeg(in, b);
    fs::remove(b);
    std::printf("%-6g %10.0f %12.2f %12.2f %9.1f MiB %9.1f MiB%s\n", h,
                double(fs::file_size(in)) / 1048576.0, m1.seconds, m2.seconds,
                m1.peak_rss_kib / 1024.0, m2.peak_rss_kib / 1024.0,
                m1.status || m2.status ? "  (falhou)" : "");
    std::fflush(stdout);
    fs::remove(in);
  }
  fs::remove(base);
  return 0;
}
