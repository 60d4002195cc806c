// The readers of peer-named names and paths in file requests: offered names (sanitized), listing
// cursors and the syntax of requested paths.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/arquivos/names.h"
#include "core/base/utf8.h"
#include "core/protocol/fs_listing.h"

using namespace ondix::arquivos;

// Runs the same bytes through each reader in turn. Broken guarantees abort; where a result is cast
// to void, only a crash or sanitizer report can show a problem.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = sanitize_file_name(text);
  if (name.empty() || name.size() > kMaxNameBytes) std::abort();
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
  // back() needs a non-empty name, which the first check has already ensured.
  if (name == "." || name == ".." || name.back() == '.' || name.back() == ' ') std::abort();
  if (!ondix::utf8::valid(name)) std::abort();
  // With the number 999 added, the name may take at most 245 bytes: 245 + 10 = 255 passes, 246
  // aborts.
  if (numbered_file_name(name, 999).size() + 10 > 255) std::abort();
  // Sanitizing must be idempotent, so cleaning a name twice cannot change it.
  if (sanitize_file_name(name) != name) std::abort();
  (void)is_dangerous_extension(text);
  (void)is_forbidden_received_name(name);
  if (auto pos = ondix::protocol::read_fs_cursor(text)) {
    // Compares the parsed fields, not the text, so a cursor may be rewritten in a different
    // spelling.
    auto again =
        ondix::protocol::read_fs_cursor(ondix::protocol::make_fs_cursor(pos->is_dir, pos->name));
    if (!again || again->is_dir != pos->is_dir || again->name != pos->name) std::abort();
  }
  (void)ondix::protocol::check_wire_path(text);
  return 0;
}
