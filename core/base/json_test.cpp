/*
 * Checks the strict JSON reader from the outside, through `read`, `SecretTree` and the tree walk
 * on `Value`. Accepted texts mostly go through one helper that returns the tree, whose types,
 * values, keys and order are then compared. Refused texts are compared by fault and byte offset,
 * so a change in where the reader stops shows up even when the fault stays the same. The limits
 * are tested on both sides of their bounds, and the secret tree by looking into its buffer after a
 * wipe.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ondix::json {
namespace {

// A refusal is recorded as a non-fatal failure that shows the text and the fault with its
// position; the caller then gets an empty tree, without even a node 0.
Tree read_ok(std::string_view text, const Limits& limits = {}) {
  auto r = read(text, limits);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text(text));
  return r.ok() ? std::move(r).value() : Tree{};
}

TEST(JsonReader, NumbersKeepTheirClass) {
  const struct {
    std::string_view text;
    Type type;
    double value;  // compared as the class's own value
  } cases[] = {
      {"0", Type::U64, 0},
      {"18446744073709551615", Type::U64, 18446744073709551615.0},
      {"-1", Type::I64, -1},
      {"-9223372036854775808", Type::I64, -9223372036854775808.0},
      {"-0", Type::F64, -0.0},
      {"-9223372036854775809", Type::F64, -9223372036854775809.0},
      {"18446744073709551616", Type::F64, 18446744073709551616.0},
      {"1.0", Type::F64, 1.0},
      {"1e2", Type::F64, 100.0},
      {"-2.5E-1", Type::F64, -0.25},
      {"1e-400", Type::F64, 0.0},
  };
  // The number sits in a union, so the type is asserted first and then decides which accessor
  // counts. Comparing as double is coarse: 18446744073709551615 and 18446744073709551616 both
  // round to 2^64, and only the expected type tells those two cases apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const Tree t = read_ok(c.text);
    const Value v = t.root();
    ASSERT_EQ(v.type(), c.type);
    double got = v.f64();
    if (c.type == Type::U64) got = static_cast<double>(v.u64());
    if (c.type == Type::I64) got = static_cast<double>(v.i64());
    EXPECT_EQ(got, c.value);
  }
  // Checked again as an integer, since -9223372036854775809 rounds to the same double.
  EXPECT_EQ(read_ok("-9223372036854775808").root().i64(), std::numeric_limits<std::int64_t>::min());
  // -0.0 == 0.0 holds, so the comparison in the loop cannot see a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(read_ok("-0").root().f64()));
  EXPECT_TRUE(std::signbit(read_ok("-0.0").root().f64()));
}

TEST(JsonReader, StringsAndTreeWalk) {
  // A raw string literal, so the backslash escapes reach the reader undecoded, while "ação"
  // arrives as raw UTF-8.
  const std::string text =
      R"({"a":[1,{"b":null},"x\u00e9\ud83d\ude00\n\/"],"c":{"d":true},"":false,"e":"ação"})";
  const Tree t = read_ok(text);
  const Value root = t.root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 4u);
  const auto a = root.find("a");
  ASSERT_TRUE(a && a->is_array());
  std::vector<Type> types;
  for (Value v : *a) types.push_back(v.type());
  EXPECT_EQ(types, (std::vector<Type>{Type::U64, Type::Object, Type::String}));
  Value s = *std::next(std::next(a->begin()));
  EXPECT_EQ(s.str(), "x\xC3\xA9\xF0\x9F\x98\x80\n/");
  ASSERT_TRUE(root.find("c"));
  EXPECT_TRUE(root.find("c")->find("d")->boolean());
  EXPECT_FALSE(root.find("b"));  // only direct entries
  EXPECT_FALSE(root.find("")->boolean());
  EXPECT_EQ(root.find("e")->str(), "ação");
  std::vector<std::string_view> keys;
  for (Value v : root) keys.push_back(v.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a", "c", "", "e"}));
  EXPECT_FALSE(a->find("a"));  // not an object
  // A scalar's begin() is already its subtree end, here index 1, so a loop over it runs zero
  // times. Iterators compare by index alone, which is why two separate trees can be used.
  EXPECT_EQ(read_ok("5").root().begin(), read_ok("5").root().end());
}

TEST(JsonReader, FaultsAndTheirPositions) {
  const struct {
    std::string_view text;
    Fault fault;
    std::size_t offset;
  } cases[] = {
      {"", Fault::EofInValue, 0},
      {"  ", Fault::EofInValue, 2},
      {"{", Fault::EofInObject, 1},
      {"[1", Fault::EofInArray, 2},
      {"\"ab", Fault::EofInString, 3},
      {"[1,]", Fault::TrailingComma, 4},
      {"{\"a\":1,}", Fault::TrailingComma, 8},
      {"{\"a\" 1}", Fault::ExpectedColon, 6},
      {"{1:2}", Fault::KeyNotString, 2},
      {"[1 2]", Fault::ExpectedCommaOrBracket, 4},
      {"{\"a\":1 \"b\":2}", Fault::ExpectedCommaOrBrace, 8},
      {"[x]", Fault::ExpectedValue, 2},
      {"tru", Fault::EofInValue, 3},
      {"nul1", Fault::ExpectedLiteral, 4},
      {"01", Fault::InvalidNumber, 2},
      {"-", Fault::InvalidNumber, 1},
      {"1.", Fault::InvalidNumber, 2},
      {"1.e5", Fault::InvalidNumber, 3},
      {"1e", Fault::InvalidNumber, 2},
      {"+1", Fault::ExpectedValue, 1},
      {"1e400", Fault::NumberOutOfRange, 5},
      {"\"\\x\"", Fault::InvalidEscape, 3},
      {"\"\\u12g4\"", Fault::InvalidEscape, 6},
      {"\"\\udc00\"", Fault::LoneTrailingSurrogate, 7},
      {"\"\\ud800x\"", Fault::LoneLeadingSurrogate, 7},
      {"\"\\ud800\\u0041\"", Fault::LoneLeadingSurrogate, 13},
      {"\"a\tb\"", Fault::ControlCharacter, 3},
      {"\"\xC0\xAF\"", Fault::InvalidUtf8, 2},          // overlong
      {"\"\xED\xA0\x80\"", Fault::InvalidUtf8, 2},      // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", Fault::InvalidUtf8, 2},  // beyond U+10FFFF
      {"\"\xE2\x82\"", Fault::InvalidUtf8, 2},          // cut short
      {"{\"\xFF\":1}", Fault::InvalidUtf8, 3},          // keys too
      {"{\"a\":1,\"a\":2}", Fault::DuplicateKey, 10},
      {"{\"a\":1,\"\\u0061\" :2}", Fault::DuplicateKey, 15},
      {"[{\"a\":1,\"b\":{\"a\":1},\"b\":3}]", Fault::DuplicateKey, 23},
      {"1 2", Fault::TrailingCharacters, 3},
      {"{}\n\n x", Fault::TrailingCharacters, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = read(c.text);
    // Stops this test before error() is asked of a read that succeeded.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fault, c.fault) << fault_name(r.error().fault);
    EXPECT_EQ(r.error().offset, c.offset);
  }
  const std::string_view text = "{\n  \"a\": 1,\n  \"a\": 2\n}";
  const auto r = read(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().position(text), (TextPosition{3, 5}));
  EXPECT_EQ(r.error().key, "a");
  EXPECT_EQ(r.error().text(text), "duplicate key `a` at line 3 column 5");
}

// An object this large outgrows comparing keys one by one, so the reader has to find repeats of
// early keys as well as late ones through its key sets.
TEST(JsonReader, DuplicateKeysInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string good = text + "\"last\":0}";
  const Tree t = read_ok(good);
  EXPECT_EQ(t.root().size(), 1001u);
  EXPECT_EQ(t.root().find("k999")->u64(), 999u);
  for (const char* again : {"k0", "k15", "k16", "k999"}) {
    const std::string bad = text + "\"" + again + "\":0}";
    const auto r = read(bad);
    ASSERT_FALSE(r.ok()) << again;
    EXPECT_EQ(r.error().fault, Fault::DuplicateKey);
    // The text ends in ":0}", three bytes after the closing quote of the repeated key.
    EXPECT_EQ(r.error().offset, bad.size() - 3);  // just past the key
  }
  // A format that words repeated keys itself keeps them all.
  Limits keep;
  keep.keep_duplicate_keys = true;
  // Both entries stay in the tree, but find() returns the first match, so a caller that cares
  // about the repeat has to walk the entries.
  const Tree both = read_ok(R"({"a":1,"a":2})", keep);
  EXPECT_EQ(both.root().size(), 2u);
}

TEST(JsonReader, DepthAndSizeLimits) {
  const auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) +
           std::string(static_cast<std::size_t>(levels), close);
  };
  // The outer value is level 1, so 127 brackets just fit the default limit; objects count the same
  // way.
  EXPECT_TRUE(read(nested(127, '[', ']')).ok());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(read(objects).ok());
  // The third text mixes kinds: its object takes level 1, so the 127th bracket is the one too
  // many. That is 5 bytes for {"a": plus 127, or 132; in the pure arrays it is byte 128.
  for (const auto& deep : {nested(128, '[', ']'), nested(200'000, '[', ']'),
                           "{\"a\":" + nested(127, '[', ']') + "}"}) {
    const auto r = read(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fault, Fault::TooDeep);
    EXPECT_EQ(r.error().offset, deep[0] == '{' ? 132u : 128u);  // just past the bracket too many
  }
  // The reader keeps no frame per level on the call stack: a limit far above what recursion
  // could survive still reads, and still bounds.
  Limits deep_limit;
  deep_limit.max_depth = 300'000;
  EXPECT_TRUE(read(nested(200'000, '[', ']'), deep_limit).ok());
  // After the deep array closes, the reader must be back at the outer object's level to take the
  // second key.
  EXPECT_TRUE(read("{\"k\":" + nested(200'000, '[', ']') + ",\"j\":[{}]}", deep_limit).ok());
  EXPECT_EQ(read(nested(300'001, '[', ']'), deep_limit).error().fault, Fault::TooDeep);
  Limits shallow;
  shallow.max_depth = 2;
  // A scalar adds no level: the 1 inside two arrays still fits a depth of 2.
  EXPECT_TRUE(read("[[1]]", shallow).ok());
  EXPECT_EQ(read("[[[1]]]", shallow).error().fault, Fault::TooDeep);

  Limits small;
  // White space counts towards the size: seven bytes and one space fit, a second space does not.
  // The reported offset is the limit, 8, and not the text's length of 9.
  small.max_size = 8;
  EXPECT_TRUE(read("[1,2,3] ", small).ok());
  const auto r = read("[1,2,3]  ", small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (ReadError{Fault::TooLarge, 8, {}}));
}

TEST(JsonReader, SecretTreeIsReadInPlaceAndWiped) {
  const std::string text = R"({"senha":"correct horse \u0062attery","ids":[1,2,3]})";
  SecretTree t;
  ASSERT_FALSE(t.read(text).has_value());
  EXPECT_EQ(t.root().find("senha")->str(), "correct horse battery");
  // Sized before reading: the password was never in a buffer that grew and moved.
  EXPECT_GE(t.tree().pool.capacity(), text.size());
  // Spare room is left after reading, in line with node storage reserved ahead instead of grown to
  // fit.
  EXPECT_GT(t.tree().nodes.capacity(), t.tree().nodes.size());
  // Kept so that the check after the wipe looks at the very buffer that held the password; had the
  // pool been given a new one, finding zeros there would prove nothing. The loop covers the whole
  // capacity, since the wiped string's size no longer tells how far the text reached.
  const char* pool = t.tree().pool.data();
  const std::size_t capacity = t.tree().pool.capacity();
  t.wipe();
  EXPECT_TRUE(t.tree().nodes.empty());
  ASSERT_EQ(t.tree().pool.data(), pool);
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(pool[i], 0) << i;
  // A second text is read the same way; a failed read leaves nothing readable behind.
  ASSERT_TRUE(t.read(R"({"senha":"x","senha":"y"})").has_value());
}

}  // namespace
}  // namespace ondix::json
