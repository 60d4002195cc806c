/*
 * Reads minisign keys and signatures from text and checks an open file against them. The parsers
 * copy the decoded bytes into fixed arrays, so their results do not depend on the input text.
 * verify_fd then needs two signatures to hold under the same key: one over the file or its hash,
 * and one that binds the trusted comment to the first. signed_version only picks a field out of
 * that comment and checks no signature, so its answer means something only after verification has
 * succeeded.
 */
#include "app/desktop/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/base64.h"

namespace ondix::app::minisign {

namespace {

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The lines are views into `text`. Blank lines at the end are dropped but those in between are
// kept, so a final line break does not upset the callers' line counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(trim_line(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Takes a bare key line, a comment line with a key line, or the Base64 of a whole key file. The
// last form calls this function again on the inner key line; each decoding shortens the text, so
// the recursion ends.
std::variant<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:"))
    text = lines[1];
  else if (lines.size() == 1)
    text = lines[0];
  else
    return std::string("chave pública em formato desconhecido");
  auto raw = base64_decode(text);
  if (!raw) return std::string("chave pública não é Base64");
  std::vector<std::uint8_t> bytes = std::move(raw.value());
  // 42 bytes are the 2 of the algorithm, the 8 of the key id and the 32 of the key.
  if (bytes.size() != 42) {
    // The whole key file in Base64: its second line is the key.
    std::string file(bytes.begin(), bytes.end());
    // These views point into `file`, which lives until the inner call has copied the key out.
    auto inner = lines_of(file);
    if (inner.size() == 2 && inner[0].starts_with("untrusted comment:"))
      return parse_public_key(inner[1]);
    return std::string("chave pública com tamanho errado");
  }
  if (bytes[0] != 'E' || bytes[1] != 'd')
    return std::string("algoritmo da chave pública desconhecido");
  PublicKey k;
  std::memcpy(k.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(k.key.data(), bytes.data() + 10, 32);
  return k;
}

std::variant<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:"))
    return std::string("assinatura em formato desconhecido");
  constexpr std::string_view kTrusted = "trusted comment: ";
  auto sig = base64_decode(lines[1]);
  // 74 bytes are the 2 of the algorithm, the 8 of the key id and the 64 of the signature.
  if (!sig || sig.value().size() != 74) return std::string("assinatura ilegível");
  const auto& b = sig.value();
  Signature s;
  if (b[0] == 'E' && b[1] == 'D')
    s.prehashed = true;
  else if (b[0] == 'E' && b[1] == 'd')
    s.prehashed = false;
  else
    return std::string("algoritmo da assinatura desconhecido");
  std::memcpy(s.key_id.data(), b.data() + 2, 8);
  std::memcpy(s.signature.data(), b.data() + 10, 64);
  // The comment line is taken whole (only its line break removed), as it was signed.
  auto raw_lines = text;
  // Two lines are skipped and the third is kept. lines[2] would not do: it has lost its outer
  // spaces and tabs, and the global signature covers the comment's exact bytes.
  std::string_view comment_line;
  for (int i = 0; i < 3; ++i) {
    auto nl = raw_lines.find('\n');
    if (i == 2) comment_line = raw_lines.substr(0, nl);
    raw_lines.remove_prefix(nl == std::string_view::npos ? raw_lines.size() : nl + 1);
  }
  // Only one carriage return goes, as part of the line break; spaces at the end stay.
  if (!comment_line.empty() && comment_line.back() == '\r') comment_line.remove_suffix(1);
  if (!comment_line.starts_with(kTrusted))
    return std::string("assinatura sem comentário confiável");
  s.trusted_comment = std::string(comment_line.substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global.value().size() != 64) return std::string("assinatura global ilegível");
  std::memcpy(s.global_signature.data(), global.value().data(), 64);
  return s;
}

std::optional<std::string> verify_file(const PublicKey& key, const Signature& sig,
                                       const std::filesystem::path& path) {
  // Stays open until verify_fd returns; the destructor then closes it on each path.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::string("abrir o pacote: ") + std::strerror(errno);
  return verify_fd(key, sig, f.fd);
}

std::optional<std::string> verify_fd(const PublicKey& key, const Signature& sig, int fd) {
  // A negative result is a failure; a library that is already initialised gives 1, so repeated
  // calls are fine.
  if (sodium_init() < 0) return std::string("libsodium indisponível");
  // Gives a clear reason before the file is read. A matching id proves nothing by itself; the
  // signatures below decide.
  if (sig.key_id != key.key_id) return std::string("assinatura feita com outra chave");
  bool ok = false;
  if (sig.prehashed) {
    crypto_generichash_state st;
    // No key and 64 bytes of output: the plain BLAKE2b-512 that the prehashed form signs.
    crypto_generichash_init(&st, nullptr, 0, 64);
    std::vector<std::uint8_t> block(1 << 16);
    for (off_t at = 0;;) {
      // pread takes its own position, so the descriptor's offset is neither used nor moved. An
      // interrupted read is repeated at the same position, and zero bytes mean the end of the
      // file.
      const ssize_t n = ::pread(fd, block.data(), block.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string("ler o pacote: ") + std::strerror(errno);
      if (n == 0) break;
      at += n;
      crypto_generichash_update(&st, block.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash_final(&st, digest.data(), digest.size());
    ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                     key.key.data()) == 0;
  } else {
    // The legacy form signs the file itself, and the check takes the message as one block of
    // memory, hence the mapping.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("ler o pacote: ") + std::strerror(errno);
    const auto size = static_cast<std::size_t>(st.st_size);
    const unsigned char* data = reinterpret_cast<const unsigned char*>("");
    void* map = nullptr;
    // mmap refuses a length of zero, so an empty file skips it and is checked as an empty message.
    if (size > 0) {
      map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) return std::string("ler o pacote: ") + std::strerror(errno);
      data = static_cast<const unsigned char*>(map);
    }
    ok = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) == 0;
    if (map != nullptr) ::munmap(map, size);
  }
  if (!ok) return std::string("assinatura do pacote não confere");
  // The signed message is the 64 signature bytes followed by the comment's text, so a comment
  // cannot be moved to another signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::string("assinatura do comentário confiável não confere");
  return std::nullopt;
}

// Returns the first field with a value: "a:1\tversao:1.2.3" gives "1.2.3". An empty field between
// two separators and a bare "versao:" are passed over.
std::optional<std::string> signed_version(std::string_view c) {
  constexpr std::string_view kField = "versao:";
  while (!c.empty()) {
    const auto sep = c.find_first_of(" \t");
    const auto field = c.substr(0, sep);
    if (field.starts_with(kField) && field.size() > kField.size())
      return std::string(field.substr(kField.size()));
    if (sep == std::string_view::npos) break;
    c.remove_prefix(sep + 1);
  }
  return std::nullopt;
}

}  // namespace ondix::app::minisign
