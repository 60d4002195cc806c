/*
 * Turns JSON text into a tree and picks the fields of small records out of it, refusing bad input
 * by throwing json_error. The caller runs parse_strict first to fill its tree, then record_fields
 * to sort one object or array into optional slots by key position, and unsigned_at_most to check a
 * single number taken from a slot. The functions share no state of their own, so results pass
 * between them only through the caller's tree and slots.
 */
#include "core/pake/strict_json.h"

namespace ondix::pake {

void parse_strict(std::string_view text, json::SecretTree& tree) {
  const auto e = tree.read(text);
  if (!e) return;
  const auto at = e->position(text);
  const std::string where =
      " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  switch (e->fault) {
    case json::Fault::DuplicateKey:
      throw json_error("duplicate field `" + e->key + "`" + where);
    case json::Fault::TooDeep:
      throw json_error("nesting too deep" + where);
    default:
      throw json_error("invalid JSON: " + std::string(json::fault_name(e->fault)) + where);
  }
}

void record_fields(json::Value j, std::string_view record,
                   std::initializer_list<std::string_view> keys, std::size_t required,
                   std::optional<json::Value>* out) {
  const std::size_t n = keys.size();
  // Null and left-out optional fields are not written below, so a reused slot would keep its old
  // value without this reset.
  for (std::size_t i = 0; i < n; ++i) out[i].reset();
  if (j.is_object()) {
    std::size_t i = 0;
    for (const auto key : keys) {
      if (auto v = j.find(key); v && !v->is_null()) out[i] = v;
      if (i < required && !out[i]) throw json_error("missing field `" + std::string(key) + "`");
      ++i;
    }
    return;
  }
  if (j.is_array()) {
    // The upper bound also keeps out[i] within its n slots. With required 2 and n 3, arrays of two
    // or three elements pass, and a two-element array leaves out[2] empty.
    if (j.size() < required || j.size() > n) {
      throw json_error("invalid length " + std::to_string(j.size()) + ", expected " +
                       std::string(record) + " with " + std::to_string(n) + " elements");
    }
    std::size_t i = 0;
    for (json::Value v : j) {
      if (!v.is_null()) out[i] = v;
      if (i < required && !out[i]) {
        throw json_error("invalid type: null, expected " + std::string(record));
      }
      ++i;
    }
    return;
  }
  throw json_error("invalid type, expected " + std::string(record));
}

std::uint64_t unsigned_at_most(json::Value j, std::uint64_t max) {
  if (!j.is_u64()) {
    if (j.type() == json::Type::I64) throw json_error("invalid value: negative integer");
    throw json_error("invalid type: expected an unsigned integer");
  }
  const std::uint64_t v = j.u64();
  if (v > max) throw json_error("invalid value: integer " + std::to_string(v) + " out of range");
  return v;
}

}  // namespace ondix::pake
