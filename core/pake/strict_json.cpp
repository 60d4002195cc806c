#include "core/pake/strict_json.h"

#include <set>
#include <vector>

namespace ondix::pake {

using nlohmann::json;

json parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open;  // one key set per open object or array
  auto cb = [&open](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Readers of the tree (serialising, wiping) walk it by one call per level.
        if (open.size() >= kMaxNesting) throw json_error("nesting too deep");
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(key).second) {
          throw json_error("duplicate field `" + key + "`");
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), cb);
}

void record_fields(const json& j, std::string_view record,
                   std::initializer_list<std::string_view> keys, std::size_t required,
                   const json** out) {
  const std::size_t n = keys.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  if (j.is_object()) {
    std::size_t i = 0;
    for (const auto key : keys) {
      const auto it = j.find(std::string(key));
      if (it != j.end() && !it->is_null()) out[i] = &*it;
      if (i < required && out[i] == nullptr) {
        throw json_error("missing field `" + std::string(key) + "`");
      }
      ++i;
    }
    return;
  }
  if (j.is_array()) {
    if (j.size() < required || j.size() > n) {
      throw json_error("invalid length " + std::to_string(j.size()) + ", expected " +
                       std::string(record) + " with " + std::to_string(n) + " elements");
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!j[i].is_null()) out[i] = &j[i];
      if (i < required && out[i] == nullptr) {
        throw json_error("invalid type: null, expected " + std::string(record));
      }
    }
    return;
  }
  throw json_error("invalid type, expected " + std::string(record));
}

std::uint64_t unsigned_at_most(const json& j, std::uint64_t max) {
  if (!j.is_number_unsigned()) {
    if (j.is_number_integer()) throw json_error("invalid value: negative integer");
    throw json_error("invalid type: expected an unsigned integer");
  }
  const std::uint64_t v = j.get<std::uint64_t>();
  if (v > max) throw json_error("invalid value: integer " + std::to_string(v) + " out of range");
  return v;
}

}  // namespace ondix::pake
