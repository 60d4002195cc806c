/*
 * Reads three metadata fields from JSON text into a Meta, written either as an object with named
 * keys or as an array in fixed order. The SAX parser calls SidecarSax for each token; depth_ tells
 * top-level values from nested ones, and scalar() stores those at depth 1. A callback that returns
 * false stops the parse, and the whole read then gives nullopt. Once parsing ends, result() checks
 * that every field arrived.
 */
#include "core/files/sidecar_json.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "core/files/partial.h"

namespace ondix::files {
namespace {

using json = nlohmann::json;

// SAX handler: only the top level is interpreted; nested values of ignored keys are skipped.
class SidecarSax : public nlohmann::json_sax<json> {
 public:
  // Types that no field accepts arrive as an empty Value: scalar() refuses them for a known field
  // and lets them pass under an ignored key.
  bool null() override { return scalar(Value{}); }
  bool boolean(bool) override { return scalar(Value{}); }
  bool number_integer(number_integer_t) override { return scalar(Value{}); }
  // The parser reports integers without a minus sign here and negative ones through
  // number_integer, so -1 or 1.0 is refused as a number field.
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.is_uint = true;
    x.u = v;
    return scalar(x);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value{}); }
  bool string(string_t& s) override {
    Value x;
    x.is_string = true;
    x.s = s;
    return scalar(x);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_object_ = true;
    else if (depth_ == 1) element_done();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    // This covers ignored keys as well: an object with "x" twice is refused. Keys of nested
    // objects are not compared.
    if (!keys_.insert(k).second) return false;  // a repeated key
    current_key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_array_ = true;
    else if (depth_ == 1) element_done();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<Meta> result() const {
    if (top_object_) {
      if (!versao_ || !sha_ || !tamanho_) return std::nullopt;
    } else if (top_array_) {
      // The array must have exactly three elements; a shorter one stops with index_ below 3.
      if (index_ != 3 || !versao_ || !sha_ || !tamanho_) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // Checked before the cast, which would turn 4294967296 into 0.
    if (*versao_ > UINT32_MAX) return std::nullopt;
    return Meta{static_cast<std::uint32_t>(*versao_), *sha_, *tamanho_};
  }

 private:
  struct Value {
    bool is_uint = false, is_string = false;
    std::uint64_t u = 0;
    std::string s;
  };
  // A nested container at the top level's element position: it takes an array slot.
  void element_done() {
    if (top_array_) {
      ++index_;
      bad_ = true;
    }
  }
  bool scalar(const Value& v) {
    if (depth_ == 0) return false;  // a bare scalar is no sidecar
    if (depth_ != 1) return true;
    std::string_view field;
    if (top_array_) {
      static constexpr std::string_view kOrder[] = {"versao", "sha256", "tamanho"};
      if (index_ >= 3) return false;
      // The position picks the name, so [1, "ab", 5] stores versao 1, sha256 "ab" and tamanho 5. A
      // fourth scalar has already been refused above.
      field = kOrder[index_++];
    } else {
      field = current_key_;
    }
    if (field == "versao") {
      if (!v.is_uint) return false;
      versao_ = v.u;
    } else if (field == "sha256") {
      if (!v.is_string) return false;
      sha_ = v.s;
    } else if (field == "tamanho") {
      if (!v.is_uint) return false;
      tamanho_ = v.u;
    }
    return true;
  }

  // 0 before the top-level value, 1 directly inside it, more inside nested containers.
  int depth_ = 0;
  bool top_object_ = false, top_array_ = false, bad_ = false;
  std::size_t index_ = 0;
  std::set<std::string> keys_;
  std::string current_key_;
  std::optional<std::uint64_t> versao_, tamanho_;
  std::optional<std::string> sha_;

 public:
  bool bad() const { return bad_; }
};

}  // namespace

std::optional<Meta> read_sidecar_json(std::string_view text) {
  SidecarSax sax;
  // The final true asks for strict parsing: text left over after the JSON value makes the read
  // fail.
  const bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  if (!ok || sax.bad()) return std::nullopt;
  return sax.result();
}

}  // namespace ondix::files
