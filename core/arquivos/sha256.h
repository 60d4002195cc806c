// A running SHA-256 (libsodium), copyable so that a resumed prefix can seed it.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <span>
#include <string>

namespace ondix::arquivos {

class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void update(std::span<const std::uint8_t> data) {
    crypto_hash_sha256_update(&state_, data.data(), data.size());
  }
  // The digest as 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string final_hex();

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace ondix::arquivos
