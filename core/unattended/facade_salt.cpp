#include "core/unattended/facade_salt.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/base/log.h"
#include "core/base/private_folder.h"
#include "core/pake/strict_json.h"

namespace ondix::unattended {

namespace {

spdlog::logger& logger() { return log::get("ondix_viewer::app::nao_assistido"); }

std::optional<Salt16> read_salt(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_facade_salt(text);
}

std::optional<std::string> write_salt(const std::filesystem::path& path, const Salt16& salt) {
  const std::string text = facade_salt_text(salt);
  std::error_code ec;
  if (path.has_parent_path())
    if (auto err = ondix::base::make_private_folder(path.parent_path())) return err;
  auto temp = path;
  temp.replace_extension("tmp");
  {
    // Private to this user: whether unattended access is set up is nobody else's business.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "criar " + temp.string();
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return "gravar " + temp.string();
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

std::optional<Salt16> parse_facade_salt(std::string_view text) {
  try {
    json::SecretTree tree;
    pake::parse_strict(text, tree);
    std::optional<json::Value> vals[1];
    pake::record_fields(tree.root(), "struct ArquivoSal", {"sal"}, 1, vals);
    const json::Value sal = *vals[0];
    if (!sal.is_array() || sal.size() != 16) return std::nullopt;
    Salt16 out{};
    std::size_t i = 0;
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
  return salt;
}

}  // namespace ondix::unattended
