// Byte buffers for passwords, tokens and keys: wiped before their memory is released.
//
// Wiping overwrites the bytes in use with zeros, sets the length to zero, and then zeroes the
// whole capacity byte by byte (so bytes left behind by earlier, longer contents go too).
// Copies are explicit (`clone`) so a secret is never duplicated by accident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondix {

// Zeroes `n` bytes at `p` in a way the compiler cannot remove.
void secure_zero(void* p, std::size_t n);

// Wipes a vector or string as described above; both stay usable (empty).
void wipe(std::vector<std::uint8_t>& bytes);
void wipe(std::string& text);

// Constant-time equality of two byte ranges (false when the lengths differ; the length itself
// is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> data) : bytes_(data.begin(), data.end()) {}
  // Takes the vector's contents; the moved-from vector is left empty.
  explicit SecretBytes(std::vector<std::uint8_t>&& data) : bytes_(std::move(data)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }

  void clear() { wipe(bytes_); }
  // Growing may reallocate: the old block is wiped before it is freed.
  void resize(std::size_t size);
  void append(std::span<const std::uint8_t> data);

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A password or token as text, wiped the same way.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  explicit SecretString(const char* text) : text_(text) {}
  // Moving a short string copies its inline buffer: the source is wiped too.
  explicit SecretString(std::string&& text) : text_(std::move(text)) { wipe(text); }
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { clear(); }

  SecretString clone() const { return SecretString(std::string_view(text_)); }
  void clear() { wipe(text_); }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }

 private:
  std::string text_;
};

}  // namespace ondix
