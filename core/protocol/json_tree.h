// The buffered JSON value of the strict reader: a flat arena of nodes in document order.
//
// Every node records where its subtree ends, so a sibling is reached without walking the
// children. Strings and object keys are decoded into one shared pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::protocol::json {

enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Node {
  Type type = Type::Null;
  bool b = false;
  std::uint32_t count = 0;  // elements or entries of an array or object
  std::uint32_t end = 0;    // index one past the last node of this subtree
  std::uint32_t str_off = 0, str_len = 0;  // String value
  std::uint32_t key_off = 0, key_len = 0;  // key, when this node is an object entry's value
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  } num{};
};

struct Tree {
  std::vector<Node> nodes;
  std::string pool;

  std::string_view str(const Node& n) const { return {pool.data() + n.str_off, n.str_len}; }
  std::string_view key(const Node& n) const { return {pool.data() + n.key_off, n.key_len}; }
  const Node& at(std::uint32_t i) const { return nodes[i]; }
  // The first child of a container node, and the sibling that follows a node.
  static std::uint32_t first_child(std::uint32_t i) { return i + 1; }
  std::uint32_t next(std::uint32_t i) const { return nodes[i].end; }

  void clear() {
    nodes.clear();
    pool.clear();
  }
};

// What was found, as decode errors name it: boolean `true`, integer `5`, floating point `1.5`,
// string "abc", null, sequence, map.
std::string describe(const Tree& t, std::uint32_t node);

}  // namespace ondix::protocol::json
