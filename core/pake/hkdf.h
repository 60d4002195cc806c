// HKDF-SHA256 (RFC 5869) on OpenSSL.
#pragma once

#include <cstdint>
#include <span>

namespace ondix::pake {

// Extract-then-expand into `out`. An empty salt is the RFC default (HashLen zero bytes).
// Returns false only when OpenSSL refuses (an output longer than 255 × 32 bytes).
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace ondix::pake
