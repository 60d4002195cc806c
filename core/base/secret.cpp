/*
 * Wipes, grows, moves and compares secret buffers. Both wipe overloads rest on secure_zero, and
 * the classes wipe a block before giving it up. Growth is done by hand because a vector's own
 * reallocation would free the old block with its contents intact.
 */
#include "core/base/secret.h"

#include <sodium.h>

namespace ondix {

void secure_zero(void* p, std::size_t n) {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

void wipe(std::vector<std::uint8_t>& bytes) {
  secure_zero(bytes.data(), bytes.size());
  bytes.clear();
  secure_zero(bytes.data(), bytes.capacity());
}

void wipe(std::string& text) {
  secure_zero(text.data(), text.size());
  text.clear();
  // The capacity of a string includes the small-buffer storage; data() points at it either way.
  secure_zero(text.data(), text.capacity());
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::resize(std::size_t size) {
  if (size <= bytes_.capacity()) {
    // Shrinking from 105 to 2 zeroes the 103 dropped bytes, which would otherwise linger in the
    // capacity.
    if (size < bytes_.size()) secure_zero(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
    return;
  }
  std::vector<std::uint8_t> grown;
  grown.reserve(size);
  grown.assign(bytes_.begin(), bytes_.end());
  grown.resize(size);
  wipe(bytes_);
  bytes_ = std::move(grown);
}

// `data` must not view this buffer: growing wipes the old block before `data` is read. At capacity
// 6, a seventh byte reserves max(7, 12) = 12.
void SecretBytes::append(std::span<const std::uint8_t> data) {
  const std::size_t old = bytes_.size();
  if (old + data.size() > bytes_.capacity()) {
    std::vector<std::uint8_t> grown;
    grown.reserve(std::max(old + data.size(), 2 * bytes_.capacity()));
    grown.assign(bytes_.begin(), bytes_.end());
    wipe(bytes_);
    bytes_ = std::move(grown);
  }
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    // A short string was copied, not handed over, so the source still holds it.
    other.clear();
  }
  return *this;
}

}  // namespace ondix
