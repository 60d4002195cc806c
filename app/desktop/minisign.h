// Checking a file against a minisign signature with a public key, on libsodium.
//
// A public key is "Ed" + an 8-byte key id + a 32-byte Ed25519 key, written as one line of 56
// Base64 characters; the whole key file (comment line and key line) in Base64, 152 characters,
// is read as well. A signature file has four lines: an untrusted comment, the signature ("ED":
// Ed25519 over the BLAKE2b-512 hash of the file; "Ed": the legacy form, Ed25519 over the file
// itself) with its key id, the trusted comment ("trusted comment: …"), and the global signature
// over the signature bytes followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ondix::app::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false: legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

std::variant<PublicKey, std::string> parse_public_key(std::string_view text);
std::variant<Signature, std::string> parse_signature(std::string_view text);

// Checks the file at `path` (read once, in blocks for the prehashed form, mapped for the legacy
// one) and the trusted comment. None when both signatures hold; else the reason.
std::optional<std::string> verify_file(const PublicKey& key, const Signature& sig,
                                       const std::filesystem::path& path);

// The same for the open file `fd`, read from its start whatever its offset.
std::optional<std::string> verify_fd(const PublicKey& key, const Signature& sig, int fd);

// The value of the field "versao:" of a trusted comment (fields apart by tabs or spaces).
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace ondix::app::minisign
