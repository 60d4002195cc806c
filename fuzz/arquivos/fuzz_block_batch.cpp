// Feeds arbitrary bodies of the page's block batches ([u32 length LE][message] records) to the
// batch reader; checks that the records it hands on, framed again, are exactly the body's start
// and that its verdict on the rest is right.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/arquivos/lotes.h"

using namespace ondix::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  std::vector<std::uint8_t> framed;
  const BatchEnd end = walk_block_batch(body, [&](std::span<const std::uint8_t> m) {
    if (m.data() < data || m.data() + m.size() > data + size) std::abort();
    const auto n = static_cast<std::uint32_t>(m.size());
    for (int i = 0; i < 4; ++i) framed.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    framed.insert(framed.end(), m.begin(), m.end());
  });
  if (framed.size() > size || !std::equal(framed.begin(), framed.end(), data)) std::abort();
  const std::size_t rest = size - framed.size();
  switch (end) {
    case BatchEnd::Complete:
      if (rest != 0) std::abort();
      break;
    case BatchEnd::Leftover:
      if (rest < 1 || rest > 3) std::abort();
      break;
    case BatchEnd::Truncated: {
      if (rest < 4) std::abort();
      const std::uint8_t* p = data + framed.size();
      const std::uint64_t announced = static_cast<std::uint64_t>(p[0]) | p[1] << 8 | p[2] << 16 |
                                      static_cast<std::uint64_t>(p[3]) << 24;
      if (announced <= rest - 4) std::abort();
      break;
    }
  }
  return 0;
}
