// Request bodies leave no password in freed memory: while a body is built and released, every
// block the program frees is searched for the password before it goes.
//
// This file replaces the global operator new and delete of the test binary (with malloc and
// free); the search runs only while a test watches for a text.
#include "core/conta/api.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

namespace {

std::atomic<const std::string_view*> g_watched{nullptr};
std::atomic<int> g_found{0};

void search_before_free(void* p) {
  const auto* watched = g_watched.load();
  if (p == nullptr || watched == nullptr) return;
  if (memmem(p, malloc_usable_size(p), watched->data(), watched->size()) != nullptr) ++g_found;
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
  search_before_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  search_before_free(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  search_before_free(p);
  std::free(p);
}

namespace ondix::conta {
namespace {

// Counts the freed blocks that held `text` while `body` runs.
template <class F>
int freed_holding(std::string_view text, F body) {
  g_found = 0;
  g_watched = &text;
  body();
  g_watched = nullptr;
  return g_found.load();
}

TEST(AccountBodies, NoPasswordLeftInFreedMemory) {
  // In read-only data, so that only copies made on the heap can be found.
  static constexpr std::string_view kCurrent = "senha-atual-de-exemplo-7Qz";
  // The new password, of lengths around each growth of the body; plain and with characters
  // that are written escaped (six bytes each).
  for (const std::size_t n : {0u, 1u, 34u, 35u, 36u, 100u, 110u, 111u, 200u, 400u, 1000u, 5000u}) {
    for (const char c : {'n', '\x01'}) {
      const std::string next(n, c);
      const int changing = freed_holding(kCurrent, [&] {
        auto body = password_change_body(SecretString(kCurrent), SecretString(next));
        ASSERT_TRUE(body.ok());
        EXPECT_NE(body->view().find(kCurrent), std::string_view::npos);
      });
      EXPECT_EQ(changing, 0) << "nova senha de " << n << " bytes " << int(c);
      // The password last in its body, after an e-mail address of any length.
      const std::string email = std::string(n, c == 'n' ? 'e' : '"') + "@exemplo.com";
      const int signing_in = freed_holding(kCurrent, [&] {
        auto body = credentials_body(email, SecretString(kCurrent));
        ASSERT_TRUE(body.ok());
      });
      EXPECT_EQ(signing_in, 0) << "e-mail de " << email.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace ondix::conta
