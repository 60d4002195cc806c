// Feeds arbitrary files to the fragmented-MP4 reader. Whatever it accepts must describe only
// bytes inside the file, account for every sample in exactly one chunk, and give a moov whose
// length does not depend on where the mdat starts (the writer builds it twice on that promise).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/gravacao/mp4_escritor.h"
#include "app/gravacao/mp4_leitor.h"

using namespace ondix::app::gravacao;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource src(std::span<const std::uint8_t>(data, size));
  auto movie = read_fragmented_mp4(src, size);
  if (!movie) return 0;
  std::uint64_t total = 0;
  std::vector<std::uint64_t> chunk_samples(movie->tracks.size(), 0);
  for (const auto& c : movie->chunks) {
    if (c.track >= movie->tracks.size()) std::abort();
    if (c.source_offset > size || c.length > size - c.source_offset) std::abort();
    total += c.length;
  }
  if (total != movie->mdat_bytes) std::abort();
  std::uint64_t samples = 0;
  for (const auto& t : movie->tracks) {
    std::uint64_t in_chunks = 0, chunk = 0;
    const auto& stsc = t.sample_to_chunk;
    for (std::size_t i = 0; i < stsc.size(); ++i) {
      const std::uint64_t until = i + 1 < stsc.size() ? stsc[i + 1].first_chunk - 1 : t.chunk_count;
      in_chunks += (until - chunk) * stsc[i].samples_per_chunk;
      chunk = until;
    }
    if (in_chunks != t.sample_count()) std::abort();
    std::uint64_t timed = 0;
    for (const auto& e : t.durations) timed += e.count;
    if (timed != t.sample_count() || t.decode_end < t.start) std::abort();
    samples += t.sample_count();
  }
  if (samples > kMaxSamples) std::abort();
  auto a = write_moov(*movie, 0);
  auto b = write_moov(*movie, 48 + (a ? a->size() : 0));
  if (a.ok() != b.ok() || (a && a->size() != b->size())) std::abort();
  return 0;
}
