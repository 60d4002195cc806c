/*
 * Turns JSON text into a tree of nodes while the parser reports events. Scalars go straight to
 * put(), which hangs them on the innermost open container; an object or array waits on a stack
 * with its own key until it ends, then goes through put() as well. A handler that returns false
 * stops the parse, and parse_strict() hands back either the finished root or the first error
 * recorded.
 */
#include "core/identity/json_tree.h"

#include <nlohmann/json.hpp>

namespace ondix::json {
namespace {

// Builds the tree on nlohmann's SAX interface (the parser itself is iterative, so deep input
// cannot exhaust the stack; the budget bounds the tree this builder makes).
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(int budget) : budget_(budget) {}

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    // The parser reports "-0" here as a signed 0, so it becomes Unsigned like a plain 0.
    if (v >= 0) {
      n.kind = Node::Kind::Unsigned;
      n.uns = static_cast<std::uint64_t>(v);
    } else {
      n.kind = Node::Kind::Negative;
      n.neg = v;
    }
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.uns = v;
    return put(std::move(n));
  }
  // Integers that do not fit 64 bits also arrive here, so they become Float and not a wrapped
  // integer.
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.real = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return fail("valor binário"); }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The first error wins, so a later one cannot hide the cause.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  std::string error_;
  Node root_;
  bool done_ = false;

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool open(Node::Kind kind) {
    // With a budget of 3 the count goes 2, 1, 0: two levels open and the third fails.
    if (--budget_ <= 0) return fail("profundidade máxima de aninhamento excedida");
    Node n;
    n.kind = kind;
    // The container's key is parked with it, because the members inside will overwrite
    // pending_key_.
    stack_.push_back({std::move(pending_key_), std::move(n)});
    return true;
  }
  bool close() {
    // Gives the level back, so the budget limits depth and not the number of containers.
    ++budget_;
    auto [k, n] = std::move(stack_.back());
    stack_.pop_back();
    // Restores the container's own key before put() files it in its parent.
    pending_key_ = std::move(k);
    return put(std::move(n));
  }
  bool put(Node n) {
    // Nothing is open, so this value is the root.
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Node& parent = stack_.back().second;
    if (parent.kind == Node::Kind::Object)
      parent.members.push_back(Member{std::move(pending_key_), std::move(n)});
    else
      parent.items.push_back(std::move(n));
    pending_key_.clear();
    return true;
  }

  int budget_;
  std::string pending_key_;
  std::vector<std::pair<std::string, Node>> stack_;
};

}  // namespace

Result<Node, std::string> parse_strict(std::string_view text, int depth_budget) {
  Builder b(depth_budget);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                   true);
  } catch (const std::exception& e) {
    // Exceptions end here and reach the caller as an ordinary error text.
    return err(std::string(e.what()));
  }
  if (!ok || !b.done_) return err(b.error_.empty() ? std::string("JSON inválido") : b.error_);
  return std::move(b.root_);
}

std::string_view kind_name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "boolean";
    case Node::Kind::Unsigned:
    case Node::Kind::Negative:
    case Node::Kind::Float: return "number";
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "array";
    case Node::Kind::Object: return "object";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

}  // namespace ondix::json
