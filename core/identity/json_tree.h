// A strict reader of JSON text from outside the program.
//
// Unlike a map-based document, objects keep every member in arrival order, duplicates
// included, so that readers can refuse a key given twice. Numbers keep their JSON kind
// (non-negative integer, negative integer, fraction). Nesting is bounded: the reader starts
// with a budget of `depth_budget` and fails when an object or array would bring it to zero, so
// at most `depth_budget - 1` levels are accepted. Only white space may follow the value.
#pragma once

#include "core/identity/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondix::json {

struct Member;

struct Node {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uns = 0;  // Unsigned
  std::int64_t neg = 0;   // Negative
  double real = 0;        // Float
  std::string text;       // String
  std::vector<Node> items;                           // Array
  std::vector<Member> members;  // Object, in arrival order

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct Member {
  std::string first;
  Node second;
};

// Parse error texts are the JSON reader's own and name the position.
Result<Node, std::string> parse_strict(std::string_view text, int depth_budget = 128);

// The reader's name for a node kind, for error texts ("esperado string, encontrado number").
std::string_view kind_name(Node::Kind kind);

}  // namespace ondix::json
