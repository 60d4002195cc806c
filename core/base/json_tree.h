// The value the strict JSON reader builds: a flat arena of nodes in document order.
//
// Every node records where its subtree ends, so a sibling is reached without walking the
// children. Strings and object keys are decoded into one shared pool. `Value` is a light view
// for walking a tree; the tree must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::json {

enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Node {
  Type type = Type::Null;
  bool b = false;
  std::uint32_t count = 0;                 // elements or entries of an array or object
  std::uint32_t end = 0;                   // index one past the last node of this subtree
  std::uint32_t str_off = 0, str_len = 0;  // String value
  std::uint32_t key_off = 0, key_len = 0;  // key, when this node is an object entry's value
  union {
    std::uint64_t u;  // U64
    std::int64_t i;   // I64: always negative
    double f;         // F64
  } num{};
};

class Value;

struct Tree {
  std::vector<Node> nodes;
  std::string pool;

  std::string_view str(const Node& n) const { return {pool.data() + n.str_off, n.str_len}; }
  std::string_view key(const Node& n) const { return {pool.data() + n.key_off, n.key_len}; }
  const Node& at(std::uint32_t i) const { return nodes[i]; }
  // The first child of a container node, and the sibling that follows a node.
  static std::uint32_t first_child(std::uint32_t i) { return i + 1; }
  std::uint32_t next(std::uint32_t i) const { return nodes[i].end; }

  Value root() const;

  void clear() {
    nodes.clear();
    pool.clear();
  }
};

class Value {
 public:
  Value(const Tree& tree, std::uint32_t index) : t_(&tree), i_(index) {}

  std::uint32_t index() const { return i_; }
  Type type() const { return node().type; }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  bool is_u64() const { return type() == Type::U64; }
  bool is_integer() const { return type() == Type::U64 || type() == Type::I64; }
  bool is_number() const { return is_integer() || type() == Type::F64; }

  bool boolean() const { return node().b; }
  std::string_view str() const { return t_->str(node()); }
  std::uint64_t u64() const { return node().num.u; }
  std::int64_t i64() const { return node().num.i; }
  double f64() const { return node().num.f; }
  // The key of an object entry.
  std::string_view key() const { return t_->key(node()); }
  // Elements or entries of a container.
  std::uint32_t size() const { return node().count; }

  // The element at `i` of an array (or entry of an object); `i` must be below `size()`.
  Value item(std::uint32_t i) const {
    std::uint32_t c = Tree::first_child(i_);
    while (i-- > 0) c = t_->next(c);
    return Value(*t_, c);
  }

  // The entry named `key` of an object (keys are unique), or nothing; nothing also when this
  // is not an object.
  std::optional<Value> find(std::string_view key) const {
    if (!is_object()) return std::nullopt;
    for (Value v : *this) {
      if (v.key() == key) return v;
    }
    return std::nullopt;
  }

  // The children of a container, in document order (none for other values).
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    Iterator() = default;
    Iterator(const Tree* t, std::uint32_t i) : t_(t), i_(i) {}
    Value operator*() const { return Value(*t_, i_); }
    Iterator& operator++() {
      i_ = t_->next(i_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Tree* t_ = nullptr;
    std::uint32_t i_ = 0;
  };
  Iterator begin() const {
    const bool container = is_array() || is_object();
    return Iterator(t_, container ? Tree::first_child(i_) : node().end);
  }
  Iterator end() const { return Iterator(t_, node().end); }

 private:
  const Node& node() const { return t_->at(i_); }
  const Tree* t_;
  std::uint32_t i_;
};

inline Value Tree::root() const { return Value(*this, 0); }

}  // namespace ondix::json
