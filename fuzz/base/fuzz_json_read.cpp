// Feeds arbitrary bytes to the strict JSON reader and the Base64 decoder. A tree that reads is
// written back (keys in their order, numbers in their class) and must read to the same text;
// its objects hold no repeated key. Base64 that decodes must encode to the same text.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/json_text.h"

using namespace ondix;

namespace {

void write(const json::Value& v, std::string& out) {
  switch (v.type()) {
    case json::Type::Null:
      out += "null";
      return;
    case json::Type::Bool:
      out += v.boolean() ? "true" : "false";
      return;
    case json::Type::U64:
      json::append_u64(out, v.u64());
      return;
    case json::Type::I64:
      if (v.i64() >= 0) std::abort();
      json::append_i64(out, v.i64());
      return;
    case json::Type::F64:
      out += json::describe_f64(v.f64());
      return;
    case json::Type::String:
      json::append_string(out, v.str());
      return;
    case json::Type::Array:
    case json::Type::Object:
      break;
  }
  const bool object = v.is_object();
  std::set<std::string_view> keys;
  std::uint32_t n = 0;
  out += object ? '{' : '[';
  for (json::Value c : v) {
    if (n++ > 0) out += ',';
    if (object) {
      if (!keys.insert(c.key()).second) std::abort();
      json::append_string(out, c.key());
      out += ':';
    }
    write(c, out);
  }
  if (n != v.size()) std::abort();
  out += object ? '}' : ']';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Limits limits;
  limits.max_depth = 32;
  auto first = json::read(text, limits);
  if (first.ok()) {
    std::string once;
    write(first->root(), once);
    auto second = json::read(once, limits);
    if (!second.ok()) std::abort();
    std::string twice;
    write(second->root(), twice);
    if (twice != once) std::abort();
  } else if (first.error().offset > size + 1) {
    std::abort();
  }
  auto bytes = base64_decode(text);
  if (bytes.ok() && base64_encode(*bytes) != text) std::abort();
  return 0;
}
