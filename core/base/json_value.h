// A tree of the strict reader turned into a document type with a JSON-like interface (the
// program's IPC value type), for code that hands what it read on as such a value. The reader has
// bounded the depth, so the recursion is bounded too.
#pragma once

#include <string>

#include "core/base/json_tree.h"

namespace ondix::json {

template <class Doc>
Doc to_document(Value v) {
  switch (v.type()) {
    case Type::Null:
      return Doc(nullptr);
    case Type::Bool:
      return Doc(v.boolean());
    case Type::U64:
      return Doc(v.u64());
    case Type::I64:
      return Doc(v.i64());
    case Type::F64:
      return Doc(v.f64());
    case Type::String:
      return Doc(std::string(v.str()));
    case Type::Array: {
      Doc out = Doc::array();
      for (Value item : v) out.push_back(to_document<Doc>(item));
      return out;
    }
    case Type::Object:
      break;
  }
  Doc out = Doc::object();
  for (Value entry : v) out.emplace(std::string(entry.key()), to_document<Doc>(entry));
  return out;
}

}  // namespace ondix::json
