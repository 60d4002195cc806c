#include "app/desktop/registro_falha.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/small_file.h"

namespace ondix::app {

namespace fs = std::filesystem;

namespace {

spdlog::logger& registro_falha_log() { return log::get("ondix_viewer::app::atualizacao"); }

// Removes an empty folder at the record's name: no write could ever put the record there. The
// name itself is removed, never what a link there leads to (the removal does not follow the last
// component: a link put there after the look fails it). False when a folder stays there (it
// holds something; logged): it is no record, and nothing more is done with it.
bool no_folder_at(const fs::path& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return true;
  if (::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  registro_falha_log().warn("pasta no lugar do registro da atualização; mantida erro={}: {}",
                            path.string(), std::strerror(errno));
  return false;
}

}  // namespace

fs::path failure_record_path(const fs::path& download_dir) { return download_dir / "falha.json"; }

std::string failure_record_text(std::string_view versao, bool avisar, bool restaurada) {
  nlohmann::ordered_json o;
  o["versao"] = versao;
  o["avisar"] = avisar;
  o["restaurada"] = restaurada;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<std::optional<UpdateFailure>, std::string> read_failure_record(const fs::path& path) {
  auto text = base::read_small_file(path);
  if (!text) {
    if (text.error().kind == base::SmallFileError::Kind::missing)
      return std::optional<UpdateFailure>();
    return err(text.error().text);
  }
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("versao") || !j["versao"].is_string() ||
      j["versao"].get<std::string>().empty())
    return err(path.string() + ": não é um registro de atualização");
  UpdateFailure f;
  f.versao = j["versao"].get<std::string>();
  f.avisar = j.contains("avisar") && j["avisar"].is_boolean() && j["avisar"].get<bool>();
  f.restaurada =
      !j.contains("restaurada") || !j["restaurada"].is_boolean() || j["restaurada"].get<bool>();
  return std::optional(std::move(f));
}

std::optional<std::string> write_failure_record(const fs::path& path, const UpdateFailure& f) {
  return base::replace_small_file(path, failure_record_text(f.versao, f.avisar, f.restaurada));
}

std::optional<UpdateFailure> take_update_failure(const fs::path& download_dir) {
  // The folder is this profile's, whose lock the program holds by now: a temporary in it is one
  // that a write cut short left.
  base::remove_leftover_temporaries(download_dir);
  const fs::path path = failure_record_path(download_dir);
  // Older versions wrote the record through "falha.json.tmp-<pid>" and could leave it behind.
  std::error_code ec;
  const std::string old_temporary = path.filename().string() + ".tmp-";
  for (auto it = fs::directory_iterator(download_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with(old_temporary) && !it->is_directory(ec))
      ::unlink(it->path().c_str());
  if (!no_folder_at(path)) return std::nullopt;
  auto read = read_failure_record(path);
  if (!read) {
    // Set aside, so that it troubles no later start either.
    registro_falha_log().warn("registro da atualização ilegível; descartado erro={}", read.error());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      registro_falha_log().warn("falha ao descartar o registro da atualização erro={}: {}",
                                path.string(), std::strerror(errno));
    return std::nullopt;
  }
  std::optional<UpdateFailure> failure = std::move(*read);
  if (!failure || !failure->avisar) return failure;
  if (failure->restaurada)
    registro_falha_log().warn(
        "a versão nova não iniciou; a versão anterior foi restaurada e continua em uso versao={}",
        failure->versao);
  else
    registro_falha_log().warn(
        "a versão nova não iniciou e não foi possível restaurar a versão anterior versao={}",
        failure->versao);
  UpdateFailure told = *failure;
  told.avisar = false;
  if (auto e = write_failure_record(path, told))
    registro_falha_log().warn("falha ao gravar o registro da atualização que não iniciou erro={}",
                              *e);
  return failure;
}

}  // namespace ondix::app
