/*
 * Checks wiping, growth, comparison and moves of the secret buffers. The wiping tests take a raw
 * pointer into the storage first, then read through it after the wipe or move, while the owning
 * object is still alive, to see what stayed in memory.
 */
#include "core/base/secret.h"

#include <gtest/gtest.h>

namespace ondix {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(Wipe, ZeroesContentsAndWholeCapacity) {
  std::vector<std::uint8_t> v(64, 0xAB);
  v.resize(10);  // bytes 10..63 still hold 0xAB in the capacity
  const std::uint8_t* block = v.data();
  const std::size_t cap = v.capacity();
  wipe(v);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), cap);
  // The same block must still be in place, or the loop below would read freed memory.
  EXPECT_EQ(v.data(), block);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(block[i], 0) << i;

  std::string s(100, 'x');
  // Shrinking keeps the 100-character block, so the wipe has to reach well past the three
  // characters in use.
  s.resize(3);
  const char* p = s.data();
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(SecretBytes, GrowingKeepsContents) {
  SecretBytes s(std::span<const std::uint8_t>(bytes({1, 2, 3})));
  s.append(bytes({4, 5}));
  // One byte at a time crosses the capacity repeatedly: where reserve allocates exactly what is
  // asked, it goes 6, 12, 24, 48, 96, 192.
  for (int i = 0; i < 100; ++i) s.append(bytes({6}));
  ASSERT_EQ(s.size(), 105u);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[4], 5);
  EXPECT_EQ(s[104], 6);
  s.resize(2);
  EXPECT_EQ(s.size(), 2u);
  s.resize(300);
  EXPECT_EQ(s[1], 2);
  // Index 2 held a 5 before the shrink to 2; growing again must show zero there.
  EXPECT_EQ(s[2], 0);
  auto copy = s.clone();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(copy.size(), 300u);
  SecretBytes moved = std::move(copy);
  EXPECT_EQ(moved[0], 1);
}

TEST(ConstantTimeEqual, ComparesLengthAndContents) {
  EXPECT_TRUE(constant_time_equal(bytes({}), bytes({})));
  EXPECT_TRUE(constant_time_equal(bytes({1, 2, 3}), bytes({1, 2, 3})));
  EXPECT_FALSE(constant_time_equal(bytes({1, 2, 3}), bytes({1, 2, 4})));
  // Equal prefixes are not enough: the lengths 2 and 3 settle it before the contents are compared.
  EXPECT_FALSE(constant_time_equal(bytes({1, 2}), bytes({1, 2, 3})));
}

TEST(SecretString, HoldsAndClears) {
  SecretString s("senha-secreta");
  EXPECT_EQ(s.view(), "senha-secreta");
  EXPECT_EQ(s.bytes().size(), 13u);
  SecretString t = s.clone();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.view(), "senha-secreta");
}

// A short string lives in the object's inline buffer, and a move copies those bytes: what is
// left behind in the moved-from buffer must be zeros.
TEST(SecretString, MovesLeaveNoCopyBehind) {
  const auto all_zero = [](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  std::string plain = "senha123";
  const char* inline_bytes = plain.data();
  // Eight characters fit the inline buffer in common libraries, so this capacity also serves as
  // the length to check in the later objects.
  const std::size_t room = plain.capacity();
  SecretString taken(std::move(plain));
  EXPECT_EQ(taken.view(), "senha123");
  EXPECT_TRUE(all_zero(inline_bytes, room));

  const char* before = taken.view().data();
  SecretString moved(std::move(taken));
  EXPECT_EQ(moved.view(), "senha123");
  EXPECT_TRUE(all_zero(before, room));

  SecretString assigned("outra");
  const char* old = moved.view().data();
  // Assignment wipes "outra" first, then takes the text and clears the source, whose inline bytes
  // are checked below.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "senha123");
  EXPECT_TRUE(all_zero(old, room));
}

}  // namespace
}  // namespace ondix
