// Feeds arbitrary bytes, as a browser's DevTools pipe might deliver them, to the message reader:
// the first byte picks where the stream is cut into reads. Every message it gives must be a JSON
// object, there can be no more of them than NULs, and how the stream was cut must not matter.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/devtools_pipe.h"

using ondix::shell::DevToolsReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // A small bound, so that skipping long messages is reached too.
  DevToolsReader whole(512), cut(512);
  const auto at_once = whole.feed(bytes);
  std::vector<nlohmann::json> in_pieces;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    for (auto& m : cut.feed(bytes.substr(at, step))) in_pieces.push_back(std::move(m));
  std::size_t nuls = 0;
  for (const char c : bytes) nuls += c == '\0';
  if (at_once.size() > nuls || at_once != in_pieces) std::abort();
  for (const auto& m : at_once)
    if (!m.is_object()) std::abort();
  return 0;
}
