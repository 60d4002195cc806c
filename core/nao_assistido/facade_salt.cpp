/*
 * Keeps one random salt stable across calls by storing it in a small JSON file. ensure_facade_salt
 * first tries to read and parse the file, and only when that yields nothing draws a salt and
 * writes it back. A missing file and a malformed one take the same path, so a damaged file is
 * replaced.
 */
#include "core/nao_assistido/facade_salt.h"

#include "core/base/log.h"
#include "core/base/private_folder.h"
#include "core/base/small_file.h"
#include "core/pake/strict_json.h"

namespace ondix::nao_assistido {

namespace {

spdlog::logger& logger() { return log::get("ondix_viewer::app::nao_assistido"); }

std::optional<Salt16> read_salt(const std::filesystem::path& path) {
  auto text = ondix::base::read_small_file(path);
  if (!text) return std::nullopt;
  return parse_facade_salt(*text);
}

std::optional<std::string> write_salt(const std::filesystem::path& path, const Salt16& salt) {
  const std::string text = facade_salt_text(salt);
  // A bare file name has no parent folder to create.
  if (path.has_parent_path())
    if (auto err = ondix::base::make_private_folder(path.parent_path())) return err;
  // Private to this user: whether unattended access is set up is nobody else's business.
  if (auto err = ondix::base::replace_small_file(path, text)) return err;
  return std::nullopt;
}

}  // namespace

std::optional<Salt16> parse_facade_salt(std::string_view text) {
  try {
    json::SecretTree tree;
    pake::parse_strict(text, tree);
    std::optional<json::Value> vals[1];
    pake::record_fields(tree.root(), "struct ArquivoSal", {"sal"}, 1, vals);
    // Read without a check, so this relies on record_fields throwing when "sal" is absent.
    const json::Value sal = *vals[0];
    // The size is settled before the loop, which writes into a fixed array of 16 without its own
    // bound check.
    if (!sal.is_array() || sal.size() != 16) return std::nullopt;
    Salt16 out{};
    std::size_t i = 0;
    // The limit of 255 guards the narrowing cast, which would otherwise turn 256 into 0.
    for (json::Value v : sal) out[i++] = static_cast<std::uint8_t>(pake::unsigned_at_most(v, 255));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string facade_salt_text(const Salt16& salt) {
  std::string text = "{\"sal\":[";
  for (std::size_t i = 0; i < salt.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(salt[i]);
  }
  text += "]}";
  return text;
}

Salt16 ensure_facade_salt(const std::filesystem::path& path) {
  if (auto salt = read_salt(path)) return *salt;
  const auto salt = pake::random_16_bytes();
  if (auto e = write_salt(path, salt)) {
    logger().warn("falha ao gravar o sal da fachada erro={}", *e);
  } else {
    logger().info("sal da fachada da senha fixa criado");
  }
  // Returned even when the write failed; such a salt lasts only as long as the caller keeps it,
  // since the next call finds no valid file.
  return salt;
}

}  // namespace ondix::nao_assistido
